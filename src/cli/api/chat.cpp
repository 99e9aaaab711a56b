#include "cli/api/chat.h"

#include "codec/codec.h"

namespace zelk::cli::api::chat {

using codec::field;

ZELK_DEFINE_STRUCT(ChatInvokeParticipant, "ChatInvokeParticipant",
                   field("peer", &ChatInvokeParticipant::peer).or_default(),
                   field("peerId", &ChatInvokeParticipant::peer_id).or_default(),
                   field("capId", &ChatInvokeParticipant::cap_id).also("capability"));

ZELK_FIELDS(ActionSecret, field("value", &ActionSecret::value));
ZELK_FIELDS(ActionSignedAssertion, field("signature_b64", &ActionSignedAssertion::signature_b64),
            field("payload", &ActionSignedAssertion::payload));
ZELK_DEFINE_TAGGED(ActionResult, "ActionResult", "kind",
                   codec::unit_variant<ActionCompleted>("completed", "Completed"),
                   codec::variant<ActionSecret>("secret", "Secret", zelk_fields_ActionSecret),
                   codec::variant<ActionSignedAssertion>("signed-assertion", "SignedAssertion",
                                                         zelk_fields_ActionSignedAssertion));

}  // namespace zelk::cli::api::chat
