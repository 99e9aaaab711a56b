/*
 * Tracks running and finished tasks in a shared map of cells, each holding one entry behind its
 * own mutex. Callers create a task, report chunks, stages and the outcome through its handle, and
 * every such report becomes an event that is stored in a bounded history and pushed to the live
 * subscribers. A subscriber gets the history so far plus a queue of its own, read with try_next or
 * awaited with next. The first outcome stored, by complete, fail or cancel, is final. Locks are
 * taken in one order: the cell's mutex, then a subscriber queue's.
 */
#include "agent/task_registry.h"

#include <algorithm>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/bridge/bridge_exec.h"
#include "codec/codec.h"
#include "core/log.h"
#include "core/uuid.h"

namespace zelk::agent::task_registry {

using codec::field;

ZELK_DEFINE_WORDS(TaskPhase, "TaskPhase", {TaskPhase::created, "created"},
                  {TaskPhase::queued, "queued"}, {TaskPhase::dialing, "dialing"},
                  {TaskPhase::handshaking, "handshaking"}, {TaskPhase::running, "running"},
                  {TaskPhase::streaming, "streaming"}, {TaskPhase::idle, "idle"},
                  {TaskPhase::awaiting_approval, "awaiting-approval"},
                  {TaskPhase::completed, "completed"}, {TaskPhase::failed, "failed"},
                  {TaskPhase::cancelled, "cancelled"});

// Reads the table defined above, so the text in to_json is the same one the codec uses for a
// phase.
std::string_view as_string(TaskPhase phase) {
  return zelk_def_TaskPhase.text_of(phase);
}

ZELK_FIELDS(TaskCompleted, field("result", &TaskCompleted::result),
            field("summary", &TaskCompleted::summary),
            field("latencyMs", &TaskCompleted::latency_ms));
ZELK_FIELDS(TaskFailed, field("error", &TaskFailed::error),
            field("latencyMs", &TaskFailed::latency_ms));
ZELK_DEFINE_TAGGED(TaskStatusJson, "TaskStatusJson", "state",
                   codec::unit_variant<TaskRunning>("running", "Running"),
                   codec::variant<TaskCompleted>("completed", "Completed",
                                                 zelk_fields_TaskCompleted),
                   codec::variant<TaskFailed>("failed", "Failed", zelk_fields_TaskFailed),
                   codec::unit_variant<TaskCancelled>("cancelled", "Cancelled"));

ZELK_DEFINE_STRUCT(PhaseTransition, "PhaseTransition", field("from", &PhaseTransition::from),
                   field("to", &PhaseTransition::to), field("at", &PhaseTransition::at),
                   field("reason", &PhaseTransition::reason));

ZELK_FIELDS(ChunkEvent, field("text", &ChunkEvent::text));
ZELK_FIELDS(ProgressEvent, field("stage", &ProgressEvent::stage),
            field("detail", &ProgressEvent::detail).write_null());
ZELK_FIELDS(ResultEvent, field("result", &ResultEvent::result),
            field("summary", &ResultEvent::summary), field("latencyMs", &ResultEvent::latency_ms));
ZELK_FIELDS(ErrorEvent, field("code", &ErrorEvent::code), field("message", &ErrorEvent::message));
ZELK_FIELDS(HeartbeatEvent, field("phase", &HeartbeatEvent::phase),
            field("idleForMs", &HeartbeatEvent::idle_for_ms));
// A phase change is sent with the same fields as an item of the phase history, since both are a
// PhaseTransition.
ZELK_DEFINE_TAGGED(TaskEvent, "TaskEvent", "event",
                   codec::variant<ChunkEvent>("chunk", "Chunk", zelk_fields_ChunkEvent),
                   codec::variant<ProgressEvent>("progress", "Progress", zelk_fields_ProgressEvent),
                   codec::variant<ResultEvent>("result", "Result", zelk_fields_ResultEvent),
                   codec::variant<ErrorEvent>("error", "Error", zelk_fields_ErrorEvent),
                   codec::variant<PhaseTransition>("phase-change", "PhaseChange",
                                                   zelk_fields_PhaseTransition),
                   codec::variant<HeartbeatEvent>("heartbeat", "Heartbeat",
                                                  zelk_fields_HeartbeatEvent));

}  // namespace zelk::agent::task_registry

