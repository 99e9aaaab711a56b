#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace zelk::cli::cmds::roundtable
