#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/declare.h"
#include "protocol/attachment.h"
#include "protocol/descriptor.h"
#include "protocol/failure_kind.h"

namespace zelk::protocol {

// The answers of the agent protocol ("/agent/1.0.0"), one per request. CBOR only; tagged by
// "type".

// One cap's match score in a vector-response.
struct CapSimilarity {
  std::string id;
  float similarity = 0;

  friend bool operator==(const CapSimilarity&, const CapSimilarity&) = default;
};
ZELK_CODEC(CapSimilarity);

// The answer to a vector-probe ("vector-response").
struct VectorResponse {
  float similarity = 0;
  std::string model_version;
  std::vector<std::string> capability_ids;
  bool accepted = false;
  // "protocol-version-mismatch (need {})" when the wire versions differ.
  std::optional<std::string> rejected_reason;
  std::optional<std::vector<CapSimilarity>> capability_similarities;
  std::optional<std::string> protocol_version;

  friend bool operator==(const VectorResponse&, const VectorResponse&) = default;
};

// The caps that match a protocol-check; empty when none did ("capability-manifest").
struct CapabilityManifest {
  std::vector<CapabilityDescriptor> capabilities;

  friend bool operator==(const CapabilityManifest&, const CapabilityManifest&) = default;
};

// A task ended with a result ("task-completed").
struct TaskCompleted {
  std::string task_id;
  nlohmann::json result;
  std::string summary;
  std::optional<std::string> session_id;
  std::vector<Attachment> attachments;

  friend bool operator==(const TaskCompleted&, const TaskCompleted&) = default;
};

// A task failed, or the serving node refused the request ("task-failed").
struct TaskFailed {
  std::string task_id;
  std::string error;
  std::optional<FailureKind> error_code;

  friend bool operator==(const TaskFailed&, const TaskFailed&) = default;
};

// An async task was admitted ("task-accepted").
struct TaskAccepted {
  std::string task_id;

  friend bool operator==(const TaskAccepted&, const TaskAccepted&) = default;
};

// The serving node's view of a task ("task-snapshot-resp").
struct TaskSnapshotResp {
  std::string task_id;
  nlohmann::json snapshot;

  friend bool operator==(const TaskSnapshotResp&, const TaskSnapshotResp&) = default;
};

// The outcome of a cancel request ("task-cancelled-resp").
struct TaskCancelledResp {
  std::string task_id;
  bool ok = false;

  friend bool operator==(const TaskCancelledResp&, const TaskCancelledResp&) = default;
};

// No task with that id ("task-not-found").
struct TaskNotFound {
  std::string task_id;

  friend bool operator==(const TaskNotFound&, const TaskNotFound&) = default;
};

struct AgentResponse
    : std::variant<VectorResponse, CapabilityManifest, TaskCompleted, TaskFailed, TaskAccepted,
                   TaskSnapshotResp, TaskCancelledResp, TaskNotFound> {
  using variant::variant;
};
ZELK_CODEC(AgentResponse);

// The failure of a call that got an answer its request cannot have:
// "unexpected response: {debug rendering}".
Error unexpected_response(const AgentResponse& response);

// The reason a serving node gives when the caller's wire protocol is not `own_version`.
std::string protocol_version_mismatch_reason(std::string_view own_version);

}  // namespace zelk::protocol
