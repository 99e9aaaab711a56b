/*
 * Runs a workflow graph as a set of coroutines around one shared record. run() validates the
 * definition, lists the nodes in dependency order and then loops: it marks the nodes whose
 * dependencies are done, spawns a task for each and sleeps until a task ends. A task renders the
 * node's input from earlier outputs, makes the delegate call and stores the outcome in the
 * snapshot. Tasks and scheduler meet only in RunShared, whose snapshot is guarded by snap_mu, and
 * run() returns after each task it started has ended.
 */
#include "workflow/engine.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/uuid.h"
#include "workflow/template.h"

namespace zelk::workflow::engine {

namespace asio = boost::asio;
using agent::delegate::DelegateError;
using agent::delegate::DelegateOutcome;
using agent::delegate::DelegateReply;
using agent::delegate::DelegateRequest;
using workflow_types::spec::NodeDef;
using workflow_types::spec::WorkflowDef;

const char* const kCandidateSelection =
    "Cap chosen by the delegate's role resolution; the candidate list is not kept in this run.";

std::string WorkflowError::display() const {
  switch (kind) {
    case Kind::spec_invalid:
      return "workflow spec invalid: " + spec.message();
    case Kind::render:
      return "render error on node " + node + ": " + message;
    case Kind::delegate:
      return "delegate error on node " + node + ": " + message;
    case Kind::failed:
      return "workflow failed at node " + node + ": " + message;
    case Kind::retry_from:
      return "workflow retry from node " + node + ": " + message;
  }
  return {};
}

namespace {

using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
// A call's outcome, or the text of its failure.
using CallResult = std::variant<DelegateOutcome, std::string>;
using ResultChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, CallResult)>;

}  // namespace

// Types kept in coroutine frames of external linkage: not in the anonymous namespace.
namespace detail {

// What the scheduler and every node task of one run share. Lock order: `snap_mu` first,
// `fail_mu` second.
struct RunShared {
  // Each node has at most one task and each task sends one wake, so this capacity means try_send
  // never finds the channel full.
  RunShared(asio::any_io_executor ex, std::size_t nodes) : wake(ex, nodes + 1) {}

  std::mutex snap_mu;
  // Guarded by snap_mu, except run_id, which is set before the first task starts and not changed
  // after. The maps, inputs, directory and delegator below are likewise filled before that point
  // and only read later, so they need no lock.
  RunSnapshot snap;
  std::mutex fail_mu;
  // Id and message of a critical node's failure, guarded by fail_mu. Once set, the scheduler
  // starts no further nodes and the run ends as failed.
  std::optional<std::pair<std::string, std::string>> failure;
  std::unordered_map<std::string, NodeDef> defs;
  // Stays valid because snap.nodes is neither extended nor reordered after run() has filled it.
  std::unordered_map<std::string, std::size_t> position;  // of each node in snap.nodes
  template_::Inputs inputs;
  std::optional<std::filesystem::path> runs_dir;
  SharedDelegator delegator;
  // Raised once by every node task when it ends: wakes the scheduler; buffered, so a wake
  // raised before the scheduler waits is never lost.
  WakeChannel wake;
  std::atomic<std::size_t> ended{0};
};

}  // namespace detail

