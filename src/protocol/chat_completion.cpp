/*
 * Maps a chat-completions reply from JSON and takes the text of its first choice.
 */
#include "protocol/chat_completion.h"

#include "codec/codec.h"

namespace zelk::protocol {

using codec::field;

ZELK_DEFINE_STRUCT(ChatMsgOut, "ChatMsgOut", field("content", &ChatMsgOut::content).or_default());
ZELK_DEFINE_STRUCT(ChatChoice, "ChatChoice", field("message", &ChatChoice::message));
ZELK_DEFINE_STRUCT(ChatResp, "ChatResp", field("choices", &ChatResp::choices));

Result<std::string> first_choice_content(const ChatResp& reply) {
  // The empty test must come first, since front() on an empty vector is undefined. Empty text
  // still counts as content.
  if (reply.choices.empty() || !reply.choices.front().message.content)
    return Error("Brindlex returned no content");
  return *reply.choices.front().message.content;
}

}  // namespace zelk::protocol
