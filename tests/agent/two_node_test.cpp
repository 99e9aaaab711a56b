// Two agent nodes on 127.0.0.1 calling each other through the real transport: plain and
// streamed remote calls, asynchronous tasks with status and cancel, the cap list, and a
// returned attachment fetched back by its file token.
#include <signal.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/approval.h"
#include "agent/approval_queue.h"
#include "agent/bridge/bridge_exec.h"
#include "agent/capability.h"
#include "agent/node.h"
#include "agent/p2p_facade.h"
#include "agent/remote_call.h"
#include "agent/runtime/inbound.h"
#include "agent/stats.h"
#include "agent_fixtures.h"
#include "core/crypto.h"
#include "identity/owner.h"
#include "identity/owner_keys.h"
#include "protocol/file_fetch.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::agent {
namespace {

using capability::ExecOutput;
using capability::ExecResult;
using fixtures::run_co;
using nlohmann::json;

// A cancelled wait puts its error in `ec` instead of throwing, so the wait then simply ends early.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer t(ex);
  t.expires_after(d);
  boost::system::error_code ec;
  co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// Base of the test caps: fills the descriptor from the id alone. The description "test cap <id>"
// matters to the find test, which searches for the words "test cap".
class NodeTestCap : public capability::Capability {
 public:
  explicit NodeTestCap(std::string id) {
    d_.id = std::move(id);
    d_.short_description = "test cap " + d_.id;
    d_.input_schema = json::object();
  }
  const protocol::CapabilityDescriptor& descriptor() const override { return d_; }

