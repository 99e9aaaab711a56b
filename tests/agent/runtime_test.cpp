// The serving runtime without a network: cap defaults, the task registry, the approval gate,
// stream framing and routing, the bridged child table, admission and the task handler.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/approval.h"
#include "agent/approval_gate.h"
#include "agent/approval_queue.h"
#include "agent/bridge/bridge_exec.h"
#include "agent/capability.h"
#include "agent/dispatch/caller.h"
#include "agent/node.h"
#include "agent/pending_attachments.h"
#include "agent/runtime/async_task.h"
#include "agent/runtime/inbound.h"
#include "agent/runtime/served_tasks.h"
#include "agent/runtime/stream_frame.h"
#include "agent/runtime/stream_registry.h"
#include "agent/session/session_store.h"
#include "agent/stats.h"
#include "agent/text_util.h"
#include "agent_fixtures.h"
#include "core/metrics.h"
#include "discovery/broadcast_cache.h"
#include "identity/owner.h"
#include "identity/owner_cert.h"
#include "identity/revocation.h"
#include "net/stream_io.h"
#include "net/tcp_stream.h"
#include "p2p/keys.h"
#include "protocol/stream.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/socket_pair.h"
#include "support/temp_dir.h"

namespace zelk::agent {
namespace {

using capability::ExecOutput;
using capability::ExecResult;
using capability::ExecuteError;
using fixtures::run_co;
using nlohmann::json;

// A cap that fails with a fixed error, or counts its runs and answers with its input.
class CountingCap : public capability::Capability {
 public:
  // The default schema asks only for an object. The counter is shared so that the const execute
  // can raise it and a test can read it through its own pointer to the cap.
  explicit CountingCap(std::string id, json schema = json::object({{"type", "object"}}))
      : runs(std::make_shared<std::atomic<int>>(0)) {
    d_.id = std::move(id);
    d_.short_description = "counts";
    d_.input_schema = std::move(schema);
  }
  const protocol::CapabilityDescriptor& descriptor() const override { return d_; }
  boost::asio::awaitable<ExecResult> execute(json input) const override {
    // Counting comes before the failure check, so a failing run is counted too.
    ++*runs;
    if (fail) co_return *fail;
    co_return ExecOutput{"ok", {}, std::nullopt, std::nullopt, std::move(input)};
  }
  std::optional<ExecuteError> fail;
  std::shared_ptr<std::atomic<int>> runs;

 private:
  protocol::CapabilityDescriptor d_;
};

// The directory is declared before the variable because members are initialised in order and
// `home` reads the path of `dir`.
struct Home {
  test::TempDir dir;
  test::ScopedEnv home{"HOME", dir.path().string()};
};

// A cap that has only a plain execute is driven through the streaming call. The first item carries
// the whole outcome, either Done with the result or Failed with the error.
TEST(CapabilityDefaults, StreamOfPlainExecuteYieldsOneFinalItemThenEnds) {
  boost::asio::io_context io;
  for (bool failing : {false, true}) {
    CountingCap cap("c");
    if (failing) cap.fail = ExecuteError::failed("boom");
    // The lambda captures by reference and is a coroutine. Its closure is a temporary that lives
    // until the full expression ends, which is after run_co has returned, so the captures stay
    // valid while it runs.
    auto items = run_co(io, [&]() -> boost::asio::awaitable<std::vector<std::string>> {
      capability::ExecContext ctx;
      json input = {{"x", 1}};
      auto starting = cap.execute_stream_with_context(std::move(ctx), std::move(input));
      auto s = co_await std::move(starting);
      std::vector<std::string> seen;
      // Three reads are made for a stream of one item: the two extra ones show that it reports its
      // end again when it is asked past it.
      for (int i = 0; i < 3; ++i) {
        auto item = co_await s->next();
        if (!item)
          seen.push_back("end");
        else if (auto* d = std::get_if<capability::Done>(&*item))
          seen.push_back("done:" + d->output.result.dump());
        else if (auto* f = std::get_if<capability::Failed>(&*item))
          seen.push_back("error:" + f->error.display());
      }
      co_return seen;
    }());
    if (failing)
      EXPECT_EQ(items, (std::vector<std::string>{"error:execute failed: boom", "end", "end"}));
    else
      EXPECT_EQ(items, (std::vector<std::string>{R"(done:{"x":1})", "end", "end"}));
    // These defaults are what a cap has when it overrides neither method.
    EXPECT_FALSE(cap.as_bridged());
    EXPECT_FALSE(cap.requirements().requires_l3);
  }
  EXPECT_EQ(ExecuteError::unauthorized().display(), "unauthorized");
  EXPECT_EQ(ExecuteError::session_invalid("s1").display(), "native cli session invalid: s1");
}

// The first half follows one task past its outcome, where a later failure changes nothing. The
// second cancels a task: the subscriber hears of it as an error event, while the stored events
// keep no such entry.
TEST(TaskRegistry, OutcomeIsWrittenOnceAndCancelTellsSubscribersOnly) {
  boost::asio::io_context io;
  task_registry::TaskRegistry reg;
  auto t = reg.create("echo", "peer");
  // "waiting" names no phase of its own here: the history shows the task as queued, with the given
  // text as the reason.
  reg.set_phase(t.handle, "waiting", nullptr);
  reg.mark_streaming(t.handle, "a");
  // The second streaming mark adds no history entry, because the phase does not change. That is
  // why three entries are expected below and not four.
  reg.mark_streaming(t.handle, "b");
  reg.complete(t.handle, "sum", json{{"r", 1}}, 5);
  // The task is already complete, so this failure must leave both phase and outcome alone.
  reg.fail(t.handle, "late", 6, 500);
  auto snap = reg.snapshot(t.id);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->summary.phase, task_registry::TaskPhase::completed);
  EXPECT_TRUE(std::holds_alternative<task_registry::TaskCompleted>(*snap->summary.outcome));
  std::vector<std::string> phases;
  for (const auto& h : snap->phase_history) phases.emplace_back(task_registry::as_string(h.to));
  EXPECT_EQ(phases, (std::vector<std::string>{"queued", "streaming", "completed"}));
  EXPECT_EQ(snap->phase_history[0].reason, "waiting");
  const json j = snap->to_json();
  EXPECT_EQ(j["status"]["state"], "completed");
  EXPECT_EQ(j["phase"], "completed");

