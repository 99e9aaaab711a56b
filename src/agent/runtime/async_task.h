#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/capability.h"
#include "agent/dispatch/concurrency.h"
#include "agent/node.h"
#include "protocol/agent_response.h"
#include "transport/node_event.h"

// The bodies of the tasks a peer asked this node to run: the body of a synchronous task
// (approval, run, streamed output, bookkeeping, answer), the background runner of an
// asynchronous task, and the rewrite of large returned files into encrypted references.
namespace zelk::agent::runtime {

struct TaskRun {
  capability::CapabilityPtr cap;
  std::string cap_id;
  // The caller's peer id, the task id and the session id; never empty. The context shares
  // them until the cap is done with it.
  std::shared_ptr<dispatch::CallIdTexts> ids;
  p2p::PeerId caller;
  std::optional<std::string> caller_owner_fingerprint;
  dispatch::ExecContext ctx;
  nlohmann::json input;
  std::optional<std::string> stream_id;  // present: stream the output to the caller
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::optional<std::size_t> session_hash;  // the session id's, when the maker had it
  std::optional<std::size_t> cap_hash;      // the cap id's, when the maker had it

  const std::string& task_id() const { return ids->task_id; }
  const std::string& caller_peer_id() const { return ids->caller_peer_id; }
  const std::optional<std::string>& session_id() const { return ids->session_id; }
};

// Success, the cap's failure, or the approval gate's refusal text.
using RunOutcome = std::variant<capability::ExecOutput, capability::ExecuteError, std::string>;

// The failure text of an outcome (none for a success).
std::optional<std::string> outcome_error(const RunOutcome& outcome);

// Runs one synchronous task to its outcome and books it (statistics, idempotency, session,
// audit hook). Dropping it before the end still kills the task's bridged child.
boost::asio::awaitable<RunOutcome> run_task(std::shared_ptr<node::NodeState> node, TaskRun run);

// What a synchronous task's answer needs beside its run: the dispatch timer (observed when
// the body ends, however it ends) and whether the consent-check lines the thread holds may
// wait a loop round for company before the run.
struct SyncAnswer {
  dispatch::DispatchTimer timer;
  bool may_wait = false;
};

template <class T>
class AsyncQueue;

// Where the answer to a peer's request goes, with the caller's slot, held until it is sent:
// back to the peer, or to a coroutine of this node that awaits it (then `awaited` takes it
// in place of the peer).
struct InboundReply {
  transport::node::InboundRequestId request_id = 0;
  p2p::PeerId caller;
  std::optional<dispatch::ClientSlotGuard> slot;
  std::string cap_id;  // the task's cap, kept only when returned files may be rewritten
  std::shared_ptr<AsyncQueue<protocol::AgentResponse>> awaited;
};

// Rewrites the answer's returned attachments (when the node does that), sends it to where it
// goes and releases the caller's slot.
void send_inbound_answer(node::NodeState& node, protocol::AgentResponse&& response,
                         InboundReply& reply);

// Makes a task's run where the run is kept, once: what `make` returns goes straight into
// place, not through a move. `make` is the caller's and outlives the call it is given to.
class TaskRunMaker {
 public:
  template <class F>
  static TaskRunMaker of(F& make) {
    return TaskRunMaker([](void* f) -> TaskRun { return (*static_cast<F*>(f))(); }, &make);
  }
  TaskRun operator()() const { return make_(make_state_); }

 private:
  TaskRunMaker(TaskRun (*make)(void*), void* state) : make_(make), make_state_(state) {}
  TaskRun (*make_)(void*);
  void* make_state_;
};

// Runs a task whose caller waits for its answer, started on `ex` as a task of its own: first
// writes the consent-check lines the thread holds, then runs and books the task, then
// observes its dispatch timer and sends the answer with its outcome under the run's task and
// session ids (task completed or task failed) through send_inbound_answer, and lets the run
// go. One coroutine for all of it. The run is made (by `make_run`) before `reply` is taken.
void start_sync_task(const boost::asio::any_io_executor& ex, std::shared_ptr<node::NodeState> node,
                     TaskRunMaker make_run, SyncAnswer&& answer, InboundReply&& reply);

// Books a task that failed before run_task: statistics and audit hook.
std::string fail_call(node::NodeState& node, const CallIds& ids, std::string error,
                      std::chrono::steady_clock::time_point start);

// Runs an accepted asynchronous task in the background, reporting into its registry entry.
boost::asio::awaitable<void> run_async_task(std::shared_ptr<node::NodeState> node,
                                            capability::CapabilityPtr cap,
                                            dispatch::ExecContext ctx, nlohmann::json input,
                                            task_registry::TaskHandle task,
                                            std::shared_ptr<std::atomic<bool>> cancel_flag,
                                            std::optional<std::string> session_id);

// Kills the task's bridged child in the background, then drops the task from the session's
// running tasks.
void spawn_kill_inflight(const boost::asio::any_io_executor& ex, const std::string& task_id,
                         const std::optional<std::string>& session_id,
                         const std::shared_ptr<session::SessionStore>& sessions);

inline constexpr std::uint64_t kInlineAttachmentMax = 5 * 1024 * 1024;

// With the switch on, turns every inline attachment of a task-completed response that is
// larger than 5 MiB into an encrypted reference fetched back over the file protocol with a
// one-shot token bound to the caller, minted under the cap's rate limit. Every failure leaves
// the attachment inline.
void rewrite_returned_attachments(protocol::AgentResponse& response, bool enabled,
                                  const std::string& caller_peer_id, const std::string& own_peer_id,
                                  const std::string& cap_id,
                                  file_token_registry::FileTokenRegistry& tokens);

}  // namespace zelk::agent::runtime