namespace zelk::agent::task_registry {

namespace detail {
// One subscriber's queue. A waiting reader parks a wake-up channel here; a push signals it.
using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
// The mutex guards all the other members. Writers come here with the task's cell locked, while the
// reader takes this mutex alone, so a reader must not lock a cell from inside it.
struct SubscriberQueue {
  std::mutex mutex;
  std::deque<TaskEvent> events;
  std::uint64_t lagged = 0;
  bool closed = false;  // the entry went away
  std::shared_ptr<WakeChannel> waiter;

  // Call with the mutex held. The exchange empties the slot, so a parked channel is signalled once
  // and later pushes skip it until the reader parks a new one.
  void wake() {
    if (waiter) std::exchange(waiter, nullptr)->try_send(boost::system::error_code{});
  }
  void push(const TaskEvent& e) {
    std::lock_guard lock(mutex);
    // A slow reader loses its oldest events instead of holding up the task; `lagged` counts the
    // losses.
    if (events.size() >= kSubscriberCapacity) {
      events.pop_front();
      ++lagged;
    }
    events.push_back(e);
    wake();
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    wake();
  }
};
}  // namespace detail

TaskSubscription::TaskSubscription(std::shared_ptr<detail::SubscriberQueue> queue)
    : queue_(std::move(queue)) {}
TaskSubscription::~TaskSubscription() = default;
// A moved-from subscription has no queue left, so it may only be assigned to or destroyed.
TaskSubscription::TaskSubscription(TaskSubscription&&) noexcept = default;
TaskSubscription& TaskSubscription::operator=(TaskSubscription&&) noexcept = default;

// An empty answer means nothing is queued now; it does not tell a quiet task from a removed one,
// which next() does by returning none.
std::optional<TaskEvent> TaskSubscription::try_next() {
  std::lock_guard lock(queue_->mutex);
  if (queue_->events.empty()) return std::nullopt;
  TaskEvent e = std::move(queue_->events.front());
  queue_->events.pop_front();
  return e;
}

// Meant for one reader at a time: there is a single waiter slot, and a second call waiting at once
// would replace the first one's channel.
boost::asio::awaitable<std::optional<TaskEvent>> TaskSubscription::next() {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<detail::WakeChannel> wake;
    {
      std::lock_guard lock(queue_->mutex);
      if (!queue_->events.empty()) {
        TaskEvent e = std::move(queue_->events.front());
        queue_->events.pop_front();
        co_return e;
      }
      // Tested after the queue, so events pushed before the close are still delivered before the
      // end is reported.
      if (queue_->closed) co_return std::nullopt;
      // The channel is parked under the lock and has room for one signal. A push that comes
      // between the unlock and the receive below therefore leaves its signal in the buffer, and
      // the wake-up is not lost.
      wake = std::make_shared<detail::WakeChannel>(ex, 1);
      queue_->waiter = wake;
    }
    boost::system::error_code ec;
    // The outcome of the wait is not looked at, as the next pass reads the queue itself.
    co_await wake->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

std::uint64_t TaskSubscription::lagged() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->lagged;
}

// Call with the cell's mutex held. Entries keep weak references, so queues whose subscription is
// gone are dropped here first. The event is not added to the history, which is what sets this
// apart from push_event.
void TaskEntry::broadcast(const TaskEvent& event) {
  std::erase_if(subscribers, [](const auto& w) { return w.expired(); });
  for (const auto& w : subscribers)
    if (auto q = w.lock()) q->push(event);
}

// Call with the cell's mutex held. It moves updated_at but not last_activity_at, which callers set
// themselves when the task has shown real activity.
void TaskEntry::push_event(TaskEvent event) {
  if (events.size() >= kMaxEvents) events.pop_front();
  updated_at = now_utc();
  if (!subscribers.empty()) broadcast(event);
  events.push_back(std::move(event));
}

void TaskEntry::transition(TaskPhase to, std::optional<std::string> reason) {
  // Repeating the current phase leaves no trace: no history item, no event and no new updated_at.
  if (to == phase) return;
  PhaseTransition change{phase, to, now_utc(), std::move(reason)};
  phase_history.push_back(change);
  while (phase_history.size() > kMaxPhaseHistory) phase_history.pop_front();
  // Set before the event goes out and after `change` has recorded the old phase as its `from`.
  phase = to;
  push_event(std::move(change));
}

namespace {

// A negative span becomes 0 instead of wrapping to a huge unsigned number. snapshot can meet one,
// as its `now` is read before the cell is locked and the task may be active in between.
std::uint64_t millis_between(DateTime from, DateTime to) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

TaskSummary summary_of(const TaskEntry& e) {
  return {e.id,         e.capability, e.peer_id,          e.outcome,
          e.created_at, e.updated_at, e.last_activity_at, e.phase};
}

// Two stages share a phase with another: "waiting" counts as queued and "remote-accepted" as
// handshaking. A stage not listed gives none, and set_phase then reports progress without moving
// the phase.
std::optional<TaskPhase> phase_of_stage(std::string_view stage) {
  if (stage == "queued" || stage == "waiting") return TaskPhase::queued;
  if (stage == "dialing") return TaskPhase::dialing;
  if (stage == "handshaking" || stage == "remote-accepted") return TaskPhase::handshaking;
  if (stage == "running") return TaskPhase::running;
  if (stage == "awaiting-approval") return TaskPhase::awaiting_approval;
  return std::nullopt;
}

// Looks each task up again by id on every call, so one removed since task_ids() was read yields
// none or false.
class RegistryWatch : public WatchedTasks {
 public:
  explicit RegistryWatch(TaskRegistry r) : r_(std::move(r)) {}
  std::vector<std::string> task_ids() const override { return r_.ids(); }
  std::optional<WatchedTask> read(const std::string& id) const override {
    auto h = r_.handle(id);
    if (!h) return std::nullopt;
    std::lock_guard lock(h->cell->mutex);
    const TaskEntry& e = h->cell->entry;
    return WatchedTask{e.id, e.is_terminal(), e.phase == TaskPhase::streaming, e.last_activity_at,
                       e.updated_at};
  }
  bool contains(const std::string& id) const override { return r_.handle(id).has_value(); }
  bool mark_idle_if_streaming(const std::string& id, const std::string& reason) override {
    auto h = r_.handle(id);
    if (!h) return false;
    std::lock_guard lock(h->cell->mutex);
    // Test and transition happen under one lock, so a chunk cannot arrive between them. The
    // transition leaves last_activity_at alone, so the idle time keeps counting; the next chunk
    // takes the task back to streaming.
    if (h->cell->entry.phase != TaskPhase::streaming) return false;
    h->cell->entry.transition(TaskPhase::idle, reason);
    return true;
  }
  bool publish_heartbeat(const std::string& id, std::int64_t idle_for_ms) override {
    auto h = r_.handle(id);
    if (!h) return false;
    std::lock_guard lock(h->cell->mutex);
    TaskEntry& e = h->cell->entry;
    if (e.is_terminal()) return false;
    // Only broadcast, so heartbeats neither push real events out of the bounded history nor change
    // updated_at. A negative idle time is sent as 0.
    e.broadcast(HeartbeatEvent{e.phase,
                               static_cast<std::uint64_t>(std::max<std::int64_t>(idle_for_ms, 0))});
    return true;
  }
  void remove(const std::string& id) override { r_.remove(id); }