 protected:
  protocol::CapabilityDescriptor d_;
};

// Streams "a", an empty chunk and "b", then its result.
class ChunksCap : public NodeTestCap {
 public:
  ChunksCap() : NodeTestCap("chunks") {}
  boost::asio::awaitable<ExecResult> execute(json input) const override {
    co_return ExecOutput{"ab", {}, std::nullopt, std::nullopt, json{{"n", 2}}};
  }
  boost::asio::awaitable<std::unique_ptr<capability::ExecStream>> execute_stream(
      json input) const override {
    std::deque<capability::ExecStreamItem> items;
    items.emplace_back(capability::Chunk{"a"});
    // The empty chunk is there to be dropped: the streaming test expects just "a" and "b" to reach
    // the caller.
    items.emplace_back(capability::Chunk{""});
    items.emplace_back(capability::Chunk{"b"});
    items.emplace_back(
        capability::Done{ExecOutput{"ab", {}, std::nullopt, std::nullopt, json{{"n", 2}}}});
    co_return std::make_unique<capability::ListStream>(std::move(items));
  }
};

// Answers after the input's "ms" milliseconds.
class SlowCap : public NodeTestCap {
 public:
  SlowCap() : NodeTestCap("slow") {}
  boost::asio::awaitable<ExecResult> execute(json input) const override {
    // An input without "ms" waits 100 ms. The input comes back as the result, so a polling test
    // can recognise its own task.
    co_await sleep_for(std::chrono::milliseconds(input.value("ms", 100)));
    co_return ExecOutput{"slept", {}, std::nullopt, std::nullopt, input};
  }
};

// Returns one inline file of the input's "size" bytes.
class FileCap : public NodeTestCap {
 public:
  FileCap() : NodeTestCap("file") {}
  boost::asio::awaitable<ExecResult> execute(json input) const override {
    Bytes data(input.value("size", 10), 0);
    // Byte i is i * 31 modulo 256, so a test can work out the byte at a position without keeping a
    // copy of the data.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
    ExecOutput out{"file", {}, std::nullopt, std::nullopt, json::object()};
    // The digest is taken over the raw bytes, not over their base64 text.
    out.attachments.push_back(protocol::InlineAttachment{
        "out.bin", "application/octet-stream", base64_encode(data), crypto::sha256_hex(data)});
    co_return out;
  }
};

// Starts a child process for its task (as a bridged tool would) and waits 30 s before it
// answers.
class ChildCap : public NodeTestCap {
 public:
  ChildCap() : NodeTestCap("child") {}
  boost::asio::awaitable<ExecResult> execute(json input) const override {
    // Far longer than the 10 s the tests wait for anything, so such a task ends by cancel or
    // shutdown and not by answering.
    co_await sleep_for(std::chrono::seconds(30));
    co_return ExecOutput{"done"};
  }
  // Spawns the child and files it under the task id before the answer begins, so that a cancel
  // arriving during the wait finds a process to end.
  boost::asio::awaitable<std::unique_ptr<capability::ExecStream>> execute_stream_with_context(
      capability::ExecContext ctx, json input) const override {
    using namespace bridge::bridge_exec;
    auto child = Child::spawn({"sleep", "30"}, true);
    EXPECT_TRUE(child);
    auto slot = std::make_shared<ChildSlotState>();
    // Read before the child is moved into the slot, because the local handle is empty after that.
    const auto pid = (*child)->pid();
    pids->push_back(pid);
    slot->child = std::move(*child);
    // The slot already owns the child at this point, so an entry that can be found is an entry
    // with a process behind it.
    register_inflight(InflightEntry{ctx.bridge.task_id(), "child", static_cast<int>(pid),
                                    std::chrono::steady_clock::now(), slot, pid});
    auto starting = execute_stream(std::move(input));
    co_return co_await std::move(starting);
  }
  // Shared through a pointer because the run methods are const: they may not change a member
  // vector, but they may append to the one it points to. The fixture holds the cap as well, so the
  // pids stay readable after the serving node is gone.
  std::shared_ptr<std::vector<std::uint32_t>> pids = std::make_shared<std::vector<std::uint32_t>>();
};

// Notes the ids and flags of the context each run is given; with `keep`, also keeps the
// context itself past the run (as a cap handing it to work that outlives the call would).
class ContextCap : public NodeTestCap {
 public:
  struct Seen {
    std::string caller;
    std::string task_id;
    std::optional<std::string> session_id;
    bool is_self_call = true;
    std::vector<std::string> exclude;
  };
  ContextCap(std::string id, bool keep) : NodeTestCap(std::move(id)), keep_(keep) {}
  boost::asio::awaitable<ExecResult> execute(json input) const override {
    co_return ExecOutput{"seen", {}, std::nullopt, std::nullopt, input};
  }
  // Not a coroutine itself: the notes are taken as soon as it is called, and the awaitable of
  // execute is handed on. The input moves into that coroutine by value, so nothing there refers to
  // this call's parameters.
  boost::asio::awaitable<ExecResult> execute_with_context(capability::ExecContext ctx,
                                                          json input) const override {
    const auto& b = ctx.bridge;
    seen->push_back(
        Seen{b.caller_peer_id(), b.task_id(), b.session_id(), b.is_self_call, b.exclude_peer_ids});
    // `b` refers into `ctx`, so its ids have to be copied into `seen` before the context is moved
    // away here.
    if (keep_) kept->push_back(std::move(ctx));
    return execute(std::move(input));
  }
  std::shared_ptr<std::vector<Seen>> seen = std::make_shared<std::vector<Seen>>();
  std::shared_ptr<std::vector<capability::ExecContext>> kept =
      std::make_shared<std::vector<capability::ExecContext>>();

 private:
  bool keep_;
};

// Runs two nodes on one io_context in one process: b serves the test caps and a calls it. Their
// work advances only while a test runs that io_context, which is why waits in the tests go through
// run_co or run_one_for instead of a blocking sleep.
class TwoNodes : public ::testing::Test {
 protected:
  // The nodes start here and not in a constructor, so the environment that a derived fixture sets
  // in its members is in place before they read it. b starts first because a needs its address as
  // a bootstrap peer.
  void SetUp() override {
    b_.emplace(start_node({}, true));
    auto& bs = *b_->state();
    bs.caps.register_capability(std::make_shared<capability::EchoCapability>());
    bs.caps.register_capability(std::make_shared<ChunksCap>());
    bs.caps.register_capability(std::make_shared<SlowCap>());
    bs.caps.register_capability(std::make_shared<FileCap>());
    bs.caps.register_capability(child_cap);
    auto addrs = run_co(io, bs.transport->get_listen_addrs());
    ASSERT_TRUE(addrs && !addrs->empty());
    // b listens on port 0, so the system picks the port and the real address has to be asked for.
    // The peer id is added so that the address says who should answer there.
    auto b_addr = p2p::Multiaddr::parse((*addrs)[0].to_string() + "/p2p/" + bs.local_peer_text);
    ASSERT_TRUE(b_addr);
    a_.emplace(start_node({*b_addr}, std::nullopt));
    a_->state()->caps.register_capability(std::make_shared<capability::EchoCapability>());
  }
  // A test may already have shut b down and reset it, hence the check.
  void TearDown() override {
    if (a_) run_co(io, node::AgentNode::shutdown(std::move(*a_)));
    if (b_) run_co(io, node::AgentNode::shutdown(std::move(*b_)));
    b_.reset();
    // A stopped io_context returns from run_for at once, so it is restarted first; the 100 ms then
    // let handlers left over from the shutdown finish.
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
  }

