#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cli/cmds/chat/types.h"
#include "codec/declare.h"
#include "core/result.h"

namespace zelk::http {
class Client;
}

// The chat's view of the network: one probe of the local daemon, the search of caps through
// its /find route, the list operations on candidates, targets and cap rows, and the caps of
// saved contacts.
namespace zelk::cli::cmds::chat::network {

// One hit of GET /find as the probe reads it.
struct M {
  std::string peer_id;
  std::vector<std::string> multiaddrs;
  nlohmann::json capability;
};
ZELK_CODEC(M);

// The probe's view of the reply: "results" is required.
struct R {
  std::vector<M> results;
};
ZELK_CODEC(R);

// The request path and query: "/find?query=<percent-encoded query>&k=<k>".
std::string find_path(std::string_view query, std::uint32_t k);

// The hits of a reply body, or the decode error.
Result<std::vector<M>> read_find_reply(std::string_view body);

// The address to dial a hit at: its first address when that already names a peer
// ("/p2p/"), else that address with "/p2p/<peer id>" appended, or "/p2p/<peer id>" alone.
std::string dial_address(const M& hit);

// The base URL with every trailing "/" removed.
std::string trim_base(std::string_view base);

// GET with 1.2 s for the answer; the JSON body. "GET {url} timeout" when the time passed.
boost::asio::awaitable<Result<nlohmann::json>> get_with_timeout(const http::Client& client,
                                                                std::string url);

// Reads /info, /capabilities and /peers; never fails (an unreachable daemon gives defaults).
boost::asio::awaitable<NetSnapshot> probe_daemon(const http::Client& client, std::string base);

// The snapshot's fields from the three answers (none: that request failed).
NetSnapshot snapshot_from(const std::optional<nlohmann::json>& info,
                          const std::optional<nlohmann::json>& caps,
                          const std::optional<nlohmann::json>& peers);

// One search result.
struct HitRow {
  std::string peer_id;
  std::string addr;
  std::string cap;
  std::string description;
  std::string kind;
};

// The rows of a /find reply body, in order (results whose capability has no string id are
// skipped).
Result<std::vector<HitRow>> hit_rows(std::string_view body);

boost::asio::awaitable<Result<std::vector<HitRow>>> find_hits(const http::Client& client,
                                                              std::string base, std::string query,
                                                              std::uint64_t k);
boost::asio::awaitable<Result<std::vector<Candidate>>> find_candidates(const http::Client& client,
                                                                       std::string base,
                                                                       std::string query,
                                                                       std::uint64_t k);
boost::asio::awaitable<Result<std::vector<ChatTarget>>> find_targets(const http::Client& client,
                                                                     std::string base,
                                                                     std::string query,
                                                                     std::string own_peer_id,
                                                                     std::uint64_t k);

enum class ProbeResult { connected, not_connected, failed };
// POST /peers/probe for the peer (and cap), within 7 s: whether the daemon reached it.
boost::asio::awaitable<ProbeResult> probe_peer(const http::Client& client, std::string base,
                                               std::string peer_id,
                                               std::optional<std::string> cap_id);

// A candidate for one of the node's own caps (none without an own peer id or such a cap).
std::optional<Candidate> local_target(const NetSnapshot& snapshot, std::string_view cap_id);
// The peer id a candidate points at.
std::string_view target_peer_id(const Candidate& candidate);
// A target for a candidate on another node (none for the own node or no peer id).
std::optional<ChatTarget> target_from_hit(const Candidate& candidate, std::string_view own_peer_id);
// Appends the new targets that are not in the list yet.
void merge_targets(std::vector<ChatTarget>& targets, std::vector<ChatTarget> fresh);
// The rows followed by a row for each target whose id is not among them yet.
std::vector<CapRow> merge_cap_rows(const std::vector<CapRow>& rows,
                                   const std::vector<ChatTarget>& targets);

// The caps of the contacts saved in zelk.db as targets (the own node left out). Never fails:
// a database that cannot be opened or read gives none.
std::vector<ChatTarget> load_contacts(std::string_view own_peer_id);
// Replaces the contact targets of the list with freshly loaded ones.
void reload_contact_targets(std::vector<ChatTarget>& targets, std::string_view own_peer_id);

}  // namespace zelk::cli::cmds::chat::network