 private:
  TaskRegistry r_;
};

}  // namespace

nlohmann::json TaskSnapshot::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = summary.id;
  j["capability"] = summary.capability;
  j["peerId"] = summary.peer_id ? nlohmann::json(*summary.peer_id) : nlohmann::json(nullptr);
  // Without an outcome the status reads "running", even while the phase is still, say, queued or
  // dialing.
  j["status"] = codec::to_value(summary.outcome.value_or(TaskStatusJson{TaskRunning{}}));
  j["createdAt"] = format_rfc3339(summary.created_at);
  j["updatedAt"] = format_rfc3339(summary.updated_at);
  j["lastActivityAt"] = format_rfc3339(summary.last_activity_at);
  j["events"] = codec::to_value(events);
  j["phase"] = std::string(as_string(summary.phase));
  j["phaseHistory"] = codec::to_value(phase_history);
  j["idleForMs"] = idle_for_ms;
  return j;
}

// The map sits behind a shared pointer, which is also why const methods such as remove and cancel
// can change the tasks.
TaskRegistry::TaskRegistry() : map_(std::make_shared<Map>()) {}

CreatedTask TaskRegistry::create(std::string capability, std::optional<std::string> peer_id) {
  auto cell = std::make_shared<TaskCell>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const DateTime now = now_utc();
  TaskEntry& e = cell->entry;
  e.id = uuid::v4();
  e.capability = std::move(capability);
  e.peer_id = std::move(peer_id);
  e.created_at = e.updated_at = e.last_activity_at = now;
  // The entry and the caller share this flag: cancel sets it through the entry, and the work is
  // expected to watch its own copy. The entry is filled in before the insert makes it visible, so
  // no lock is needed here.
  e.cancel_flag = flag;
  std::string id = e.id;
  map_->insert(id, cell);
  return {id, TaskHandle{id, cell}, flag};
}