  node::AgentNode start_node(std::vector<p2p::Multiaddr> bootstrap, std::optional<bool> reverse) {
    transport::node::NodeConfig cfg;
    cfg.listen_addrs = {p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()};
    cfg.bootstrap_peers = std::move(bootstrap);
    cfg.enable_relay_client = false;
    auto started =
        run_co(io, node::AgentNode::start(io.get_executor(), cfg, std::nullopt, reverse));
    // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
    // function that returns a node.
    EXPECT_TRUE(started) << started.error().message();
    return std::move(*started);
  }

  const std::shared_ptr<node::NodeState>& a() { return a_->state(); }
  // Usable only while b_ holds a running node, so a test that stops b must not call this
  // afterwards.
  const std::shared_ptr<node::NodeState>& b() { return b_->state(); }

  // Sends the request exactly as built and returns the peer's raw answer. Nothing is filled in on
  // the way, unlike call_remote, which the owner tests rely on. A failure of the transport itself
  // throws from value(), so callers see just answers the peer gave.
  protocol::AgentResponse ask(protocol::AgentRequest req) {
    return run_co(io, a()->transport->send_agent_request(b()->local_peer_id, std::move(req)))
        .value();
  }

  // The order of these members matters. The directory comes before the variable that points to it,
  // and the variables come before the nodes. Destruction runs in reverse, so the nodes go before
  // the io_context they run on.
  test::TempDir home_dir;
  test::ScopedEnv home{"HOME", home_dir.path().string()};
  test::ScopedEnv no_server{"ZELK_SERVER_URL", std::nullopt};
  test::ScopedEnv no_embed{"ZELK_EMBED_URL", "http://127.0.0.1:9"};
  boost::asio::io_context io;
  std::shared_ptr<ChildCap> child_cap = std::make_shared<ChildCap>();
  std::optional<node::AgentNode> b_;
  std::optional<node::AgentNode> a_;
};

TEST_F(TwoNodes, RemoteEchoCall) {
  auto out = run_co(io, remote_call::call_remote(a(), b()->local_peer_id, "echo",
                                                 json{{"text", "hello"}}, std::nullopt));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->summary, "hello");
  EXPECT_EQ(out->result, (json{{"text", "hello"}}));
  // Counted on the serving side, which shows that the call really ran on b and was not answered by
  // a's own echo.
  EXPECT_EQ(b()->cap_stats->snapshot()["echo"].success, 1u);

  auto missing = run_co(
      io, remote_call::call_remote(a(), b()->local_peer_id, "nope", json::object(), std::nullopt));
  ASSERT_FALSE(missing);
  // The peer's text reaches the caller behind the prefix "task failed: ", the same form in which
  // later tests see refusals.
  EXPECT_EQ(missing.error().message(), "task failed: capability not found: nope");
}

