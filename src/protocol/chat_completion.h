#pragma once

#include <optional>
#include <string>
#include <vector>

#include "codec/declare.h"
#include "core/result.h"

namespace zelk::protocol {

// The reply of an OpenAI-compatible chat-completions endpoint, as far as the in-house agent
// framework's client reads it: the text of each choice. Every other member is ignored.
struct ChatMsgOut {
  std::optional<std::string> content;

  friend bool operator==(const ChatMsgOut&, const ChatMsgOut&) = default;
};
ZELK_CODEC(ChatMsgOut);

struct ChatChoice {
  ChatMsgOut message;

  friend bool operator==(const ChatChoice&, const ChatChoice&) = default;
};
ZELK_CODEC(ChatChoice);

struct ChatResp {
  std::vector<ChatChoice> choices;

  friend bool operator==(const ChatResp&, const ChatResp&) = default;
};
ZELK_CODEC(ChatResp);

// The text of the first choice; fails with "Brindlex returned no content" when there is no
// choice or the first one has no content (later choices are not consulted).
Result<std::string> first_choice_content(const ChatResp& reply);

}  // namespace zelk::protocol