// A first chunk sends the phase change before the chunk itself. A chunk that comes after the task
// has ended is still stored and sent, but the phase stays final.
void TaskRegistry::mark_streaming(const TaskHandle& task, std::string chunk) {
  std::lock_guard lock(task.cell->mutex);
  TaskEntry& e = task.cell->entry;
  e.last_activity_at = now_utc();
  if (e.phase != TaskPhase::streaming && !e.is_terminal() && e.phase != TaskPhase::completed &&
      e.phase != TaskPhase::failed && e.phase != TaskPhase::cancelled)
    e.transition(TaskPhase::streaming, std::nullopt);
  e.push_event(ChunkEvent{std::move(chunk)});
}

void TaskRegistry::set_phase(const TaskHandle& task, std::string stage, nlohmann::json detail) {
  std::lock_guard lock(task.cell->mutex);
  TaskEntry& e = task.cell->entry;
  e.last_activity_at = now_utc();
  const bool terminal = e.phase == TaskPhase::completed || e.phase == TaskPhase::failed ||
                        e.phase == TaskPhase::cancelled;
  // `stage` is copied as the reason here and moved into the progress event below, so the two steps
  // cannot be swapped. For "dialing" on a queued task, subscribers see the change from queued to
  // dialing and then the progress.
  if (auto to = phase_of_stage(stage); to && !terminal) e.transition(*to, stage);
  e.push_event(ProgressEvent{std::move(stage), std::move(detail)});
}

void TaskRegistry::complete(const TaskHandle& task, std::string summary, nlohmann::json result,
                            std::uint64_t latency_ms) {
  std::lock_guard lock(task.cell->mutex);
  TaskEntry& e = task.cell->entry;
  // The first outcome wins: a result that arrives after a cancel or a failure is dropped without
  // an event.
  if (e.outcome) return;
  // The event takes copies, because the next line moves both values into the outcome. Subscribers
  // get the result before the change to completed.
  e.push_event(ResultEvent{result, summary, latency_ms});
  e.outcome = TaskCompleted{std::move(result), std::move(summary), latency_ms};
  e.updated_at = now_utc();
  e.transition(TaskPhase::completed, std::nullopt);
}

void TaskRegistry::fail(const TaskHandle& task, std::string message, std::uint64_t latency_ms,
                        std::uint16_t code) {
  std::lock_guard lock(task.cell->mutex);
  TaskEntry& e = task.cell->entry;
  if (e.outcome) return;
  // The code travels in this event only; the stored outcome keeps just the message and the
  // latency.
  e.push_event(ErrorEvent{code, message});
  e.outcome = TaskFailed{std::move(message), latency_ms};
  e.updated_at = now_utc();
  e.transition(TaskPhase::failed, std::nullopt);
}

// The handle shares ownership of the cell, so it stays usable after the task has been removed from
// the map.
std::optional<TaskHandle> TaskRegistry::handle(const std::string& id) const {
  auto cell = map_->get_cloned(id);
  if (!cell) return std::nullopt;
  return TaskHandle{id, std::move(*cell)};
}

std::optional<TaskSnapshot> TaskRegistry::snapshot(const std::string& id) const {
  return snapshot(id, now_utc());
}

