#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "codec/declare.h"
#include "core/datetime.h"

// The node's record of the tasks it runs and forwards: their phase, their outcome, the
// events they produced and their phase history, in the forms the local API reports them
// (task list, task detail, the task snapshot answered to peers, the task event stream).
namespace zelk::agent::task_registry {

// The fine-grained progress of a task, written as its wire text ("awaiting-approval").
enum class TaskPhase {
  created,
  queued,
  dialing,
  handshaking,
  running,
  streaming,
  idle,
  awaiting_approval,
  completed,
  failed,
  cancelled,
};
ZELK_CODEC(TaskPhase);

// The wire text of a phase.
std::string_view as_string(TaskPhase phase);

// The coarse outcome of a task, tagged by "state". Every state but running is terminal.
struct TaskRunning {};
struct TaskCompleted {
  nlohmann::json result;
  std::string summary;
  std::uint64_t latency_ms = 0;
};
struct TaskFailed {
  std::string error;
  std::uint64_t latency_ms = 0;
};
struct TaskCancelled {};
struct TaskStatusJson : std::variant<TaskRunning, TaskCompleted, TaskFailed, TaskCancelled> {
  using variant::variant;
  bool is_terminal() const { return !std::holds_alternative<TaskRunning>(*this); }
};
ZELK_CODEC(TaskStatusJson);

// One change of phase; `reason` is left out when absent.
struct PhaseTransition {
  TaskPhase from = TaskPhase::created;
  TaskPhase to = TaskPhase::created;
  DateTime at;
  std::optional<std::string> reason;

  friend bool operator==(const PhaseTransition&, const PhaseTransition&) = default;
};
ZELK_CODEC(PhaseTransition);

// One event in the life of a task, tagged by "event". A phase change carries the members of
// its PhaseTransition.
struct ChunkEvent {
  std::string text;
};
struct ProgressEvent {
  std::string stage;
  std::optional<nlohmann::json> detail;  // written as null when absent
};
struct ResultEvent {
  nlohmann::json result;
  std::string summary;
  std::uint64_t latency_ms = 0;
};
struct ErrorEvent {
  std::uint16_t code = 0;
  std::string message;
};
struct HeartbeatEvent {
  TaskPhase phase = TaskPhase::created;
  std::uint64_t idle_for_ms = 0;
};
struct TaskEvent : std::variant<ChunkEvent, ProgressEvent, ResultEvent, ErrorEvent, PhaseTransition,
                                HeartbeatEvent> {
  using variant::variant;
};
ZELK_CODEC(TaskEvent);

}  // namespace zelk::agent::task_registry