  auto t2 = reg.create("echo", std::nullopt);
  // The subscription is taken before the cancel so that its queue is there to receive the event.
  auto sub = reg.subscribe(t2.id);
  ASSERT_TRUE(sub);
  // Only the first cancel reports true. A repeat finds the task already ended, and an unknown id
  // finds no task.
  EXPECT_TRUE(run_co(io, reg.cancel(t2.id)));
  EXPECT_FALSE(run_co(io, reg.cancel(t2.id)));
  EXPECT_FALSE(run_co(io, reg.cancel("nope")));
  EXPECT_TRUE(t2.cancel_flag->load());
  std::vector<std::uint16_t> codes;
  // try_next hands out what is queued and stops when nothing is left, so the loop does not wait
  // for further events.
  while (auto e = sub->second.try_next())
    if (auto* err = std::get_if<task_registry::ErrorEvent>(&*e)) codes.push_back(err->code);
  EXPECT_EQ(codes, std::vector<std::uint16_t>{499});
  auto snap2 = reg.snapshot(t2.id);
  EXPECT_EQ(snap2->summary.phase, task_registry::TaskPhase::cancelled);
  EXPECT_EQ(snap2->phase_history.back().reason, "user cancel");
  for (const auto& e : snap2->events)
    EXPECT_FALSE(std::holds_alternative<task_registry::ErrorEvent>(e));
}

// Both stored lists are bounded. The loops make more updates than kMaxEvents and more phase
// changes than kMaxPhaseHistory, and each list must then stand exactly at its limit.
TEST(TaskRegistry, KeepsTheLastEventsAndPhaseChanges) {
  task_registry::TaskRegistry reg;
  auto t = reg.create("c", std::nullopt);
  for (int i = 0; i < 4100; ++i) reg.set_phase(t.handle, "other", i);
  // Running and queued alternate because a repeated phase would add nothing to the history; 40
  // rounds offer 80 changes.
  for (int i = 0; i < 40; ++i) {
    reg.set_phase(t.handle, "running", nullptr);
    reg.set_phase(t.handle, "queued", nullptr);
  }
  auto snap = reg.snapshot(t.id);
  EXPECT_EQ(snap->events.size(), task_registry::kMaxEvents);
  EXPECT_EQ(snap->phase_history.size(), task_registry::kMaxPhaseHistory);
  // The snapshot is asked for at a time five seconds before the last activity. The idle time must
  // come out as zero and not wrap round to a huge unsigned number.
  auto later = reg.snapshot(t.id, snap->summary.last_activity_at - std::chrono::seconds(5));
  EXPECT_EQ(later->idle_for_ms, 0u);
}

// The summary takes the first usable text: a "text" that is a number is passed over for "prompt",
// and an input with neither is shown as compact JSON. A long text is cut, here from 300 characters
// to 200.
TEST(ApprovalGate, SummaryAndShortPeer) {
  using approval_gate::approval_summary;
  EXPECT_EQ(approval_summary(json{{"prompt", "p"}}), "p");
  EXPECT_EQ(approval_summary(json{{"text", 3}, {"prompt", "p"}}), "p");
  EXPECT_EQ(approval_summary(json::array({1, 2})), "[1,2]");
  EXPECT_EQ(approval_summary(json{{"prompt", std::string(300, 'x')}}).size(), 200u);
  EXPECT_EQ(approval_summary(json{{"prompt", std::string(300, 'x') + "é"}}).size(), 200u);
  EXPECT_EQ(approval_gate::short_peer("12345678901234"), "12345678901234");
  // Lower-casing has to reach letters beyond ASCII, here accented Latin and Greek, and must leave
  // the sharp s as it is.
  EXPECT_EQ(unicode_lower("ÉCOLE Straße ΣΑ"), "école straße σα");
  // A peer id of 52 characters is shortened to its first six and last four around an ellipsis,
  // whereas the one of 14 above stays whole.
  EXPECT_EQ(approval_gate::short_peer(std::string(48, 'a') + "wxyz"), "aaaaaa…wxyz");
}

// A held call waits until the approval API decides its queue row, or times out.
TEST(ApprovalGate, HoldsUntilDecidedOrTimedOut) {
  boost::asio::io_context io;
  // The process-wide slots are set once; a test that runs after another one in the same
  // process finds them set already.
  approval::set_global_approval_queue(std::make_shared<approval_queue::GuardedApprovalQueue>());
  approval::set_global_shared_map(std::make_shared<approval::LinkMap>());
  auto queue = approval::global_approval_queue();
  auto links = approval::global_shared_map();
  // The link map is shared by the whole process. Rows left by another test would be taken for this
  // test's held call further down.
  links->remove_if([](const auto&, const auto&) { return true; });
  // A short timeout keeps the undecided call quick; the decided calls below get a long one.
  approval_gate::ApprovalGate gate(std::chrono::milliseconds(300));
  approval_gate::ApprovalMap needs;
  needs.insert("guarded", true);
  // The sixth field, "self", stands for the node's own id here, so passing "self" as the caller
  // makes a self call.
  auto call = [&](std::string cap, std::string caller) {
    return approval_gate::GateCall{cap, "t1", {}, json{{"text", "hi"}}, caller, "self", {}};
  };
  // Not in the set, or a self call: proceeds at once.
  EXPECT_FALSE(run_co(io, approval_gate::gate_call(gate, needs, call("free", "peer"))));
  EXPECT_FALSE(run_co(io, approval_gate::gate_call(gate, needs, call("guarded", "self"))));
  {
    // The block limits the setting to one call; the gate holds calls again once it closes.
    test::ScopedEnv off("ZELK_APPROVAL_GATE", "off");
    EXPECT_FALSE(run_co(io, approval_gate::gate_call(gate, needs, call("guarded", "peer"))));
  }
  // No decision: timed out; and the first held id ends in -1.
  EXPECT_EQ(run_co(io, approval_gate::gate_call(gate, needs, call("guarded", "peer"))),
            "approval timed out");
  // Just the held call took a sequence number: the three that went straight through before it used
  // none.
  EXPECT_EQ(gate.next_seq.load(), 1u);
  // A call that times out has to take its own entry out of the pending map, since no decision will
  // come to do it.
  EXPECT_EQ(gate.pending->size(), 0u);

  for (auto decision :
       {approval_queue::ApprovalDecision::deny, approval_queue::ApprovalDecision::allow}) {
    // Twenty seconds are far more than the decision needs, so the answer seen below comes from the
    // reply and not from the timeout.
    gate.timeout = std::chrono::seconds(20);
    // The map is emptied before each decision, because the loop below takes any row in it as the
    // sign that the new call is held.
    links->remove_if([](const auto&, const auto&) { return true; });
    // The outer optional tells whether the gate has returned at all, the inner one what it said: a
    // text refuses the call, and nothing lets it proceed.
    std::optional<std::optional<std::string>> result;
    boost::asio::co_spawn(io, approval_gate::gate_call(gate, needs, call("guarded", "peer")),
                          [&](std::exception_ptr, std::optional<std::string> r) { result = r; });
    // Decide as the approval API does: the row's id leads through the link map to the call.
    io.restart();
    while (links->size() == 0) io.run_one_for(std::chrono::milliseconds(10));
    std::string row;
    // The key is the queue row and the value is the gate's own id. With a single call held, the
    // walk can find just that row.
    links->for_each([&](const std::string& k, const std::string&) { row = k; });
    auto gate_id = links->remove(row)->second;
    auto held = gate.pending->get_cloned(gate_id);
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)->cap_id, "guarded");
    EXPECT_EQ((*held)->request_id, row);
    // The reply is taken out of the held call and then invoked with the decision, which lets the
    // waiting gate_call finish.
    auto reply = (*held)->take_reply();
    ASSERT_TRUE(reply);
    (*reply)(decision);
    // An io_context that has stopped runs no handlers until it is restarted, and the waiting
    // coroutine still has to be resumed here.
    io.restart();
    while (!result) io.run_one_for(std::chrono::milliseconds(10));
    if (decision == approval_queue::ApprovalDecision::deny)
      EXPECT_EQ(*result, "denied by operator");
    else
      EXPECT_EQ(*result, std::nullopt);
  }
}

// The header is checked byte by byte for a short id and by length for a long one. An id of 3
// characters gives 14 bytes, which is 11 besides the id; one of 36 gives 48, which is 12. The
// longer id therefore costs one more byte around it.
TEST(StreamFrame, HeaderBytesAndFramesRoundTripOverTcp) {
  const Bytes abc = runtime::encode_stream_header("abc");
  EXPECT_EQ(abc, (Bytes{0xA1, 0x68, 's', 't', 'r', 'e', 'a', 'm', 'I', 'd', 0x63, 'a', 'b', 'c'}));
  const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
  EXPECT_EQ(runtime::encode_stream_header(uuid).size(), 48u);
  EXPECT_EQ(protocol::decode_stream_open(runtime::encode_stream_header(uuid))->stream_id, uuid);

  // Writer and reader run together on the two ends of one connection, so that neither has to
  // finish first.
  test::SocketPair pair;
  std::vector<std::string> seen;
  pair.run(
      [&]() -> boost::asio::awaitable<void> {
        // The empty string in the middle shows that a frame of length zero is a frame like the
        // others and does not end the stream.
        for (std::string s : {"one", "", "three"})
          co_await runtime::write_frame(*pair.a, as_bytes(s));
        // Closing the writing side is what gives the reader its StreamEnd; without it the loop
        // below would go on waiting for a frame.
        co_await pair.a->shutdown_write();
      }(),
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto f = co_await runtime::read_frame(*pair.b);
          // The end of the stream and a read error both leave the loop. An error on the way would
          // still show, as frames missing from `seen`.
          if (!f || std::holds_alternative<runtime::StreamEnd>(*f)) break;
          auto& b = std::get<Bytes>(*f);
          seen.emplace_back(b.begin(), b.end());
        }
      }());
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "", "three"}));
}

