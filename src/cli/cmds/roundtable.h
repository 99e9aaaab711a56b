#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmds/roundtable_args.h"
#include "codec/declare.h"
#include "core/result.h"

// `roundtable invoke`: several caps answer one prompt over rounds (POST /chat/invoke).
namespace zelk::cli::cmds::roundtable {

// One participant's answer in one round.
struct Reply {
  std::string peer_id;
  std::string cap_id;
  std::uint32_t round = 0;
  std::string text;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> error;
};
ZELK_CODEC(Reply);

struct Resp {
  std::vector<Reply> replies;
  std::uint32_t rounds = 0;
};
ZELK_CODEC(Resp);

// The reply body, or the decode error as it is.
Result<Resp> read_invoke_reply(std::string_view body);

// One invited participant: a cap on a peer named by id (`self` held as "__SELF__") or by a
// full multiaddr (exactly one of the two is set).
struct Invite {
  std::optional<std::string> peer_id;
  std::optional<std::string> peer;
  std::string cap_id;
};

// "peerSpec/capId", split at the last "/".
Result<Invite> parse_invite(std::string_view text);

// The text form of a reply: a "── round i/n ──" header whenever the round changes, then
// "[cap@peer]  (ms)" and the answer, or the error; peer text made safe for a terminal when
// `terminal` is set.
std::string render_replies(const Resp& resp, bool terminal);
// The JSON form: members sorted, "error" null when absent.
std::string render_json(const Resp& resp);

// The command entry: POST /chat/invoke (GET /info first when `self` is invited).
Result<void> run(::zelk::cmds::Roundtable& args);

// Makes a text safe for one Markdown table cell: backtick and "|" escaped with a backslash,
// line feeds turned into blanks.
std::string escape_md_cell(std::string_view text);

}  // namespace zelk::cli::cmds::roundtable