namespace {

using detail::RunShared;

// The scheduler starts tasks only for nodes of the run, so the id is always there.
NodeSnapshot& entry_of(RunShared& run, const std::string& id) {
  // The reference points into the snapshot, so the caller must hold snap_mu for as long as it uses
  // it.
  return run.snap.nodes[run.position.at(id)];
}

void store_failure(RunShared& run, const std::string& id, const std::string& message) {
  std::lock_guard fail(run.fail_mu);
  // A later critical failure replaces an earlier one, so the run's error names the last one
  // stored.
  run.failure = std::pair{id, message};
}

asio::awaitable<CallResult> call(SharedDelegator delegator, DelegateRequest request) {
  DelegateReply r = co_await delegator->delegate(std::move(request));
  if (auto* e = std::get_if<DelegateError>(&r)) co_return e->display();
  co_return std::get<DelegateOutcome>(std::move(r));
}

// Holds the delegator and the channel but nothing of the run, so a call that ends after its time
// limit cannot alter the snapshot. Its late result goes into the channel's single slot and is
// dropped with it.
asio::awaitable<void> call_into(SharedDelegator delegator, DelegateRequest request,
                                std::shared_ptr<ResultChannel> out) {
  CallResult r = co_await call(std::move(delegator), std::move(request));
  out->try_send(boost::system::error_code{}, std::move(r));
}

// One delegate call, bounded by the node's time limit when it has one. A call that outlives
// its limit is left to finish on its own; the node no longer waits for it.
asio::awaitable<CallResult> call_with_deadline(SharedDelegator delegator, DelegateRequest request,
                                               std::optional<std::uint64_t> timeout_secs) {
  if (!timeout_secs) {
    CallResult r = co_await call(std::move(delegator), std::move(request));
    co_return r;
  }
  auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<ResultChannel>(ex, 1);
  // Spawned apart from the race below: were the call itself one side of the race, the timer's win
  // would cancel it.
  asio::co_spawn(ex, call_into(delegator, std::move(request), channel), asio::detached);
  asio::steady_timer timer(ex, std::chrono::seconds(*timeout_secs));
  using namespace asio::experimental::awaitable_operators;
  auto receiving = channel->async_receive(asio::as_tuple(asio::use_awaitable));
  auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The first side to end cancels the other. as_tuple hands errors back as values instead of
  // throwing, so a cancelled side cannot turn into an exception here. Index 0 means the result
  // came first.
  auto race = std::move(receiving) || std::move(waiting);
  auto first = co_await std::move(race);
  if (first.index() == 0) {
    auto [ec, result] = std::get<0>(std::move(first));
    if (!ec) co_return result;
  }
  co_return "timed out after " + std::to_string(*timeout_secs) + " s";
}

nlohmann::json selection_of(const DelegateOutcome& o) {
  nlohmann::json s = nlohmann::json::object();
  s["peerId"] = o.peer_id;
  s["capId"] = o.cap_id;
  // JSON has no way to write NaN or infinity, so such a similarity is stored as null.
  s["similarity"] =
      std::isfinite(o.similarity) ? nlohmann::json(static_cast<double>(o.similarity)) : nullptr;
  s["candidateSelection"] = kCandidateSelection;
  return s;
}

// Takes one node from ready to completed or failed. The lock is held in separate stretches around
// the delegate call, never across it, so other nodes can make progress while this one waits.
asio::awaitable<void> run_node(std::shared_ptr<RunShared> run, std::string id) {
  const NodeDef def = run->defs.at(id);
  std::variant<std::string, template_::TemplateError> rendered;
  {
    std::lock_guard lock(run->snap_mu);
    template_::NodeOutputs outputs;
    // Offers the output of every node that has both text and result, not just those named in deps;
    // only the deps are certain to have completed by now.
    for (const auto& n : run->snap.nodes)
      if (n.text && n.result) outputs.emplace(n.id, std::pair{*n.text, *n.result});
    rendered = template_::render(def.input, outputs, run->inputs);
  }
  // A node whose template fails goes straight to failed without having been running, so it has no
  // start time or rendered input.
  if (auto* e = std::get_if<template_::TemplateError>(&rendered)) {
    std::lock_guard lock(run->snap_mu);
    auto& node = entry_of(*run, id);
    node.state = NodeState::failed;
    node.error = "template: " + e->message();
    node.completed_at = now_utc();
    // Stored under the same hold of snap_mu as the state change, so the scheduler cannot see the
    // failed node without the failure that must stop the run.
    if (def.critical) store_failure(*run, id, *node.error);
    co_return;
  }
  std::string text = std::get<std::string>(std::move(rendered));
  {
    std::lock_guard lock(run->snap_mu);
    auto& node = entry_of(*run, id);
    node.state = NodeState::running;
    node.started_at = now_utc();
    node.rendered_input = text;
    write_snapshot(run->runs_dir, run->snap);
  }
  DelegateRequest request;
  request.timeout_secs = def.timeout_secs;
  request.role = def.role;
  request.different_from = def.different_from;
  request.parent_task_id = run->snap.run_id;
  request.min_similarity = def.min_similarity;
  request.input = nlohmann::json{{"prompt", std::move(text)}};
  CallResult result =
      co_await call_with_deadline(run->delegator, std::move(request), def.timeout_secs);
  std::lock_guard lock(run->snap_mu);
  auto& node = entry_of(*run, id);
  if (auto* err = std::get_if<std::string>(&result)) {
    node.state = NodeState::failed;
    node.error = std::move(*err);
    node.completed_at = now_utc();
    // Reads the message back from the node, because *err was moved from two lines up.
    if (def.critical) store_failure(*run, id, *node.error);
  } else {
    auto& o = std::get<DelegateOutcome>(result);
    node.state = NodeState::completed;
    // Must come before the moves below, which empty the ids that selection_of copies.
    node.selection = selection_of(o);
    node.cap_id = std::move(o.cap_id);
    node.peer_id = std::move(o.peer_id);
    node.task_id = std::move(o.task_id);
    node.text = std::move(o.text);
    node.result = std::move(o.result);
    node.completed_at = now_utc();
    node.latency_ms = o.latency_ms;
  }
  // Written while snap_mu is still held, so files are written one at a time and each shows a
  // consistent state.
  write_snapshot(run->runs_dir, run->snap);
}

// The task of one node: runs it, then counts it as ended and wakes the scheduler, whatever
// became of it.
asio::awaitable<void> node_task(std::shared_ptr<RunShared> run, std::string id) {
  try {
    co_await run_node(run, std::move(id));
  } catch (...) {
  }
  // The count rises before the wake. The other way round, the scheduler could use up the last
  // wake, read the old count and then wait for a wake that never comes.
  run->ended.fetch_add(1);
  run->wake.try_send(boost::system::error_code{});
}

bool finished(NodeState s) {
  return s == NodeState::completed || s == NodeState::failed || s == NodeState::skipped;
}

}  // namespace