// The length prefix is four bytes, highest first. Two bytes alone break off inside the prefix.
// 0x01000001 is 16777217 and is refused from the prefix, with no body sent. 0x01000000 is
// 16777216, just within the limit, so the reader goes on to the body and meets the end of the
// connection there.
TEST(StreamFrame, TruncatedPrefixAndOversizedFrameFail) {
  struct Case {
    Bytes bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{0, 0}, "eof in length prefix"},
      {{0x01, 0x00, 0x00, 0x01}, "frame too large: 16777217"},
      {{0x01, 0x00, 0x00, 0x00}, "unexpected end of file"},
  };
  for (const auto& c : cases) {
    test::SocketPair pair;
    std::string error;
    pair.run(
        [&]() -> boost::asio::awaitable<void> {
          co_await net::write_all(*pair.a, c.bytes);
          co_await pair.a->shutdown_write();
        }(),
        [&]() -> boost::asio::awaitable<void> {
          auto f = co_await runtime::read_frame(*pair.b);
          // A read that succeeds leaves `error` empty, which then fails the comparison with the
          // expected text.
          if (!f) error = f.error().message();
        }());
    EXPECT_EQ(error, c.error);
  }
}

TEST(StreamRegistry, SinkGetsChunksInOrderWithoutKeepalivesAndOneStreamPerId) {
  auto registry = std::make_shared<runtime::StreamRegistry>();
  // The sink has to be registered before the stream arrives, because an incoming stream is matched
  // by its id to a sink that is waiting.
  auto queue = registry->register_sink("s1", 32);
  test::SocketPair pair;
  std::vector<std::string> got;
  pair.run(
      [&]() -> boost::asio::awaitable<void> {
        const Bytes header = runtime::encode_stream_header("s1");
        // The header travels as the first frame and names the stream; the frames after it are its
        // content.
        co_await runtime::write_frame(*pair.a, header);
        // The empty frame is a keepalive: it crosses the connection but must not reach the sink.
        for (std::string s : {"A", "", "B"}) co_await runtime::write_frame(*pair.a, as_bytes(s));
        co_await pair.a->shutdown_write();
      }(),
      [&]() -> boost::asio::awaitable<void> {
        // The handler is awaited to its end before anything is popped. The queue was made for 32
        // items and only two chunks come, so the handler has room to finish, and the pops then
        // drain the queue to its end.
        auto handling = runtime::handle_incoming_stream("peer", std::move(pair.b), registry);
        co_await std::move(handling);
        while (auto c = co_await queue->pop()) got.emplace_back(c->begin(), c->end());
      }());
  EXPECT_EQ(got, (std::vector<std::string>{"A", "B"}));
  // The first stream has claimed the sink, and the id stays claimed after that stream ended.
  EXPECT_FALSE(registry->sink_unclaimed("s1"));

  // A second stream for the claimed id is refused.
  test::LogCapture logs;
  // A fresh pair is needed, since the reading end of the first one was moved into the handler.
  test::SocketPair second;
  second.run(
      [&]() -> boost::asio::awaitable<void> {
        const Bytes header = runtime::encode_stream_header("s1");
        co_await runtime::write_frame(*second.a, header);
        co_await second.a->shutdown_write();
      }(),
      [&]() -> boost::asio::awaitable<void> {
        auto handling = runtime::handle_incoming_stream("peer", std::move(second.b), registry);
        co_await std::move(handling);
      }());
  // A refused stream gives the handler's caller no error to look at, so the log line is the
  // evidence. It words a claimed id the same way as an unknown one.
  EXPECT_EQ(logs.with_message("[stream-accept] peer unknown streamId s1").size(), 1u);
}

// Processes of the group that still run (zombies that some other parent has not reaped yet
// do not count).
int live_members_of_group(int pgid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    // Entries that are not processes have no such line, and a process can vanish between the
    // listing and the read; both are passed over.
    if (!std::getline(in, line)) continue;
    // The second field is the command name in parentheses, which may itself hold spaces or a
    // closing parenthesis. Searching from the end finds the one that really closes it.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // Two characters are skipped, the parenthesis and the space after it, so that the next field
    // read is the state.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') ++n;
  }
  return n;
}

// Waits (at most 10 s) until the process ignores SIGTERM, read from its SigIgn mask.
bool wait_until_ignoring_term(long pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("SigIgn:", 0) != 0) continue;
      // The seven characters of "SigIgn:" are cut off, and stoull skips the white space before the
      // hexadecimal number.
      const auto mask = std::stoull(line.substr(7), nullptr, 16);
      // Signal n has bit n - 1 in the mask. SIGTERM is 15 on Linux, so the bit tested is 0x4000.
      if (mask & (1ull << (SIGTERM - 1))) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // This is reached at the deadline, also when the process has gone and its status could not be
  // read.
  return false;
}

// Children registered for tasks are killed and reaped: at once, gracefully, or as stale.
TEST(BridgeChildren, KilledAndReapedLeavingNoZombie) {
  using namespace bridge::bridge_exec;
  boost::asio::io_context io;
  // The stubborn child makes the graceful kill wait for the whole window, so the window is cut to
  // 300 ms here and set to 30 seconds at the end of the test.
  set_grace_window_for_tests(std::chrono::milliseconds(300));
  auto start_child = [](const std::string& task, std::vector<std::string> argv) {
    auto child = Child::spawn(argv, true);
    EXPECT_TRUE(child) << child.error().message();
    auto slot = std::make_shared<ChildSlotState>();
    // Both ids are read before the child is moved into the slot, which owns it from then on.
    const auto pid = (*child)->pid();
    const auto pgid = (*child)->pgid();
    slot->child = std::move(*child);
    register_inflight(
        InflightEntry{task, "cap", pgid, std::chrono::steady_clock::now(), slot, pid});
    return pid;
  };
  // The table of running children is shared by the process, so the counts are compared with what
  // it held at the start.
  const auto before = run_co(io, inflight_count());
  const auto p1 = start_child("t-now", {"sleep", "30"});
  const auto p2 = start_child("t-graceful", {"sleep", "30"});
  // The empty trap makes the shell ignore SIGTERM, and a program it starts inherits that. The
  // polite signal therefore ends neither of them, and the kill has to go on to SIGKILL for the
  // group.
  const auto p3 = start_child("t-stubborn", {"sh", "-c", "trap '' TERM; sleep 30"});
  EXPECT_EQ(run_co(io, inflight_count()), before + 3);

  // The stubborn child must have set its trap before the signal comes, or it simply dies.
  EXPECT_TRUE(wait_until_ignoring_term(p3));

  EXPECT_TRUE(run_co(io, kill_inflight("t-now")));
  // The first kill took the entry out of the table, so a second one for the same task finds
  // nothing and says so.
  EXPECT_FALSE(run_co(io, kill_inflight("t-now")));
  test::LogCapture logs;
  EXPECT_TRUE(run_co(io, kill_inflight_graceful("t-graceful")));
  EXPECT_TRUE(run_co(io, kill_inflight_graceful("t-stubborn")));
  // The line about the expired window is expected for the stubborn task, which shows that its kill
  // went the long way and did not succeed at the first signal.
  EXPECT_EQ(
      logs.with_message(
              "kill_inflight_graceful task_id=t-stubborn graceful window expired; killpg SIGKILL")
          .size(),
      1u);
  EXPECT_EQ(run_co(io, inflight_count()), before);
  for (auto pid : {p1, p2, p3}) {
    // Reaped: the pid is no longer our child, so waitpid reports ECHILD.
    EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG), -1);
    // Signal 0 delivers nothing and only asks whether the process exists. A zombie would still
    // count as existing, so the failure shows that it has been reaped as well.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
  }
  // SIGKILL is sent to the whole group at once, but the orphaned grandchild of the stubborn
  // shell dies when the scheduler next runs it: on a busy machine that can take a moment.
  for (int i = 0; i < 250 && live_members_of_group(static_cast<int>(p3)) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(live_members_of_group(static_cast<int>(p3)), 0);

  start_child("t-stale", {"sleep", "30"});
  // The same entry is tested against two ages: it is far younger than an hour and stays, and with
  // an age of zero it counts as stale and is reaped.
  EXPECT_EQ(run_co(io, reap_stale_inflight(std::chrono::hours(1))), 0u);
  EXPECT_EQ(run_co(io, reap_stale_inflight(std::chrono::milliseconds(0))), 1u);
  EXPECT_EQ(run_co(io, inflight_count()), before);
  set_grace_window_for_tests(std::chrono::seconds(30));
}