// The cap's context and the answer carry the caller, the task id and the session id of the
// served call, for a call that opens a session and one that goes on in it, whether the cap
// lets its context go or keeps it past the answer.
TEST_F(TwoNodes, ServedCallsContextAndAnswerCarryTheCallsIds) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "context kept" : "context let go");
    // Each round has its own cap id, so the second registration cannot be confused with the first.
    const std::string id = keep ? "context-kept" : "context-let-go";
    auto cap = std::make_shared<ContextCap>(id, keep);
    b()->caps.register_capability(cap);
    // Builds the request by hand because the test has to choose the task id and the session id
    // itself and see both in the answer.
    auto call = [&](std::string task_id, std::optional<std::string> session_id) {
      protocol::TaskRequest req;
      req.task_id = std::move(task_id);
      req.capability = id;
      req.input = json{{"n", 1}};
      req.session_id = std::move(session_id);
      req.exclude_peer_ids = {"peer-x", "peer-y"};
      auto resp = ask(req);
      EXPECT_TRUE(std::holds_alternative<protocol::TaskCompleted>(resp));
      return std::get<protocol::TaskCompleted>(resp);
    };
    const protocol::TaskCompleted first = call("task-" + id + "-1", std::nullopt);
    ASSERT_TRUE(first.session_id);
    // Passing back the session id from the first answer is what makes this call go on in that
    // session instead of opening another.
    const protocol::TaskCompleted second = call("task-" + id + "-2", first.session_id);
    EXPECT_EQ(first.task_id, "task-" + id + "-1");
    EXPECT_EQ(second.task_id, "task-" + id + "-2");
    EXPECT_EQ(second.session_id, first.session_id);

    ASSERT_EQ(cap->seen->size(), 2u);
    const std::vector<std::string> exclude{"peer-x", "peer-y"};
    for (std::size_t i = 0; i < 2; ++i) {
      const ContextCap::Seen& s = (*cap->seen)[i];
      // The request above names no caller, so the serving node has to supply this id itself.
      EXPECT_EQ(s.caller, a()->local_peer_text);
      EXPECT_EQ(s.task_id, (i == 0 ? first : second).task_id);
      EXPECT_EQ(s.session_id, first.session_id);
      EXPECT_FALSE(s.is_self_call);
      EXPECT_EQ(s.exclude, exclude);
    }
    // A kept context still holds the ids after the answers took theirs.
    ASSERT_EQ(cap->kept->size(), keep ? 2u : 0u);
    for (std::size_t i = 0; i < cap->kept->size(); ++i) {
      const auto& b = (*cap->kept)[i].bridge;
      EXPECT_EQ(b.caller_peer_id(), a()->local_peer_text);
      EXPECT_EQ(b.task_id(), (i == 0 ? first : second).task_id);
      EXPECT_EQ(b.session_id(), first.session_id);
    }
  }
}

TEST_F(TwoNodes, StreamedCallRelaysChunksThenTheAnswer) {
  // The lambda captures by reference and is called on the spot. Its closure lives until the end of
  // this whole statement, and run_co finishes the coroutine within it, so the captures stay valid
  // throughout.
  auto items = run_co(io, [&]() -> boost::asio::awaitable<std::vector<std::string>> {
    auto calling = remote_call::call_streaming(a(), b()->local_peer_id, "chunks", json::object(),
                                               std::nullopt);
    auto stream = co_await std::move(calling);
    std::vector<std::string> seen;
    // An empty item marks the end of the stream, after the final answer or error has been given.
    while (auto item = co_await stream->next()) {
      if (auto* c = std::get_if<capability::Chunk>(&*item))
        seen.push_back("chunk:" + c->text);
      else if (auto* d = std::get_if<capability::Done>(&*item))
        seen.push_back("done:" + d->output.summary);
      else
        seen.push_back("error:" + std::get<capability::Failed>(*item).error.display());
    }
    co_return seen;
  }());
  EXPECT_EQ(items, (std::vector<std::string>{"chunk:a", "chunk:b", "done:ab"}));
}

TEST_F(TwoNodes, AsyncTaskIsPolledUntilCompleted) {
  protocol::TaskRequest req;
  req.task_id = "caller-side";
  req.capability = "slow";
  req.input = json{{"ms", 200}};
  req.async = true;
  auto accepted = ask(req);
  ASSERT_TRUE(std::holds_alternative<protocol::TaskAccepted>(accepted));
  // Status requests use the id from the acceptance and not the "caller-side" one sent with the
  // request.
  const std::string id = std::get<protocol::TaskAccepted>(accepted).task_id;
  json status;
  // Bounds the wait at 100 polls with 50 ms between them, about 5 s, for a task that needs 200 ms.
  for (int i = 0; i < 100; ++i) {
    auto resp = ask(protocol::TaskStatusRequest{id});
    status = std::get<protocol::TaskSnapshotResp>(resp).snapshot;
    if (status["status"]["state"] != "running") break;
    run_co(io, sleep_for(std::chrono::milliseconds(50)));
  }
  EXPECT_EQ(status["status"]["state"], "completed");
  EXPECT_EQ(status["status"]["result"], (json{{"ms", 200}}));
  EXPECT_EQ(status["phase"], "completed");
  // The peer named in the snapshot is the one that asked for the task, not the one that runs it.
  EXPECT_EQ(status["peerId"], a()->local_peer_text);
}

