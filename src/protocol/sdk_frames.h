#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/declare.h"
#include "protocol/cap_list.h"

namespace zelk::protocol {

// The frames of the SDK registration socket (the local API's WebSocket route /register):
// one compact JSON object per text message, tagged by "type".

// Progress of a task ("stream"), sent by either side; `delta` holds a stream frame.
struct StreamUpdate {
  std::string task_id;
  std::optional<float> percent;
  std::optional<std::string> message;
  std::optional<nlohmann::json> delta;

  friend bool operator==(const StreamUpdate&, const StreamUpdate&) = default;
};

// Agent process to daemon. The first frame of a connection ("hello").
struct HelloFrame {
  std::uint32_t version = 1;
  std::optional<std::string> owner_token;
  std::vector<PublisherCapability> capabilities;

  friend bool operator==(const HelloFrame&, const HelloFrame&) = default;
};
// More caps ("register").
struct RegisterFrame {
  std::vector<PublisherCapability> capabilities;

  friend bool operator==(const RegisterFrame&, const RegisterFrame&) = default;
};
// Withdraws caps ("unregister").
struct UnregisterFrame {
  std::vector<std::string> ids;

  friend bool operator==(const UnregisterFrame&, const UnregisterFrame&) = default;
};
// A task's value ("result").
struct ResultFrame {
  std::string task_id;
  nlohmann::json result;
  std::optional<std::string> summary;  // absent counts as empty

  friend bool operator==(const ResultFrame&, const ResultFrame&) = default;
};
// A task's failure ("error"): code "handler-error" or "no-handler".
struct TaskErrorFrame {
  std::string task_id;
  std::string message;
  std::optional<std::string> code;

  friend bool operator==(const TaskErrorFrame&, const TaskErrorFrame&) = default;
};
struct PongFrame {
  friend bool operator==(const PongFrame&, const PongFrame&) = default;
};

struct ClientFrame : std::variant<HelloFrame, RegisterFrame, UnregisterFrame, ResultFrame,
                                  TaskErrorFrame, StreamUpdate, PongFrame> {
  using variant::variant;
};
ZELK_CODEC(ClientFrame);

// One refused entry of a "ready" frame.
struct RejectedEntry {
  std::string id;
  std::string reason;  // "unknown kind: {}"

  friend bool operator==(const RejectedEntry&, const RejectedEntry&) = default;
};
ZELK_CODEC(RejectedEntry);

// Daemon to agent process. The caps accepted and refused, in list order ("ready").
struct ReadyFrame {
  std::vector<std::string> registered;
  std::vector<RejectedEntry> rejected;

  friend bool operator==(const ReadyFrame&, const ReadyFrame&) = default;
};
// A call to one of the connection's caps ("task").
struct TaskFrame {
  std::string task_id;  // a random version-4 UUID
  std::string capability_id;
  nlohmann::json input;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> deadline_ms;

  friend bool operator==(const TaskFrame&, const TaskFrame&) = default;
};
struct PingFrame {
  friend bool operator==(const PingFrame&, const PingFrame&) = default;
};
// Why the daemon refuses the connection ("error").
struct RefusalFrame {
  std::string message;

  friend bool operator==(const RefusalFrame&, const RefusalFrame&) = default;
};

struct ServerFrame : std::variant<ReadyFrame, TaskFrame, StreamUpdate, PingFrame, RefusalFrame> {
  using variant::variant;
};
ZELK_CODEC(ServerFrame);

// The summary the SDK sends with a result: the first 200 characters of the result's text
// when it is a JSON string, else of its compact JSON text.
std::string result_summary(const nlohmann::json& result);

}  // namespace zelk::protocol