// A served task's child is killed when the task body ends.
TEST(BridgeChildren, TaskEndKillsItsChild) {
  using namespace bridge::bridge_exec;
  boost::asio::io_context io;
  // The home has to be set before the node is created, and it is destroyed after the node.
  Home home;
  class ChildCap : public capability::Capability {
   public:
    ChildCap() {
      d_.id = "child";
      d_.input_schema = json::object();
    }
    const protocol::CapabilityDescriptor& descriptor() const override { return d_; }
    // The cap starts a long-lived child, files it under the task id found in its input and returns
    // without waiting. Whatever ends the child afterwards must come from the end of the task.
    boost::asio::awaitable<ExecResult> execute(json input) const override {
      auto child = Child::spawn({"sleep", "30"}, true);
      auto slot = std::make_shared<ChildSlotState>();
      pid = (*child)->pid();
      slot->child = std::move(*child);
      // The pid serves as the group id too, because the child is spawned as the leader of its own
      // group.
      register_inflight(InflightEntry{input["__zelkTaskId"], "child", static_cast<int>(pid),
                                      std::chrono::steady_clock::now(), slot, pid});
      co_return ExecOutput{"started"};
    }
    // The pid is mutable because the const execute sets it; the test needs it to look for the
    // process afterwards.
    mutable std::uint32_t pid = 0;

   private:
    protocol::CapabilityDescriptor d_;
  };
  auto node = node::NodeState::create(node::NodeSettings{}, p2p::Keypair::generate().peer_id(),
                                      std::nullopt);
  auto cap = std::make_shared<ChildCap>();
  runtime::TaskRun run{
      cap, "child",
      std::make_shared<dispatch::CallIdTexts>(dispatch::CallIdTexts{"caller", "task-x", {}}),
      p2p::Keypair::generate().peer_id()};
  // The input carries the same "task-x" as the run's own ids, so the child is filed under the id
  // of the task that is about to end.
  run.input = json{{"__zelkTaskId", "task-x"}};
  auto out = run_co(io, runtime::run_task(node, std::move(run)));
  // The cap succeeded, so the kill checked below is not the result of a failed run.
  EXPECT_TRUE(std::holds_alternative<ExecOutput>(out));
  // The guard's kill runs in the background.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (run_co(io, inflight_count()) > 0 && std::chrono::steady_clock::now() < deadline) {
    // The background kill runs on this context, so the loop has to keep restarting and driving it
    // while it waits.
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  // The count is compared with zero and not with an earlier reading, so tests that run before this
  // one must leave the table empty.
  EXPECT_EQ(run_co(io, inflight_count()), 0u);
  // With pid 0, kill would ask about the test's own process group and succeed, and the loop below
  // would spin until its deadline.
  ASSERT_NE(cap->pid, 0u);
  // Killed and reaped: the pid is gone (a zombie would still answer).
  while (::kill(static_cast<pid_t>(cap->pid), 0) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(::kill(static_cast<pid_t>(cap->pid), 0), -1);
}

// The node's list of served tasks: each id once while at least one body serves it, and a body
// that ends takes out only its own filing.
TEST(ServedTasks, ListEachServedIdOnceUntilItsLastBodyEnds) {
  runtime::ServedTasks served;
  // The helper collects the ids in the order in which they are walked, and also checks that the
  // flag handed over with each id is set.
  auto listed = [&] {
    std::vector<std::string> ids;
    served.for_each([&](const std::string& id, bool on) {
      EXPECT_TRUE(on);
      ids.push_back(id);
    });
    return ids;
  };
  using Ids = std::vector<std::string>;
  const std::string long_id(200, 'x');  // past what a kept node keeps
  // Each add gives back a handle for that one filing. "task-a" is filed twice, so it takes both
  // handles to clear it.
  const auto a1 = served.add("task-a");
  const auto b = served.add("task-b");
  const auto a2 = served.add("task-a");
  const auto l = served.add(long_id);
  // The repeated id shows once, at the place of its first filing.
  EXPECT_EQ(listed(), (Ids{"task-a", "task-b", long_id}));
  served.remove(a1);
  EXPECT_EQ(listed(), (Ids{"task-a", "task-b", long_id}));  // the second body still serves it
  served.remove(a2);
  served.remove(l);
  EXPECT_EQ(listed(), (Ids{"task-b"}));
  served.remove(b);
  EXPECT_EQ(listed(), Ids{});
  // Filings come and go with every call (their nodes are kept and filled again).
  for (int i = 0; i < 300; ++i) {
    // The list is empty at the start of each pass, so exactly the new id must show: a reused node
    // that kept its old text would be caught here.
    const auto t = served.add("task-" + std::to_string(i));
    ASSERT_EQ(listed(), (Ids{"task-" + std::to_string(i)}));
    served.remove(t);
  }
  EXPECT_EQ(listed(), Ids{});
}

// A synchronous task is listed among the served ones while its cap runs, and no longer after.
TEST(ServedTasks, ARunIsListedWhileItsCapRuns) {
  boost::asio::io_context io;
  Home home;
  auto node = node::NodeState::create(node::NodeSettings{}, p2p::Keypair::generate().peer_id(),
                                      std::nullopt);
  class ListingCap : public capability::Capability {
   public:
    explicit ListingCap(std::shared_ptr<runtime::ServedTasks> served) : served_(std::move(served)) {
      d_.id = "listing";
      d_.input_schema = json::object();
    }
    const protocol::CapabilityDescriptor& descriptor() const override { return d_; }
    boost::asio::awaitable<ExecResult> execute(json) const override {
      // The list is read from inside the run, the one moment when the synchronous task has to be
      // in it.
      served_->for_each([&](const std::string& id, bool) { seen.push_back(id); });
      co_return ExecOutput{"listed"};
    }
    mutable std::vector<std::string> seen;

   private:
    std::shared_ptr<runtime::ServedTasks> served_;
    protocol::CapabilityDescriptor d_;
  };
  // The cap is given the node's own list, the one run_task files its tasks in.
  auto cap = std::make_shared<ListingCap>(node->served_tasks);
  runtime::TaskRun run{
      cap, "listing",
      std::make_shared<dispatch::CallIdTexts>(dispatch::CallIdTexts{"caller", "task-y", {}}),
      p2p::Keypair::generate().peer_id()};
  auto out = run_co(io, runtime::run_task(node, std::move(run)));
  EXPECT_TRUE(std::holds_alternative<ExecOutput>(out));
  EXPECT_EQ(cap->seen, std::vector<std::string>{"task-y"});
  // The same list is walked again after the run, when the filing must be gone.
  std::size_t after = 0;
  node->served_tasks->for_each([&](const std::string&, bool) { ++after; });
  EXPECT_EQ(after, 0u);
}

// A node on a home directory of its own, with a random peer as its caller. The home is declared
// first, so it is in place when the constructor body creates the node and outlives it on
// destruction.
struct ServingNode {
  Home home;
  std::shared_ptr<node::NodeState> node;
  p2p::PeerId caller = p2p::Keypair::generate().peer_id();
  explicit ServingNode(node::NodeSettings s = {}) {
    node = node::NodeState::create(s, p2p::Keypair::generate().peer_id(), std::nullopt);
  }
};

// The id is fixed at "t-1", which tests that look at the answer's own id compare against.
protocol::AgentRequest task(std::string cap, json input) {
  protocol::TaskRequest t;
  t.task_id = "t-1";
  t.capability = std::move(cap);
  t.input = std::move(input);
  return t;
}

// Four requests are traced against a limit of three. The first task takes the caller's only slot,
// the second is refused for want of a slot but still uses up rate, the status request is the
// third, and the fourth is refused by rate.
TEST(Admission, RateLimitCountsDropsAndConcurrencySlotsRefuse) {
  auto registry = std::make_shared<metrics::Registry>();
  // The metrics registry is swapped for the test's own, so that the counter starts from nothing;
  // the previous one is put back once the drop has been read.
  auto previous = metrics::install(registry);
  node::NodeSettings s;
  s.rate_limit_per_sec = 3;
  s.max_concurrent_tasks_per_client = 1;
  ServingNode n(s);
  const protocol::AgentRequest status = protocol::TaskStatusRequest{"x"};
  // The result has to stay in a variable: it owns the slot, and letting it go would free the slot
  // for the second task.
  auto first = runtime::admit_agent_request(*n.node, task("echo", json::object()), n.caller);
  EXPECT_FALSE(first.refusal);
  ASSERT_TRUE(first.slot);
  auto second = runtime::admit_agent_request(*n.node, task("echo", json::object()), n.caller);
  EXPECT_EQ(second.refusal, "too many concurrent requests from your node (1/1)");
  // A status request needs no slot, so it is admitted while the caller's only slot is taken.
  EXPECT_FALSE(runtime::admit_agent_request(*n.node, status, n.caller).refusal);
  auto fourth = runtime::admit_agent_request(*n.node, status, n.caller);
  EXPECT_EQ(fourth.refusal, "rate limit exceeded (3 msg/1000ms)");
  const std::string caller = n.caller.to_string();
  // The counter is labelled with the last 12 characters of the peer id. It stands at one because
  // the refusal for want of a slot is not a rate drop.
  EXPECT_EQ(registry->counter_value("zelk_rate_limit_drops_total",
                                    {{"peer_id", caller.substr(caller.size() - 12)}}),
            1u);
  metrics::install(previous);

  // Here the clock is passed in, which makes the edge exact. At 999 ms the three checks from t0
  // still fill the window, and at 1000 ms they have left it.
  runtime::RateLimiter limiter(3, 1000);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.check("p", t0));
  EXPECT_FALSE(limiter.check("p", t0 + std::chrono::milliseconds(999)));
  EXPECT_TRUE(limiter.check("p", t0 + std::chrono::milliseconds(1000)));
  // A limit of zero turns the limiter off: it admits the peer and does not even start to track it.
  runtime::RateLimiter off(0, 1000);
  EXPECT_TRUE(off.check("p"));
  EXPECT_EQ(off.tracked_peers(), 0u);
}

