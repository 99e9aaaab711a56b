#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "codec/declare.h"
#include "core/result.h"

namespace zelk::cmds {
struct Describe;
}

// `describe`: a cap's descriptions, kind, reverse tools, examples and schemas, from the local
// daemon: live from a named peer, else the daemon's own registry, else its cached find index.
namespace zelk::cli::cmds::describe {

// One hit of GET /find as this command reads it.
struct FindHit {
  std::string peer_id;
  std::vector<std::string> multiaddrs;
  float similarity = 0;
  nlohmann::json capability;
};
ZELK_CODEC(FindHit);

struct DescribeFindResp {
  std::vector<FindHit> results;
};
ZELK_CODEC(DescribeFindResp);

// The hits of a reply body, only those on `peer_id` when one is given; a body that does not
// decode counts as no hits.
std::vector<FindHit> read_find_reply(std::string_view body,
                                     const std::optional<std::string>& peer_id = std::nullopt);

// " on peerId=<first 16 bytes>..." when a peer is named, else nothing.
std::string peer_suffix(const std::optional<std::string>& peer_id);
// What the command says when nothing matched: "No match for \"<query>\"" and the suffix.
std::string no_match_message(std::string_view query, const std::optional<std::string>& peer_id);

// The query of the command line: the positional argument, else --cap, else a non-empty
// --query; fails with the usage text when that is empty or absent.
Result<std::string> resolve_query(const zelk::cmds::Describe& args);

// The three attempts and their printing. Returns the exit status: 0 when something was
// printed, 1 after the no-match line (also from the REPL and the chat, which go on).
Result<int> describe_via_daemon(const std::string& query, const std::optional<std::string>& peer_id,
                                std::size_t k, bool json);

// `describe --peer`: a short-lived node of this process dials the peer (a relay circuit
// address reaches its last /p2p/ peer through the relay), asks which of its caps match the
// query or cap id, prints their descriptors and stops. Needs no daemon; the answer is awaited
// for at most 30 seconds.
boost::asio::awaitable<Result<void>> run(std::string peer, std::string query,
                                         std::optional<std::string> cap);

// "  <label>: (none)" for an absent, null or empty-object value, else the label line and the
// value as indented JSON, four spaces deeper. Lines for standard output.
std::string json_block(std::string_view label, const nlohmann::json* value);
// The requiresReverseTools, optionalReverseTools and workspaceMode lines.
std::string reverse_tools_lines(const nlohmann::json& capability);

}  // namespace zelk::cli::cmds::describe