TEST_F(TwoNodes, AsyncTaskIsCancelled) {
  protocol::TaskRequest req;
  req.task_id = "x";
  req.capability = "slow";
  // Long enough that the task is still waiting when the cancel arrives.
  req.input = json{{"ms", 3000}};
  req.async = true;
  const std::string id = std::get<protocol::TaskAccepted>(ask(req)).task_id;
  auto cancelled = ask(protocol::TaskCancelRequest{id});
  EXPECT_TRUE(std::get<protocol::TaskCancelledResp>(cancelled).ok);
  auto again = ask(protocol::TaskCancelRequest{id});
  // The task has ended by now, so a second cancel reports false. Its record stays, and the status
  // below still says cancelled instead of not found.
  EXPECT_FALSE(std::get<protocol::TaskCancelledResp>(again).ok);
  auto snap = std::get<protocol::TaskSnapshotResp>(ask(protocol::TaskStatusRequest{id})).snapshot;
  EXPECT_EQ(snap["status"]["state"], "cancelled");
  EXPECT_TRUE(
      std::holds_alternative<protocol::TaskNotFound>(ask(protocol::TaskStatusRequest{"nope"})));
}

TEST_F(TwoNodes, CapListOfThePeer) {
  auto reply = run_co(io, a()->transport->send_cap_list_request(b()->local_peer_id, {})).value();
  std::set<std::string> ids;
  for (const auto& c : reply.capabilities) {
    ids.insert(c.id);
    EXPECT_FALSE(c.vector_f32);
    EXPECT_FALSE(c.owner_cert);
  }
  // These are the five caps registered on b in SetUp; a set is used because the order of the reply
  // does not matter here.
  EXPECT_EQ(ids, (std::set<std::string>{"echo", "chunks", "slow", "file", "child"}));
  ASSERT_FALSE(reply.multiaddrs.empty());
  // The address already carries the peer id, so a receiver can dial it as it stands.
  EXPECT_NE(reply.multiaddrs[0].find("/p2p/" + b()->local_peer_text), std::string::npos);
}

TEST_F(TwoNodes, ReturnedAttachmentIsFetchedByItsTokenAndMatchesItsDigest) {
  // One byte over 5 MiB, so the length is not a whole number of MiB and a lost last piece would
  // show in the size.
  const std::size_t size = 5 * 1024 * 1024 + 1;
  auto out = run_co(io, remote_call::call_remote(a(), b()->local_peer_id, "file",
                                                 json{{"size", size}}, std::nullopt));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->attachments.size(), 1u);
  // The cap returned the file inline, yet the caller receives a reference: the bytes stay on b
  // until they are asked for with the id and the token.
  auto* ref = std::get_if<protocol::ReferenceAttachment>(&out->attachments[0]);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->peer_id, b()->local_peer_text);
  auto fetched =
      run_co(io, a()->transport->send_file_request(b()->local_peer_id,
                                                   protocol::FileRequest{ref->file_id, ref->token}))
          .value();
  auto sealed = protocol::fetched_file_bytes(fetched);
  ASSERT_TRUE(sealed) << sealed.error().message();
  // The file id is the digest of the encrypted bytes, so what was fetched can be checked before it
  // is decrypted.
  EXPECT_EQ(crypto::sha256_hex(*sealed), ref->file_id);
  // The means to decrypt come with the reference in the answer, while the fetch itself delivers
  // the sealed bytes.
  auto plain = ref->encryption->decrypt(*sealed);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), size);
  // 1000 * 31 is 31000, which leaves 24 in a byte.
  EXPECT_EQ((*plain)[1000], static_cast<std::uint8_t>(1000 * 31));
  // One fetch per token.
  auto second = run_co(io, a()->transport->send_file_request(
                               b()->local_peer_id, protocol::FileRequest{ref->file_id, ref->token}))
                    .value();
  EXPECT_EQ(std::get<protocol::FileNotFound>(second).reason, "no file");
}