// The same settings are tried on nodes of different visibility. A public node ignores a list that
// does not name the caller, a gated one refuses by it, and an unlisted one applies a list of
// owners.
TEST(Admission, AllowListsApplyOnlyWhenNotPublic) {
  node::NodeSettings s;
  s.allow_lists.allowed_peer_ids = std::set<std::string>{"someone-else"};
  ServingNode pub(s);
  EXPECT_FALSE(runtime::admit_agent_request(*pub.node, task("echo", {}), pub.caller).refusal);
  s.visibility = node::NodeVisibility::gated;
  ServingNode gated(s);
  EXPECT_EQ(runtime::admit_agent_request(*gated.node, task("echo", {}), gated.caller).refusal,
            "unauthorized: caller not in ACL whitelist");
  // The list is changed in the settings, and a new node is made from them to use it.
  s.allow_lists.allowed_peer_ids->insert(gated.caller.to_string());
  ServingNode listed(s);
  // Each ServingNode draws its own caller, so the peer just listed has to be carried over by hand.
  listed.caller = gated.caller;
  EXPECT_FALSE(runtime::admit_agent_request(*listed.node, task("echo", {}), listed.caller).refusal);

  // An owner list admits a task request whose certificate verifies for a listed owner.
  auto owner = p2p::Keypair::generate();
  node::NodeSettings o;
  o.visibility = node::NodeVisibility::unlisted;
  o.allow_lists.allowed_owners =
      identity::owner_cert::FingerprintSet{identity::owner::fingerprint(owner.public_key())};
  ServingNode owners(o);
  auto req = task("echo", {});
  // Without a certificate there is no owner to compare with the list, so the request is refused.
  EXPECT_TRUE(runtime::admit_agent_request(*owners.node, req, owners.caller).refusal);
  std::get<protocol::TaskRequest>(req).caller_cert =
      identity::owner_cert::OwnershipCert::issue(owners.caller.to_string(), owner);
  EXPECT_FALSE(runtime::admit_agent_request(*owners.node, req, owners.caller).refusal);
  // A certificate that does not verify counts as none.
  auto& sig = std::get<protocol::TaskRequest>(req).caller_cert->signature;
  // One character is exchanged for a different one, whatever it was, so the signature is sure to
  // change.
  sig[3] = sig[3] == 'A' ? 'B' : 'A';
  EXPECT_EQ(runtime::admit_agent_request(*owners.node, req, owners.caller).refusal,
            "unauthorized: caller not in ACL whitelist");
}

// Three requests go through the whole inbound path: one that breaks the schema, one for a cap that
// does not exist and one that passes. The cap's own counter tells whether it ran.
TEST(InboundTask, SchemaViolationFailsAndTheCapNeverRuns) {
  boost::asio::io_context io;
  ServingNode n;
  auto cap =
      std::make_shared<CountingCap>("strict", json{{"type", "object"}, {"required", {"text"}}});
  n.node->caps.register_capability(cap);
  auto response =
      run_co(io, runtime::serve_inbound_request(n.node, task("strict", json{{"x", 1}}), n.caller));
  auto* failed = std::get_if<protocol::TaskFailed>(&response);
  ASSERT_TRUE(failed);
  // The search starts and ends at position 0, so this tests the beginning of the message and
  // leaves the rest open.
  EXPECT_EQ(failed->error.rfind("input schema invalid: schema invalid at `$`", 0), 0u)
      << failed->error;
  EXPECT_FALSE(failed->error_code);
  EXPECT_EQ(cap->runs->load(), 0);
  // The rejected input is still booked as a failure of the cap, although the cap was never called.
  EXPECT_EQ(n.node->cap_stats->snapshot()["strict"].failure, 1u);

  auto missing = run_co(io, runtime::serve_inbound_request(n.node, task("nope", {}), n.caller));
  EXPECT_EQ(std::get<protocol::TaskFailed>(missing).error, "capability not found: nope");

  auto good = run_co(
      io, runtime::serve_inbound_request(
              n.node, task("strict", json{{"text", "hi"}, {"__callerOwnerFingerprint", "forged"}}),
              n.caller));
  auto* done = std::get_if<protocol::TaskCompleted>(&good);
  ASSERT_TRUE(done);
  // The cap answers with the input it was given, so a key missing from the result was taken out
  // before the cap saw it.
  EXPECT_FALSE(done->result.contains("__callerOwnerFingerprint"));
  EXPECT_TRUE(done->session_id);
}

TEST(InboundTask, AsyncModeStripsForgedOwnerKeysAndReportsThroughStatus) {
  boost::asio::io_context io;
  ServingNode n;
  n.node->caps.register_capability(std::make_shared<capability::EchoCapability>());
  auto req = task(
      "echo",
      json{{"text", "hi"}, {"__callerOwnerFingerprint", "forged"}, {"__callerOwnerPubkey", "k"}});
  // The async flag makes the node answer with an acceptance at once; the outcome is then read
  // through the task's status.
  std::get<protocol::TaskRequest>(req).async = true;
  auto accepted = run_co(io, runtime::serve_inbound_request(n.node, req, n.caller));
  auto* acc = std::get_if<protocol::TaskAccepted>(&accepted);
  ASSERT_TRUE(acc);
  io.restart();
  // The accepted task still has to be driven on this context. The loop ends as soon as an outcome
  // is recorded, and after 50 steps of at most 10 ms in any case.
  for (int i = 0; i < 50 && !n.node->tasks.snapshot(acc->task_id)->summary.outcome; ++i)
    io.run_one_for(std::chrono::milliseconds(10));
  auto status = run_co(io, runtime::serve_inbound_request(
                               n.node, protocol::TaskStatusRequest{acc->task_id}, n.caller));
  const json snap = std::get<protocol::TaskSnapshotResp>(status).snapshot;
  EXPECT_EQ(snap["status"]["state"], "completed");
  // The result equals the plain text input exactly, which shows that both forged owner keys were
  // removed.
  EXPECT_EQ(snap["status"]["result"], (json{{"text", "hi"}}));

  // An unknown cap is accepted in async mode as well, and the caller learns of the failure from
  // the task's snapshot. By then the task has ended, so cancelling it answers with ok false.
  auto unknown = task("missing", {});
  std::get<protocol::TaskRequest>(unknown).async = true;
  auto r = run_co(io, runtime::serve_inbound_request(n.node, unknown, n.caller));
  const auto id = std::get<protocol::TaskAccepted>(r).task_id;
  EXPECT_EQ(n.node->tasks.snapshot(id)->to_json()["status"]["error"],
            "capability not found: missing");
  auto cancel =
      run_co(io, runtime::serve_inbound_request(n.node, protocol::TaskCancelRequest{id}, n.caller));
  EXPECT_FALSE(std::get<protocol::TaskCancelledResp>(cancel).ok);
  // An id the registry has never seen gets an answer of its own type and not a failed cancel.
  auto gone = run_co(
      io, runtime::serve_inbound_request(n.node, protocol::TaskCancelRequest{"zz"}, n.caller));
  EXPECT_TRUE(std::holds_alternative<protocol::TaskNotFound>(gone));
}

