#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/declare.h"
#include "identity/owner_cert.h"
#include "protocol/attachment.h"

namespace zelk::protocol {

// The requests of the agent protocol ("/agent/1.0.0"). CBOR only; tagged by "type".

// Asks whether the peer's caps fit a query given as an embedding ("vector-probe").
struct VectorProbe {
  std::vector<float> query_vector;
  std::string model_version;
  float similarity_threshold = 0;
  std::optional<std::string> protocol_version;  // the sender's wire-protocol version

  friend bool operator==(const VectorProbe&, const VectorProbe&) = default;
};

// Asks for the peer's caps that match a text query ("protocol-check").
struct ProtocolCheck {
  std::string query;
  std::optional<std::string> capability_id;
  std::optional<std::uint32_t> k;  // at most this many caps

  friend bool operator==(const ProtocolCheck&, const ProtocolCheck&) = default;
};

// Runs one of the peer's caps on an input ("task-request").
struct TaskRequest {
  std::string task_id;
  std::string capability;
  nlohmann::json input;
  std::vector<Attachment> attachments;
  std::optional<std::string> session_id;
  std::vector<std::string> exclude_peer_ids;
  std::optional<identity::owner_cert::OwnershipCert> caller_cert;
  std::optional<std::string> stream_id;  // asks for streamed output on this stream id
  bool async = false;                    // answer task-accepted at once, run in the background
  bool new_session = false;
  std::vector<std::string> protocol_features;  // "name:version" texts the caller supports

  friend bool operator==(const TaskRequest&, const TaskRequest&) = default;
};

// The state of a task started with "async" ("task-status-request").
struct TaskStatusRequest {
  std::string task_id;

  friend bool operator==(const TaskStatusRequest&, const TaskStatusRequest&) = default;
};

// Cancels such a task ("task-cancel-request").
struct TaskCancelRequest {
  std::string task_id;

  friend bool operator==(const TaskCancelRequest&, const TaskCancelRequest&) = default;
};

struct AgentRequest
    : std::variant<VectorProbe, ProtocolCheck, TaskRequest, TaskStatusRequest, TaskCancelRequest> {
  using variant::variant;
};
ZELK_CODEC(AgentRequest);

// The CBOR bytes of `request` sent as an AgentRequest, with `caller_cert` (when given) as its
// "callerCert" and `task_id` (when given) as its "taskId" in place of the request's own: the
// bytes to_cbor gives for a request that holds them, without copying them into one.
std::vector<std::uint8_t> task_request_cbor(const TaskRequest& request,
                                            const identity::owner_cert::OwnershipCert* caller_cert,
                                            std::optional<std::string_view> task_id = std::nullopt);

// The feature a calling node advertises when it can receive attachments back.
inline constexpr std::string_view kFeatureAttachmentsRecv = "attachments.recv:1.0";

}  // namespace zelk::protocol