// The child process of a task is killed and reaped when the task is cancelled, and when the
// serving node shuts down while the task still runs.
TEST_F(TwoNodes, ChildrenOfCancelledTasksAndOfAStoppedNodeAreKilledAndReaped) {
  using bridge::bridge_exec::inflight_count;
  // Shortens the time a child is given to end, so the test need not wait long. The setting belongs
  // to the whole process, which is why the last line of the test sets it to 30 s for whatever runs
  // next.
  bridge::bridge_exec::set_grace_window_for_tests(std::chrono::seconds(2));
  auto start_child_task = [&] {
    protocol::TaskRequest req;
    req.task_id = "x";
    req.capability = "child";
    req.input = json::object();
    req.async = true;
    const std::string id = std::get<protocol::TaskAccepted>(ask(req)).task_id;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The acceptance can arrive before the cap has spawned its child, so this waits until the
    // child is registered; a cancel sent earlier would have no process to end.
    while (run_co(io, inflight_count()) == 0 && std::chrono::steady_clock::now() < deadline)
      run_co(io, sleep_for(std::chrono::milliseconds(20)));
    EXPECT_EQ(run_co(io, inflight_count()), 1u);
    return id;
  };
  auto gone = [&](std::uint32_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Signal 0 delivers nothing and just reports whether the pid exists. A killed child that was
    // not yet reaped still exists, so this loop ends early only once it has been reaped too.
    while (::kill(static_cast<pid_t>(pid), 0) == 0 && std::chrono::steady_clock::now() < deadline)
      run_co(io, sleep_for(std::chrono::milliseconds(20)));
    return ::kill(static_cast<pid_t>(pid), 0) != 0;
  };

  const std::string id = start_child_task();
  EXPECT_TRUE(std::get<protocol::TaskCancelledResp>(ask(protocol::TaskCancelRequest{id})).ok);
  // The entry is already gone when the cancel is answered; the process itself is given up to 10 s
  // below.
  EXPECT_EQ(run_co(io, inflight_count()), 0u);
  ASSERT_EQ(child_cap->pids->size(), 1u);
  EXPECT_TRUE(gone(child_cap->pids->at(0)));

  start_child_task();
  run_co(io, node::AgentNode::shutdown(std::move(*b_)));
  // Leaves b_ empty so that TearDown does not shut the same node down again.
  b_.reset();
  EXPECT_EQ(run_co(io, inflight_count()), 0u);
  ASSERT_EQ(child_cap->pids->size(), 2u);
  EXPECT_TRUE(gone(child_cap->pids->at(1)));
  bridge::bridge_exec::set_grace_window_for_tests(std::chrono::seconds(30));
}

// Without the embedding service, find scores by text: the node's own caps (never "echo") and
// the caps other peers announced.
TEST_F(TwoNodes, FindFallsBackToTextScores) {
  a()->caps.register_capability(std::make_shared<SlowCap>());
  const std::string announced =
      R"({"type":"register","peerId":"Q","multiaddrs":["/ip4/1.2.3.4/tcp/1/p2p/Q"],)"
      R"("capabilities":[{"id":"translate","shortDescription":"translate text"}]})";
  // Hands the announcement straight to a's handler as if peer Q had sent it, so no third node is
  // needed.
  runtime::handle_gossip(*a(), runtime::kCapabilityTopic, as_bytes(announced), "Q");
  auto hits = run_co(io, a_->find("test cap", 5));
  // a also holds echo, which is left out. "translate" shares no word with the query and is still
  // listed, behind the better match.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].capability.id, "slow");
  EXPECT_FLOAT_EQ(hits[0].similarity, 0.9f);
  EXPECT_EQ(hits[0].peer_id, a()->local_peer_text);
  EXPECT_EQ(hits[0].capability.reachability_hint, protocol::Reachability::direct);
  EXPECT_EQ(hits[1].capability.id, "translate");
  EXPECT_EQ(hits[1].peer_id, "Q");
  // A limit of 0 still gives one hit, although two caps could be listed.
  EXPECT_EQ(run_co(io, a_->find("translate", 0)).size(), 1u);
  // Loopback addresses only: nothing is announced, and that is no failure.
  EXPECT_TRUE(run_co(io, a_->announce_capabilities()));
}