asio::awaitable<std::variant<RunSnapshot, WorkflowError>> run(const RunOptions& options,
                                                              const WorkflowDef& def,
                                                              Inputs inputs) {
  auto validated = workflow_types::spec::validate(def);
  if (auto* e = std::get_if<workflow_types::spec::SpecError>(&validated))
    co_return WorkflowError::spec_invalid(std::move(*e));
  const auto& order = std::get<std::vector<std::string>>(validated);

  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<RunShared>(ex, def.nodes.size());
  for (const auto& n : def.nodes) run->defs.emplace(n.id, n);
  // Copied here because the snapshot takes over the original map further down.
  for (const auto& [k, v] : inputs) run->inputs.emplace(k, v);
  run->runs_dir = options.runs_dir;
  run->delegator = options.delegator;
  {
    std::lock_guard lock(run->snap_mu);
    auto& s = run->snap;
    s.run_id = uuid::v4();
    s.workflow = def.name;
    s.spec = def;
    s.status = RunStatus::running;
    s.started_at = now_utc();
    s.inputs = std::move(inputs);
    // Follows the validated order, not the order of the definition: the single skip pass below
    // relies on finding a dependency ahead of the nodes that need it.
    for (const auto& id : order) {
      run->position.emplace(id, s.nodes.size());
      s.nodes.push_back({id, run->defs.at(id).role});
    }
    write_snapshot(run->runs_dir, s);
  }

  std::size_t started = 0;
  // One pass per wake. All states are worked out anew each time, so it doesn't matter which task
  // raised the wake, or whether several ended in between.
  for (;;) {
    std::vector<std::string> ready;
    bool unfinished = false;
    {
      std::lock_guard lock(run->snap_mu);
      bool failed = false;
      {
        std::lock_guard fail(run->fail_mu);
        failed = run->failure.has_value();
      }
      // Nodes already running are left alone; the loop after this one waits for their outcomes.
      if (failed) {
        for (auto& n : run->snap.nodes)
          if (n.state == NodeState::pending || n.state == NodeState::ready)
            n.state = NodeState::skipped;
        break;
      }
      std::unordered_map<std::string, NodeState> state;
      for (const auto& n : run->snap.nodes) state.emplace(n.id, n.state);
      // The list is in dependency order, so a skip reaches a whole chain in one pass.
      for (auto& n : run->snap.nodes) {
        if (n.state != NodeState::pending) continue;
        // A node without dependencies keeps these starting values and so is ready in the first
        // pass.
        bool all_done = true, blocked = false;
        for (const auto& d : run->defs.at(n.id).deps) {
          const NodeState s = state.at(d);
          if (s == NodeState::failed || s == NodeState::skipped) blocked = true;
          if (s != NodeState::completed) all_done = false;
        }
        if (blocked) {
          n.state = NodeState::skipped;
          // The lookup copy has to follow the change. With a failed, b depending on a and c on b,
          // c would otherwise still see b as pending, stay pending itself, and perhaps leave the
          // scheduler waiting with no task left to wake it.
          state[n.id] = NodeState::skipped;
        } else if (all_done) {
          // Only pending nodes are looked at, so this mark keeps a later pass from starting the
          // node twice.
          n.state = NodeState::ready;
          state[n.id] = NodeState::ready;
          ready.push_back(n.id);
        }
      }
    }
    for (auto& id : ready) {
      // Spawned after snap_mu is released, as the task locks it itself.
      asio::co_spawn(ex, node_task(run, std::move(id)), asio::detached);
      ++started;
    }
    {
      std::lock_guard lock(run->snap_mu);
      for (const auto& n : run->snap.nodes)
        if (!finished(n.state)) unfinished = true;
    }
    // Checked before sleeping because skipped nodes raise no wake: if this pass skipped all that
    // was left, nothing would end the wait.
    if (!unfinished) break;
    auto woken = co_await run->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)woken;
  }
  // While the count is below the number started, at least one wake is still to come, so the wait
  // ends. Wakes left over from the first loop merely cause another look at the count.
  while (run->ended.load() < started) {
    auto woken = co_await run->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)woken;
  }

  std::lock_guard lock(run->snap_mu);
  {
    std::lock_guard fail(run->fail_mu);
    // Only a critical failure makes the run failed; with just non-critical ones it is completed,
    // though nodes may be failed or skipped. An error reads, for example, "node review: timed out
    // after 30 s".
    if (run->failure) {
      run->snap.status = RunStatus::failed;
      run->snap.error = "node " + run->failure->first + ": " + run->failure->second;
    } else {
      run->snap.status = RunStatus::completed;
    }
  }
  run->snap.finished_at = now_utc();
  write_snapshot(run->runs_dir, run->snap);
  co_return run->snap;
}

}  // namespace zelk::workflow::engine