// A cap whose run throws.
class ThrowingCap : public capability::Capability {
 public:
  ThrowingCap() {
    d_.id = "throws";
    d_.short_description = "throws";
    d_.input_schema = json::object({{"type", "object"}});
  }
  const protocol::CapabilityDescriptor& descriptor() const override { return d_; }
  boost::asio::awaitable<ExecResult> execute(json) const override {
    throw std::runtime_error("cap broke");
    // The statement is never reached, but it makes the function a coroutine. The exception
    // therefore comes out when the run is awaited and not at the call.
    co_return ExecuteError::failed("unreached");
  }

 private:
  protocol::CapabilityDescriptor d_;
};

// A run that throws stays inside the task it was started as: the request's handler returns
// (the throw is dropped, as a detached task's is), the caller's only concurrency slot comes
// back for its next request, and the node goes on serving.
TEST(InboundTask, AThrowingRunStaysInItsTaskAndGivesTheSlotBack) {
  boost::asio::io_context io;
  node::NodeSettings s;
  // With a single slot for the caller, a slot lost in the first round would show as a refusal in
  // the second.
  s.max_concurrent_tasks_per_client = 1;
  ServingNode n(s);
  n.node->caps.register_capability(std::make_shared<ThrowingCap>());
  n.node->caps.register_capability(std::make_shared<capability::EchoCapability>());
  for (int round = 0; round < 2; ++round) {
    auto admitted = runtime::admit_agent_request(*n.node, task("throws", json::object()), n.caller);
    ASSERT_FALSE(admitted.refusal) << *admitted.refusal;
    ASSERT_TRUE(admitted.slot);
    // The lambda captures nothing and takes its state as parameters, which are kept in the
    // coroutine's own frame for as long as it runs.
    auto serving =
        [](std::shared_ptr<node::NodeState> node, p2p::PeerId caller,
           std::optional<dispatch::ClientSlotGuard> slot) -> boost::asio::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      protocol::AgentRequest req = task("throws", json::object());
      // The slot is moved into the handler, which from here on has to give it back, also when the
      // run throws.
      runtime::handle_agent_request(ex, std::move(node), req, 7, std::move(caller),
                                    std::move(slot));
    };
    EXPECT_NO_THROW(run_co(io, serving(n.node, n.caller, std::move(admitted.slot))));
  }
  // Another cap answers normally on the same node after two throwing runs.
  auto echoed =
      run_co(io, runtime::serve_inbound_request(n.node, task("echo", {{"text", "hi"}}), n.caller));
  auto* done = std::get_if<protocol::TaskCompleted>(&echoed);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->result, (json{{"text", "hi"}}));
}

// A finished run keeps the digest of its compact result under the caller's key; a repeat of
// the call is refused naming that digest, and the cap does not run again.
TEST(InboundTask, AnIdempotencyKeyKeepsTheResultDigestForAnHour) {
  boost::asio::io_context io;
  ServingNode n;
  auto cap = std::make_shared<CountingCap>("count");
  n.node->caps.register_capability(cap);
  // The cap returns this object unchanged, so the text to be hashed is known in advance. The JSON
  // library keeps the keys sorted, which puts "n" before "text" in it.
  const json input = {{"text", "hi"}, {"n", 1}, {"__zelkIdempotencyKey", "k1"}};
  // The time is taken before the run. The entry therefore expires no earlier than 3600 s after
  // this moment and no later than 3600 s after the final check, and the limits of 3599 and 3601
  // lie outside that span however long the run takes.
  const DateTime before = now_utc();
  auto first = run_co(io, runtime::serve_inbound_request(n.node, task("count", input), n.caller));
  auto* done = std::get_if<protocol::TaskCompleted>(&first);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->result, input);  // the cap answers with its input
  // SHA-256 of the compact text {"__zelkIdempotencyKey":"k1","n":1,"text":"hi"}.
  const std::string digest = "00db16ce4590b414802ef500e4cd936e45f492c9008e516f3bb48b4fd64ee449";

  auto again = run_co(io, runtime::serve_inbound_request(n.node, task("count", input), n.caller));
  auto* refused = std::get_if<protocol::TaskFailed>(&again);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "boundary violation: idempotency_hit:" + digest);
  // The count is still one after two requests, so the repeat was refused before it reached the
  // cap.
  EXPECT_EQ(cap->runs->load(), 1);
  // No deadline: the entry lives for an hour after the run.
  EXPECT_TRUE(n.node->idempotency->live_result("k1", before + std::chrono::seconds(3599)));
  EXPECT_FALSE(n.node->idempotency->live_result("k1", now_utc() + std::chrono::seconds(3601)));
}

// A synchronous task answers under its own task id and the session it ran in, whether the cap
// succeeds or fails; the run leaves its session's running tasks and counts a turn only when
// it succeeds, and every call observes its dispatch time once.
TEST(InboundTask, ASynchronousAnswerCarriesTheRunsIdsAndBooksItsSession) {
  struct Case {
    const char* name;
    std::optional<capability::ExecuteError> fail;
    std::uint32_t turns_after;
  };
  const Case cases[] = {
      {"succeeds", std::nullopt, 1},
      {"fails", capability::ExecuteError::failed("cap broke"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case installs a registry of its own, so the histogram read at the end holds that case's
    // one call.
    auto registry = std::make_shared<metrics::Registry>();
    auto previous = metrics::install(registry);
    boost::asio::io_context io;
    ServingNode n;
    auto cap = std::make_shared<CountingCap>("count");
    cap->fail = c.fail;
    n.node->caps.register_capability(cap);
    // The audit hook hears of the run once; a success reports the usage its result names.
    std::vector<runtime::CallReport> reports;
    // The hook is set before the request is served, because the report is made in the course of
    // that call.
    n.node->inbound_audit_hook->callback = [&](const runtime::CallReport& r) {
      reports.push_back(r);
    };
    const json input = {{"n", 1}, {"usage", {{"total_tokens", 7}}}};
    auto response =
        run_co(io, runtime::serve_inbound_request(n.node, task("count", input), n.caller));
    // The previous registry is put back before the first assertion: a failing ASSERT leaves the
    // test at once and would otherwise leave this one installed. The local pointer keeps it
    // readable.
    metrics::install(previous);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].ok, !c.fail);
    EXPECT_EQ(reports[0].task_id, "t-1");
    // The input names a usage in both cases, but only a run that succeeds has a result to take it
    // from.
    EXPECT_EQ(reports[0].usage,
              c.fail ? std::nullopt : std::optional<json>(json{{"total_tokens", 7}}));

    const std::string caller = n.caller.to_string();
    // The session is looked up by caller and cap and not taken from the answer, since a failed
    // answer is not checked for one.
    const std::optional<std::string> session = n.node->sessions->find_for_caller(caller, "count");
    ASSERT_TRUE(session);
    if (c.fail) {
      auto* failed = std::get_if<protocol::TaskFailed>(&response);
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->task_id, "t-1");
      EXPECT_EQ(failed->error, c.fail->display());
    } else {
      auto* done = std::get_if<protocol::TaskCompleted>(&response);
      ASSERT_TRUE(done);
      EXPECT_EQ(done->task_id, "t-1");
      EXPECT_EQ(done->session_id, session);
      EXPECT_EQ(done->result, input);
    }
    auto stored = n.node->sessions->get_cloned(*session);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->turn_count, c.turns_after);
    // The task has to leave its session's running list after a failure as much as after a success.
    EXPECT_TRUE(stored->inflight_task_ids.empty());
    EXPECT_EQ(cap->runs->load(), 1);
    const auto timed =
        registry->histogram_value("zelk_dispatch_duration_seconds", {{"cap_id", "count"}});
    ASSERT_TRUE(timed);
    EXPECT_EQ(timed->count, 1u);
  }
}