TEST_F(TwoNodes, RelayDialsGoThroughBootstrapPeersThatNameThemselves) {
  // a was started with b's full address, peer id included, so there is one relay to go through. b
  // was started without bootstrap peers and has none to try.
  EXPECT_EQ(run_co(io, p2p_facade::dial_via_relay(*a(), b()->local_peer_id)), 1u);
  EXPECT_EQ(run_co(io, p2p_facade::dial_via_relay(*b(), a()->local_peer_id)), 0u);
  auto addrs = run_co(io, p2p_facade::listen_addrs(*a()));
  ASSERT_TRUE(addrs);
  EXPECT_FALSE(addrs->empty());
}

}  // namespace
}  // namespace zelk::agent

namespace zelk::agent {
namespace {

// A serving node with a rate limit of 2 requests a second: the third is refused over the
// wire with the limiter's text, and the drop is counted.
class LimitedNodes : public TwoNodes {
 protected:
  // Members of this class are built before SetUp runs, so both nodes start with this limit.
  test::ScopedEnv limit{"ZELK_RATE_LIMIT_PER_SEC", "2"};
  // With a window of a minute the allowance is 2 requests in 60 s, and the three calls fall into
  // one window even on a slow machine.
  test::ScopedEnv window{"ZELK_RATE_LIMIT_WINDOW_MS", "60000"};
};

TEST_F(LimitedNodes, TheThirdRequestInTheWindowIsRefused) {
  std::vector<std::string> outcomes;
  for (int i = 0; i < 3; ++i) {
    auto out = run_co(io, remote_call::call_remote(a(), b()->local_peer_id, "echo",
                                                   json{{"text", "x"}}, std::nullopt));
    // Collects the outcomes and compares them together, so a failure shows which of the three
    // calls was refused.
    outcomes.push_back(out ? "ok" : out.error().message());
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{
                          "ok", "ok", "task failed: rate limit exceeded (2 msg/60000ms)"}));
}

}  // namespace
}  // namespace zelk::agent

namespace zelk::agent {
namespace {

// Both nodes belong to one owner (its key in the state directory); the serving node is gated
// and admits only that owner's agents.
class OwnedNodes : public TwoNodes {
 protected:
  // Runs after the base class has pointed HOME at the temporary directory and before SetUp starts
  // the nodes, so both nodes find the key file there. The fingerprint serves as owner id, as
  // active key id and as the one admitted owner.
  OwnedNodes() {
    const auto fp = identity::owner::fingerprint(owner_key.public_key());
    identity::owner_keys::OwnerKeyFile file;
    file.owner_id = fp;
    file.active = {fp, identity::owner_keys::key_text(owner_key), "2026-01-01T00:00:00+00:00"};
    EXPECT_TRUE(file.save(home_dir.path() / ".zelk" / "owner.json"));
    allowed.emplace("ZELK_ALLOWED_OWNERS", fp);
  }
  p2p::Keypair owner_key = p2p::Keypair::generate();
  // Both nodes share the process environment, so both start gated; the tests put their requests to
  // b.
  test::ScopedEnv gated{"ZELK_VISIBILITY", "gated"};
  // Optional because its value is the fingerprint, known only once the key above has been
  // generated.
  std::optional<test::ScopedEnv> allowed;
};

TEST_F(OwnedNodes, OnlyCallersWithAVerifiedOwnerCertificateAreAdmitted) {
  ASSERT_TRUE(a()->owner_cert);
  EXPECT_TRUE(a()->owner_cert->verify_signature());
  // The test passes no certificate here, and the call is still admitted, so call_remote attaches
  // a's own.
  auto out = run_co(io, remote_call::call_remote(a(), b()->local_peer_id, "echo",
                                                 json{{"text", "mine"}}, std::nullopt));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->summary, "mine");

  protocol::TaskRequest req;
  req.task_id = "t";
  req.capability = "echo";
  req.input = json::object();
  // The same kind of call sent raw carries no certificate and is refused, although it comes from
  // the same peer over the same transport.
  auto refused = ask(req);
  EXPECT_EQ(std::get<protocol::TaskFailed>(refused).error,
            "unauthorized: caller not in ACL whitelist");
  req.caller_cert = a()->owner_cert;
  auto& sig = req.caller_cert->signature;
  // Picks a character sure to differ from the present one: 'A' becomes 'B', anything else becomes
  // 'A'. The certificate still names the admitted owner, so just the signature check can refuse
  // it.
  sig[4] = sig[4] == 'A' ? 'B' : 'A';
  EXPECT_EQ(std::get<protocol::TaskFailed>(ask(req)).error,
            "unauthorized: caller not in ACL whitelist");

