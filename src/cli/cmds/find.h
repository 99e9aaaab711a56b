#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/declare.h"
#include "core/result.h"

// `find`: the capability search of the local daemon (GET /find), as this command reads it.
namespace zelk::cli::cmds::find {

// One hit.
struct MatchResult {
  std::string peer_id;
  std::vector<std::string> multiaddrs;
  float similarity = 0;
  nlohmann::json capability;  // the announced descriptor, whatever its shape
  std::optional<std::string> last_seen;
};
ZELK_CODEC(MatchResult);

struct FindResp {
  std::vector<MatchResult> results;
};
ZELK_CODEC(FindResp);

// The hits of a reply body; a body that does not decode counts as no hits.
std::vector<MatchResult> read_find_reply(std::string_view body);

// The hits that score at least `threshold`.
std::vector<MatchResult> at_least(std::vector<MatchResult> hits, float threshold);

// --- the find command --------------------------------------------------------------------

struct FindOpts {
  std::optional<std::string> query;
  std::optional<std::string> peer_id;
  std::optional<std::string> cap;
  std::optional<std::string> alias;
  std::optional<float> threshold;
  std::size_t k = 5;
  bool no_save = false;
  bool detailed = false;
};

// Searches the network through the daemon, or lists (and saves) one peer's caps.
Result<void> run(const FindOpts& opts);

// One peer's visible caps, gathered from broad queries of the daemon's /find.
struct PeerCapsRequest {
  std::string peer;
  std::optional<std::string> cap;
  std::optional<std::string> alias;
  std::optional<float> threshold;
  std::size_t k = 5;
  bool save = true;
  bool detailed = false;
};
// Lists the caps (and offers to save them to contacts); the listed cap ids.
Result<std::vector<std::string>> find_peer_caps(const PeerCapsRequest& request);

// A query value percent-encoded as one URL query value (UTF-8 bytes outside the unreserved
// set become %XX, so "c++" reaches the daemon as c++).
std::string url_encode(std::string_view text);
// apiPort of config.json when it is an integer 1..65535, else 7878.
std::uint16_t config_api_port();
// A peer id ("12D3Koo" + at least 23 more letters or digits) found in free text.
std::optional<std::string> extract_peer_id(std::string_view text);
// The value of --cap / --capability (or --cap=...) in free text.
std::optional<std::string> extract_cap_arg(std::string_view text);
std::string trim_quotes(std::string_view text);
// The peer (and cap) of the words of a REPL or chat `/find`; none when no peer is named.
std::optional<std::pair<std::string, std::optional<std::string>>> parse_pid_args(
    std::string_view text);

// --- rendering of one hit ----------------------------------------------------------------

std::string meta_line(const MatchResult& hit);
std::optional<std::string> json_field_either(const nlohmann::json& value, std::string_view camel,
                                             std::string_view snake);
void push_list_line(std::vector<std::string>& lines, const nlohmann::json& tags,
                    std::string_view member, std::string_view label);
void print_json_field(const nlohmann::json& value, std::string_view member, std::string_view label);
void print_cap_details(const nlohmann::json& capability);

}  // namespace zelk::cli::cmds::find
