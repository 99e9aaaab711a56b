#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include "agent/task_registry/watchdog.h"
#include "codec/declare.h"
#include "core/datetime.h"
#include "core/sharded_map.h"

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

// The outcome of a finished task: TaskCompleted, TaskFailed or TaskCancelled (TaskRunning
// never appears as an outcome).
using TaskOutcome = TaskStatusJson;

inline constexpr std::size_t kMaxEvents = 4096;
inline constexpr std::size_t kMaxPhaseHistory = 64;
inline constexpr std::size_t kSubscriberCapacity = 256;

namespace detail {
struct SubscriberQueue;
}

// The receiving end of one task's event broadcast. A subscriber that falls more than 256
// events behind loses the oldest ones.
class TaskSubscription {
 public:
  explicit TaskSubscription(std::shared_ptr<detail::SubscriberQueue> queue);
  ~TaskSubscription();
  TaskSubscription(TaskSubscription&&) noexcept;
  TaskSubscription& operator=(TaskSubscription&&) noexcept;

  // The next event when one is waiting.
  std::optional<TaskEvent> try_next();
  // Waits for the next event; none once the task's entry is gone and nothing is left.
  boost::asio::awaitable<std::optional<TaskEvent>> next();
  // Events dropped because this subscriber fell behind.
  std::uint64_t lagged() const;

 private:
  std::shared_ptr<detail::SubscriberQueue> queue_;
};

// One task's entry. Every field is read and written under `mutex`, which no operation holds
// across a wait.
struct TaskEntry {
  std::string id;
  std::string capability;
  std::optional<std::string> peer_id;
  DateTime created_at;
  DateTime updated_at;
  TaskPhase phase = TaskPhase::created;
  DateTime last_activity_at;
  std::deque<TaskEvent> events;
  std::deque<PhaseTransition> phase_history;
  std::optional<TaskOutcome> outcome;
  std::shared_ptr<std::atomic<bool>> cancel_flag;

  // Appends a phase change (keeping the last 64) and publishes it; nothing when unchanged.
  void transition(TaskPhase to, std::optional<std::string> reason);
  // Stores the event (keeping the last 4096), touches updated_at and broadcasts it.
  void push_event(TaskEvent event);
  // Sends the event to the current subscribers only.
  void broadcast(const TaskEvent& event);
  bool is_terminal() const { return outcome.has_value(); }

  std::vector<std::weak_ptr<detail::SubscriberQueue>> subscribers;
};

struct TaskCell {
  mutable std::mutex mutex;
  TaskEntry entry;
};

// What the code that drives one task holds.
struct TaskHandle {
  std::string id;
  std::shared_ptr<TaskCell> cell;
};

struct CreatedTask {
  std::string id;
  TaskHandle handle;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
};

struct TaskSummary {
  std::string id;
  std::string capability;
  std::optional<std::string> peer_id;
  std::optional<TaskOutcome> outcome;
  DateTime created_at;
  DateTime updated_at;
  DateTime last_activity_at;
  TaskPhase phase = TaskPhase::created;
};

struct TaskSnapshot {
  TaskSummary summary;
  std::uint64_t idle_for_ms = 0;
  std::vector<TaskEvent> events;
  std::vector<PhaseTransition> phase_history;

  // The object a task-status request is answered with: id, capability, peerId, status,
  // createdAt, updatedAt, lastActivityAt, events, phase, phaseHistory, idleForMs.
  nlohmann::json to_json() const;
};

// The node's in-memory table of tasks, served or forwarded. Copies share one table.
class TaskRegistry {
 public:
  TaskRegistry();

  CreatedTask create(std::string capability, std::optional<std::string> peer_id);

  void mark_streaming(const TaskHandle& task, std::string chunk);
  void set_phase(const TaskHandle& task, std::string stage, nlohmann::json detail);
  void complete(const TaskHandle& task, std::string summary, nlohmann::json result,
                std::uint64_t latency_ms);
  void fail(const TaskHandle& task, std::string message, std::uint64_t latency_ms,
            std::uint16_t code);

  std::optional<TaskHandle> handle(const std::string& id) const;
  std::optional<TaskSnapshot> snapshot(const std::string& id) const;
  std::optional<TaskSnapshot> snapshot(const std::string& id, DateTime now) const;
  // Newest first.
  std::vector<TaskSummary> list() const;
  // The stored events and a subscription, taken together so that no event falls between.
  std::optional<std::pair<std::vector<TaskEvent>, TaskSubscription>> subscribe(
      const std::string& id) const;
  // Flips an unfinished task to cancelled, tells its subscribers (code 499) and stops its
  // bridged child gracefully. False when the id is unknown or the task has an outcome.
  boost::asio::awaitable<bool> cancel(std::string id) const;

  std::size_t size() const;
  void remove(const std::string& id) const;
  // Ids in the map's iteration order.
  std::vector<std::string> ids() const;

 private:
  using Map = ShardedMap<std::string, std::shared_ptr<TaskCell>>;
  std::shared_ptr<Map> map_;
};

// The registry as the idle watchdog and the sweeper see it.
std::shared_ptr<WatchedTasks> watched(TaskRegistry registry);

}  // namespace zelk::agent::task_registry