  auto no_cert = run_co(io, a()->transport->send_cap_list_request(b()->local_peer_id, {})).value();
  // A caller that is not admitted gets an ordinary reply with empty lists, not an error.
  EXPECT_TRUE(no_cert.capabilities.empty());
  EXPECT_TRUE(no_cert.multiaddrs.empty());
  auto with_cert = run_co(io, a()->transport->send_cap_list_request(
                                  b()->local_peer_id, protocol::CapListRequest{a()->owner_cert}))
                       .value();
  EXPECT_EQ(with_cert.capabilities.size(), 5u);
  EXPECT_FALSE(with_cert.multiaddrs.empty());
}

}  // namespace
}  // namespace zelk::agent

namespace zelk::agent {
namespace {

// A call to a cap that needs the owner's approval waits on the serving node until the owner
// decides it through the approval queue's row.
TEST_F(TwoNodes, ApprovalGateHoldsTheCallUntilTheOwnerDecides) {
  // The process-wide slots are set once; a test that runs after another one in the same
  // process finds them set already.
  approval::set_global_approval_queue(std::make_shared<approval_queue::GuardedApprovalQueue>());
  approval::set_global_shared_map(std::make_shared<approval::LinkMap>());
  // Read back instead of keeping the objects made above, since those of an earlier test may be the
  // ones in place.
  auto queue = approval::global_approval_queue();
  auto links = approval::global_shared_map();
  // Rows left by an earlier test would otherwise be taken for the call this test is waiting on.
  links->remove_if([](const auto&, const auto&) { return true; });
  b()->approval_map->insert("echo", true);

  // Plays the owner: waits for the held call's row to appear, follows it to the waiter on b and
  // answers with the decision. It runs the io_context itself, because the call cannot reach the
  // gate otherwise.
  auto decide_next = [&](approval_queue::ApprovalDecision decision) {
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (links->size() == 0 && std::chrono::steady_clock::now() < deadline)
      io.run_one_for(std::chrono::milliseconds(10));
    std::string row;
    links->for_each([&](const std::string& k, const std::string&) { row = k; });
    // The link leads from the queue's row to the gate id under which b keeps the waiting call.
    // Removing it leaves the map empty, so the next round waits for its own row and not for this
    // one.
    auto gate_id = links->remove(row);
    ASSERT_TRUE(gate_id);
    auto held = b()->approval_waiters->pending->get_cloned(gate_id->second);
    ASSERT_TRUE(held);
    (*(*held)->take_reply())(decision);
  };
  for (auto decision :
       {approval_queue::ApprovalDecision::deny, approval_queue::ApprovalDecision::allow}) {
    // The spawned coroutine writes here through a pointer, so this has to outlive the call; the
    // loop below waits until it is filled.
    std::optional<Result<capability::ExecOutput>> result;
    auto call = remote_call::call_remote(a(), b()->local_peer_id, "echo", json{{"text", "ok?"}},
                                         std::nullopt);
    // Started in the background because run_co would block until an answer that depends on the
    // decision made below. The awaitable and the pointer are parameters and not captures: they are
    // stored in the coroutine, while the lambda object is gone before the coroutine ends.
    boost::asio::co_spawn(
        io,
        [](boost::asio::awaitable<Result<capability::ExecOutput>> c,
           std::optional<Result<capability::ExecOutput>>* into) -> boost::asio::awaitable<void> {
          into->emplace(co_await std::move(c));
        }(std::move(call), &result),
        boost::asio::detached);
    decide_next(decision);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!result && std::chrono::steady_clock::now() < deadline)
      io.run_one_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(result);
    // The denial comes first, so the second round also shows that one refusal does not carry over
    // to later calls for the same cap.
    if (decision == approval_queue::ApprovalDecision::deny) {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().message(), "task failed: denied by operator");
    } else {
      ASSERT_TRUE(*result) << result->error().message();
      EXPECT_EQ((*result)->summary, "ok?");
    }
  }
  // Held while the queue is read, as the queue is shared by the whole process.
  std::lock_guard lock(queue->mutex);
  const auto rows = approval_queue::pending_views(queue->queue, now_utc());
  EXPECT_EQ(
      std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.cap_id == "echo"; }), 2);
}

}  // namespace
}  // namespace zelk::agent