// One certificate is tried four ways: by the agent it names, by another agent, with a damaged
// signature, and left out.
TEST(CallerCert, OnlyAVerifiedUnrevokedCertificateGivesAFingerprint) {
  test::LogCapture logs;
  auto owner = p2p::Keypair::generate();
  auto caller = p2p::Keypair::generate().peer_id().to_string();
  auto revs = identity::revocation::RevocationStore::in_memory();
  auto cert = identity::owner_cert::OwnershipCert::issue(caller, owner);
  auto ok = dispatch::validate_caller_cert(cert, caller, revs, "t", "c", std::nullopt, false);
  EXPECT_EQ(ok.owner_fingerprint, identity::owner::fingerprint(owner.public_key()));
  // The signature is genuine, but the certificate names a different agent, so it gives no
  // fingerprint. The single log entry belongs to this call: the valid one before it logged
  // nothing.
  auto other = dispatch::validate_caller_cert(cert, "someone", revs, "t", "c", std::nullopt, false);
  EXPECT_FALSE(other.owner_fingerprint);
  EXPECT_EQ(logs.entries().size(), 1u);
  auto bad = cert;
  bad.signature[5] = bad.signature[5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(dispatch::validate_caller_cert(bad, caller, revs, "t", "c", std::nullopt, true)
                   .owner_fingerprint);
  // With no certificate to judge, the session id passed in still comes back in the result.
  EXPECT_EQ(
      dispatch::validate_caller_cert(std::nullopt, caller, revs, "t", "c", "s", true).session_id,
      "s");
}

TEST(ReturnedAttachments, LargeInlineFilesBecomeOneShotReferences) {
  file_token_registry::FileTokenRegistry tokens(std::chrono::seconds(300), 100'000'000);
  // The two files lie on either side of the limit: one byte above it is turned into a reference,
  // and exactly at it stays inline.
  Bytes big(runtime::kInlineAttachmentMax + 1, 7);
  Bytes edge(runtime::kInlineAttachmentMax, 7);
  protocol::AgentResponse resp = protocol::TaskCompleted{
      "t1",
      json::object(),
      "s",
      std::nullopt,
      {protocol::InlineAttachment{"big.bin", "application/octet-stream", base64_encode(big)},
       protocol::InlineAttachment{"edge.bin", "application/octet-stream", base64_encode(edge)},
       protocol::InlineAttachment{"bad", "text/plain", "not base64!"}}};
  // The first pass works on a copy with the feature switched off and must change nothing; the
  // original is kept for the real rewrite.
  auto copy = resp;
  runtime::rewrite_returned_attachments(copy, false, "caller", "me", "cap", tokens);
  EXPECT_EQ(copy, resp);
  runtime::rewrite_returned_attachments(resp, true, "caller", "me", "cap", tokens);
  auto& atts = std::get<protocol::TaskCompleted>(resp).attachments;
  auto* ref = std::get_if<protocol::ReferenceAttachment>(&atts[0]);
  ASSERT_TRUE(ref);
  // The stored bytes are the encrypted form, 16 longer than the file itself, and the reference
  // states that stored size.
  EXPECT_EQ(ref->size, big.size() + 16);
  EXPECT_EQ(ref->peer_id, "me");
  EXPECT_EQ(ref->token.size(), 12u);
  EXPECT_TRUE(std::holds_alternative<protocol::InlineAttachment>(atts[1]));
  // Content that does not decode as base64 is passed on as it came.
  EXPECT_TRUE(std::holds_alternative<protocol::InlineAttachment>(atts[2]));
  // Only the big file was put into the registry.
  EXPECT_EQ(tokens.bytes_in_use(), big.size() + 16);

  // Bound to the caller: another peer is refused and the token stays; one fetch only.
  ServingNode n;
  // The registry is moved into the node, so the replies below serve the file stored above. `ref`
  // still points into `resp`, which stays untouched.
  n.node->file_tokens = std::make_shared<file_token_registry::FileTokenRegistry>(std::move(tokens));
  auto other = runtime::file_reply(*n.node, {ref->file_id, ref->token}, "intruder");
  EXPECT_EQ(std::get<protocol::FileNotFound>(other).reason, "no file");
  auto got = runtime::file_reply(*n.node, {ref->file_id, ref->token}, "caller");
  auto bytes = protocol::fetched_file_bytes(got);
  ASSERT_TRUE(bytes) << bytes.error().message();
  // The bytes served are still encrypted; the key travels in the reference, and decrypting with it
  // gives the original file.
  EXPECT_EQ(ref->encryption->decrypt(*bytes).value(), big);
  // The successful fetch used the token up, so the same request now gets the same answer as the
  // wrong peer did.
  EXPECT_EQ(std::get<protocol::FileNotFound>(
                runtime::file_reply(*n.node, {ref->file_id, ref->token}, "caller"))
                .reason,
            "no file");
  EXPECT_EQ(
      std::get<protocol::FileNotFound>(runtime::file_reply(*n.node, {"abc", ""}, "caller")).reason,
      "file not registered with caller");
}

TEST(Gossip, AnnouncementsFillTheCacheAndBadRevocationsChangeNothing) {
  ServingNode n;
  test::LogCapture logs;
  const std::string reg =
      R"({"type":"register","peerId":"P","multiaddrs":["/ip4/1.2.3.4/tcp/1",3,"/x"],"capabilities":[{"id":"a","shortDescription":"A"}]})";
  // Only the verified sender may speak for a peer id: a third peer can neither register nor
  // withdraw P's caps.
  runtime::handle_gossip(*n.node, runtime::kCapabilityTopic, as_bytes(reg), "src");
  EXPECT_FALSE(n.node->broadcast_cache->get_entry("P"));
  runtime::handle_gossip(*n.node, runtime::kCapabilityTopic, as_bytes(reg), "P");
  {
    auto entry = n.node->broadcast_cache->get_entry("P");
    ASSERT_TRUE(entry);
    // Three addresses were announced. The number is dropped and both strings are kept, without the
    // whole announcement being thrown away.
    EXPECT_EQ(entry->at("a").multiaddrs.size(), 2u);
  }
  EXPECT_EQ(runtime::pex_reply(*n.node, 0).size(), 1u);
  runtime::handle_gossip(*n.node, runtime::kCapabilityTopic,
                         as_bytes(std::string(R"({"type":"unregister","peerId":"P"})")), "src");
  EXPECT_TRUE(n.node->broadcast_cache->get_entry("P"));
  runtime::handle_gossip(*n.node, runtime::kCapabilityTopic,
                         as_bytes(std::string(R"({"type":"unregister","peerId":"P"})")), "P");
  EXPECT_FALSE(n.node->broadcast_cache->get_entry("P"));
  // Text after a complete JSON value makes the payload undecodable. Only the start of the log line
  // is compared, because the parser's own wording follows it.
  runtime::handle_gossip(*n.node, runtime::kCapabilityTopic, as_bytes(std::string("{} x")), "src");
  EXPECT_EQ(logs.entries().back().message.rfind("[agent] broadcast payload decode: ", 0), 0u);
  runtime::handle_gossip(*n.node, runtime::kRevocationTopic, as_bytes(std::string("[1]")), "src");
  EXPECT_EQ(logs.entries().back().message.rfind("[agent] revocation decode: ", 0), 0u);
}

// A cap that runs nothing and lists the peers and owners allowed to reach it.
class RestrictedCap : public capability::Capability {
 public:
  RestrictedCap(std::string id, std::set<std::string> peers, std::set<std::string> owners) {
    d_.id = std::move(id);
    d_.short_description = "restricted";
    r_.allowed_peer_ids = std::move(peers);
    r_.allowed_owners = std::move(owners);
  }
  const protocol::CapabilityDescriptor& descriptor() const override { return d_; }
  // The requirements are the cap's own and apply besides the node's settings; the list reply uses
  // them to decide who sees the cap.
  dispatch::CapRequirements requirements() const override { return r_; }
  boost::asio::awaitable<ExecResult> execute(json) const override {
    co_return ExecuteError::failed("not run");
  }

 private:
  protocol::CapabilityDescriptor d_;
  dispatch::CapRequirements r_;
};

// The node's cap list: a public node lists every cap; an unlisted one without allow-lists
// lists, to a caller with a certificate, the caps whose own peers or owners it matches.
TEST(CapListReply, EachCapsOwnRequirementsDecideUnderACertificateRequiredVisibility) {
  boost::asio::io_context io;
  auto owner = p2p::Keypair::generate();
  const std::string fp = identity::owner::fingerprint(owner.public_key());
  node::NodeSettings s;
  s.visibility = node::NodeVisibility::unlisted;
  ServingNode n(s);
  const std::string caller = n.caller.to_string();
  const std::string other = p2p::Keypair::generate().peer_id().to_string();
  n.node->caps.register_capability(
      std::make_shared<RestrictedCap>("open", std::set<std::string>{}, std::set<std::string>{}));
  n.node->caps.register_capability(std::make_shared<RestrictedCap>(
      "peer-only", std::set<std::string>{caller}, std::set<std::string>{}));
  n.node->caps.register_capability(std::make_shared<RestrictedCap>(
      "owner-only", std::set<std::string>{}, std::set<std::string>{fp}));
  // The helper returns the ids as a set, so the order of the reply does not matter, and checks
  // that the optional fields stay empty in each entry.
  auto listed = [&](protocol::CapListRequest req, const std::string& who) {
    auto reply = run_co(io, runtime::cap_list_reply(n.node, std::move(req), who));
    std::set<std::string> ids;
    for (const auto& e : reply.capabilities) {
      EXPECT_FALSE(e.vector_f32 || e.owner_cert || e.reachability_hint);
      ids.insert(e.id);
    }
    return ids;
  };
  using Ids = std::set<std::string>;
  const auto cert = identity::owner_cert::OwnershipCert::issue(caller, owner);
  // This certificate is valid for the other caller but comes from an owner whom no cap lists.
  const auto stranger_cert =
      identity::owner_cert::OwnershipCert::issue(other, p2p::Keypair::generate());
  // Without a certificate even the cap that has no restrictions is hidden on an unlisted node.
  EXPECT_EQ(listed({}, caller), Ids{});
  // All three show: one is open, one lists this peer, and one lists the owner who signed the
  // certificate.
  EXPECT_EQ(listed({cert}, caller), (Ids{"open", "owner-only", "peer-only"}));
  // Someone else's certificate names another agent: the owner's caps stay hidden.
  EXPECT_EQ(listed({cert}, other), Ids{"open"});
  EXPECT_EQ(listed({stranger_cert}, other), Ids{"open"});
  // The visibility is changed on the running node, and the next reply has to follow it. A public
  // node then lists the restricted caps to everyone, certificate or not.
  n.node->visibility->set(node::NodeVisibility::public_);
  EXPECT_EQ(listed({}, other), (Ids{"open", "owner-only", "peer-only"}));
}

// An unregister reads its list as full entries, in either form: a list with an element that
// is not an entry counts as empty and withdraws every cap of the peer; a valid list withdraws
// just the caps it names.
TEST(Gossip, UnregisterReadsItsListAsEntries) {
  ServingNode n;
  // A peer with no entry in the cache gives an empty list, so a full withdrawal reads as no ids at
  // all.
  auto cap_ids = [&]() {
    std::vector<std::string> ids;
    if (auto e = n.node->broadcast_cache->get_entry("P"))
      for (const auto& [id, cap] : *e) ids.push_back(id);
    return ids;
  };
  // The sender is "P" itself, since an announcement about a peer is accepted only from that peer.
  auto gossip = [&](const std::string& text) {
    runtime::handle_gossip(*n.node, runtime::kCapabilityTopic, as_bytes(text), "P");
  };
  const std::string reg =
      R"({"type":"register","peerId":"P","multiaddrs":["/ip4/1.2.3.4/tcp/1"],"capabilities":[{"id":"a","shortDescription":"A"},{"id":"b","shortDescription":"B"}]})";
  struct Case {
    const char* what;
    std::string capabilities;
    std::vector<std::string> left;
  };
  for (
      const Case& c : {
          // An entry needs more than its id, so this element does not count as one, and the list
          // is treated as empty: both caps go.
          Case{"id-only element", R"([{"id":"a"}])", {}},
          Case{"an element that is not an object", R"([{"id":"a","shortDescription":"A"},7])", {}},
          Case{"object form", R"([{"id":"a","shortDescription":"A"}])", {"b"}},
          Case{
              "array form",
              R"([["a","A","d",["t"],{},{},"tool",null,null,null,null,[],[],[],null,null,null,null,"direct"]])",
              {"b"}},
          Case{"not an array", R"({"id":"a","shortDescription":"A"})", {}},
      }) {
    // Both caps are registered again before each case, so no case depends on what the one before
    // it removed.
    gossip(reg);
    ASSERT_EQ(cap_ids(), (std::vector<std::string>{"a", "b"})) << c.what;
    // The case's text is spliced in as raw JSON, which lets a case hold a value that is not even
    // an array.
    gossip(R"({"type":"unregister","peerId":"P","capabilities":)" + c.capabilities + "}");
    EXPECT_EQ(cap_ids(), c.left) << c.what;
  }
}

TEST(PendingAttachments, SweepRemovesOnlyEntriesOlderThanTheTtl) {
  test::LogCapture logs;
  pending_attachments::PendingAttachments pending(filters::Ttl{10, 0});
  // One reading of the clock dates the entries and drives the sweep. The ages are therefore
  // exactly 11, 10 and 0 seconds against a ttl of 10, and only the first is past it.
  const auto now = std::chrono::steady_clock::now();
  pending.store("old",
                {protocol::InlineAttachment{"a", "t/p", ""}, "p", now - std::chrono::seconds(11)});
  pending.store("edge",
                {protocol::InlineAttachment{"b", "t/p", ""}, "p", now - std::chrono::seconds(10)});
  pending.store("new", {protocol::InlineAttachment{"c", "t/p", ""}, "p", now});
  pending.evict_expired(now);
  EXPECT_EQ(pending.size(), 2u);
  // take also removes what it returns, so the size is checked before it.
  EXPECT_FALSE(pending.take("old"));
  EXPECT_TRUE(pending.take("edge"));
  const auto swept = logs.with_message("evicted expired pending attachments");
  ASSERT_EQ(swept.size(), 1u);
  EXPECT_EQ(swept[0].fields.at("evicted"), "1");
  EXPECT_EQ(swept[0].fields.at("remaining"), "2");
}

// The values are chosen for their odd forms: a leading plus sign, upper and mixed case, stray
// commas and blanks. Blank list items are dropped, so " a , ,b,, " gives just a and b.
TEST(NodeSettings, EnvironmentParsing) {
  test::ScopedEnv rate("ZELK_RATE_LIMIT_PER_SEC", "+7");
  test::ScopedEnv window("ZELK_RATE_LIMIT_WINDOW_MS", "0");
  test::ScopedEnv vis("ZELK_VISIBILITY", "GATED");
  test::ScopedEnv peers("ZELK_ALLOWED_PEER_IDS", " a , ,b,, ");
  test::ScopedEnv owners("ZELK_ALLOWED_OWNERS", " , ");
  test::ScopedEnv l3("ZELK_ALLOW_UNSAFE_L3_FALLBACK", "true");
  test::ScopedEnv rev("ZELK_FEATURE_REVERSE_ATTACHMENTS", "YeS");
  auto s = node::NodeSettings::from_env(std::nullopt);
  EXPECT_EQ(s.rate_limit_per_sec, 7u);
  // A window of zero is raised to one millisecond.
  EXPECT_EQ(s.rate_limit_window_ms, 1u);
  EXPECT_EQ(s.visibility, node::NodeVisibility::gated);
  EXPECT_EQ(s.allow_lists.allowed_peer_ids, (std::set<std::string>{"a", "b"}));
  // A list with nothing but blanks leaves the setting unset and does not make an empty set of
  // owners.
  EXPECT_FALSE(s.allow_lists.allowed_owners);
  // The word "true" does not switch this fallback on.
  EXPECT_FALSE(s.unsafe_l3_fallback);
  EXPECT_TRUE(s.reverse_attachments);
  // A value passed by the caller wins over the environment, which still says yes here.
  EXPECT_FALSE(node::NodeSettings::from_env(false).reverse_attachments);
  // The number is 2 to the 32nd, one more than 32 bits can hold. It has to fall back to 20:
  // wrapped round it would be zero, which turns the limiter off.
  test::ScopedEnv big("ZELK_RATE_LIMIT_PER_SEC", "4294967296");
  EXPECT_EQ(node::NodeSettings::from_env(std::nullopt).rate_limit_per_sec, 20u);
}

}  // namespace
}  // namespace zelk::agent
