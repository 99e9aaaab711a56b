/*
 * Maps the answer structs to their wire keys and joins them into one union told apart by "type",
 * the counterpart of the request union. Two helpers build texts from this protocol's data: an
 * error for an answer that does not fit its request, and the reason for refusing a caller with
 * another wire version.
 */
#include "protocol/agent_response.h"

#include "codec/codec.h"

namespace zelk::protocol {

using codec::field;

// Defined as a codec type of its own, not just a field table, because it is no variant of the
// union: it occurs as an element of the list in VectorResponse.
ZELK_DEFINE_STRUCT(CapSimilarity, "CapSimilarity", field("id", &CapSimilarity::id),
                   field("similarity", &CapSimilarity::similarity));

ZELK_FIELDS(VectorResponse, field("similarity", &VectorResponse::similarity),
            field("modelVersion", &VectorResponse::model_version),
            field("capabilityIds", &VectorResponse::capability_ids),
            field("accepted", &VectorResponse::accepted),
            field("rejectedReason", &VectorResponse::rejected_reason).or_default(),
            field("capabilitySimilarities", &VectorResponse::capability_similarities).or_default(),
            field("protocolVersion", &VectorResponse::protocol_version).or_default());

ZELK_FIELDS(CapabilityManifest, field("capabilities", &CapabilityManifest::capabilities));

ZELK_FIELDS(TaskCompleted, field("taskId", &TaskCompleted::task_id),
            field("result", &TaskCompleted::result), field("summary", &TaskCompleted::summary),
            field("sessionId", &TaskCompleted::session_id).or_default(),
            field("attachments", &TaskCompleted::attachments).or_default().skip_empty());

// The key "error_code" is in snake case, unlike the other keys here; it is part of the wire format
// and has to stay so.
ZELK_FIELDS(TaskFailed, field("taskId", &TaskFailed::task_id), field("error", &TaskFailed::error),
            field("error_code", &TaskFailed::error_code).or_default());

ZELK_FIELDS(TaskAccepted, field("taskId", &TaskAccepted::task_id));

ZELK_FIELDS(TaskSnapshotResp, field("taskId", &TaskSnapshotResp::task_id),
            field("snapshot", &TaskSnapshotResp::snapshot));

ZELK_FIELDS(TaskCancelledResp, field("taskId", &TaskCancelledResp::task_id),
            field("ok", &TaskCancelledResp::ok));

ZELK_FIELDS(TaskNotFound, field("taskId", &TaskNotFound::task_id));

// Each entry pairs a "type" text with the field table of its struct, so a new answer needs its
// table above, an entry here and an alternative in the std::variant that AgentResponse derives
// from.
ZELK_DEFINE_TAGGED(
    AgentResponse, "AgentResponse", "type",
    codec::variant<VectorResponse>("vector-response", "VectorResponse", zelk_fields_VectorResponse),
    codec::variant<CapabilityManifest>("capability-manifest", "CapabilityManifest",
                                       zelk_fields_CapabilityManifest),
    codec::variant<TaskCompleted>("task-completed", "TaskCompleted", zelk_fields_TaskCompleted),
    codec::variant<TaskFailed>("task-failed", "TaskFailed", zelk_fields_TaskFailed),
    codec::variant<TaskAccepted>("task-accepted", "TaskAccepted", zelk_fields_TaskAccepted),
    codec::variant<TaskSnapshotResp>("task-snapshot-resp", "TaskSnapshotResp",
                                     zelk_fields_TaskSnapshotResp),
    codec::variant<TaskCancelledResp>("task-cancelled-resp", "TaskCancelledResp",
                                      zelk_fields_TaskCancelledResp),
    codec::variant<TaskNotFound>("task-not-found", "TaskNotFound", zelk_fields_TaskNotFound));

// Does not look at which alternative is held; the caller has already decided that it does not fit.
// The rendered answer becomes part of the error message.
Error unexpected_response(const AgentResponse& response) {
  return Error("unexpected response: " + codec::to_debug(response));
}

// For "2.0.0" the result is the marker followed by " (need 2.0.0)". Starting with the shared
// constant keeps the marker at the front of the text, whatever the version.
std::string protocol_version_mismatch_reason(std::string_view own_version) {
  return std::string(kVersionMismatchMarker) + " (need " + std::string(own_version) + ")";
}

}  // namespace zelk::protocol