std::optional<TaskSnapshot> TaskRegistry::snapshot(const std::string& id, DateTime now) const {
  auto h = handle(id);
  if (!h) return std::nullopt;
  std::lock_guard lock(h->cell->mutex);
  const TaskEntry& e = h->cell->entry;
  return TaskSnapshot{summary_of(e),
                      millis_between(e.last_activity_at, now),
                      {e.events.begin(), e.events.end()},
                      {e.phase_history.begin(), e.phase_history.end()}};
}

std::vector<TaskSummary> TaskRegistry::list() const {
  // The cells are gathered first and locked afterwards, so no cell's mutex is waited for inside
  // the map's iteration. A task removed in between is still listed.
  std::vector<std::shared_ptr<TaskCell>> cells;
  map_->for_each(
      [&](const std::string&, const std::shared_ptr<TaskCell>& c) { cells.push_back(c); });
  std::vector<TaskSummary> out;
  out.reserve(cells.size());
  for (const auto& c : cells) {
    std::lock_guard lock(c->mutex);
    out.push_back(summary_of(c->entry));
  }
  std::stable_sort(out.begin(), out.end(), [](const TaskSummary& a, const TaskSummary& b) {
    // Newest first.
    return a.created_at > b.created_at;
  });
  return out;
}

std::optional<std::pair<std::vector<TaskEvent>, TaskSubscription>> TaskRegistry::subscribe(
    const std::string& id) const {
  auto h = handle(id);
  if (!h) return std::nullopt;
  auto q = std::make_shared<detail::SubscriberQueue>();
  std::lock_guard lock(h->cell->mutex);
  TaskEntry& e = h->cell->entry;
  // Joining and copying the history happen under the lock that push_event runs under, so each
  // stored event reaches the subscriber exactly once, in the copy or in the queue. The entry holds
  // the queue weakly; the subscription owns it.
  e.subscribers.push_back(q);
  return std::make_pair(std::vector<TaskEvent>(e.events.begin(), e.events.end()),
                        TaskSubscription(q));
}

// Answers false for an unknown task or one that already has an outcome, and true once the status
// is flipped, whether or not a subprocess was killed.
boost::asio::awaitable<bool> TaskRegistry::cancel(std::string id) const {
  auto h = handle(id);
  if (!h) co_return false;
  {
    std::lock_guard lock(h->cell->mutex);
    TaskEntry& e = h->cell->entry;
    if (e.outcome) co_return false;
    e.cancel_flag->store(true);
    // From here on complete and fail return early, so a late result cannot undo the cancel.
    e.outcome = TaskCancelled{};
    e.updated_at = now_utc();
    e.transition(TaskPhase::cancelled, std::string("user cancel"));
    // Goes to current subscribers only; someone who subscribes later finds the phase change in the
    // history but not this error.
    e.broadcast(ErrorEvent{499, "cancelled by user"});
  }
  // Runs after the block has released the mutex, which must not be held across the suspension
  // below. `id` is taken by value, so it outlives that wait.
  auto kill = bridge::bridge_exec::kill_inflight_graceful(id);
  const bool killed = co_await std::move(kill);
  const log::Field fields[] = {{"task_id", id},
                               {"subprocess_killed", killed ? "true" : "false", true}};
  log::emit({log::Level::info, "zelk_agent::task_registry",
             "task cancel: status flipped + subprocess graceful kill attempted", fields});
  co_return true;
}

std::size_t TaskRegistry::size() const {
  return map_->size();
}

void TaskRegistry::remove(const std::string& id) const {
  auto removed = map_->remove(id);
  if (!removed) return;
  std::lock_guard lock(removed->second->mutex);
  // Closing wakes waiting readers, which take what is still queued and then get none from next().
  for (const auto& w : removed->second->entry.subscribers)
    if (auto q = w.lock()) q->close();
}

std::vector<std::string> TaskRegistry::ids() const {
  std::vector<std::string> out;
  map_->for_each([&](const std::string& k, const auto&) { out.push_back(k); });
  return out;
}

std::shared_ptr<WatchedTasks> watched(TaskRegistry registry) {
  return std::make_shared<RegistryWatch>(std::move(registry));
}

}  // namespace zelk::agent::task_registry
