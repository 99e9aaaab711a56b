#pragma once

#include <optional>
#include <string>
#include <variant>

#include "codec/declare.h"

// Bodies of the chat routes of the local API: the multi-agent invocation and the completion
// of a pending user action.
namespace zelk::cli::api::chat {

// One participant of POST /chat/invoke: a cap, on a peer given by name or id.
struct ChatInvokeParticipant {
  std::optional<std::string> peer;
  std::optional<std::string> peer_id;
  std::string cap_id;  // also accepted as "capability"
};
ZELK_CODEC(ChatInvokeParticipant);

// The body of POST /action/{id}/complete, tagged by "kind".
struct ActionCompleted {};
struct ActionSecret {
  std::string value;
};
struct ActionSignedAssertion {
  std::string signature_b64;
  std::string payload;
};
struct ActionResult : std::variant<ActionCompleted, ActionSecret, ActionSignedAssertion> {
  using variant::variant;
};
ZELK_CODEC(ActionResult);

}  // namespace zelk::cli::api::chat
