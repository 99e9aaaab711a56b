// Three transport nodes on 127.0.0.1: requests on the four request-response protocols
// answered through node events and response commands, their failures and time-outs, and the
// pipe table that follows them.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "codec/codec.h"
#include "node_support.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "transport/protocol_impl.h"

namespace zelk::transport::nodes {
namespace {

namespace ev = node::node_event;

protocol::AgentRequest task_request(std::string id) {
  protocol::TaskRequest t;
  t.task_id = std::move(id);
  t.capability = "echo";
  t.input = nlohmann::json{{"text", "hi"}};
  return protocol::AgentRequest(std::move(t));
}

// Answers every request that reaches `node` until its events end: agent requests with a
// task-completed echoing the task id, files with "found", pex with one peer, cap lists with
// one address.
asio::awaitable<void> respond_all(NodeHandle& node, node::EventReceiver events) {
  for (;;) {
    auto e = co_await events.recv();
    if (!e) co_return;
    if (auto* a = std::get_if<ev::InboundAgentRequest>(&*e)) {
      auto* t = std::get_if<protocol::TaskRequest>(&a->request);
      protocol::TaskCompleted done;
      done.task_id = t ? t->task_id : "?";
      done.result = nlohmann::json{{"from", node.local_peer_id().to_string()}};
      done.summary = "ok";
      protocol::AgentResponse answer = done;
      (void)node.send_agent_response(a->request_id, answer);
    } else if (auto* f = std::get_if<ev::InboundFileRequest>(&*e)) {
      protocol::FileFound found{f->request.file_id, "aGk=", 2, "x"};
      protocol::FileResponse answer = found;
      auto op = node.send_file_response(f->request_id, answer);
      (void)co_await std::move(op);
    } else if (auto* p = std::get_if<ev::InboundPexRequest>(&*e)) {
      std::vector<protocol::PexPeer> peers{
          {"peer-" + std::to_string(p->request.max), {"/ip4/1.2.3.4/tcp/1"}}};
      auto op = node.send_pex_response(p->request_id, peers);
      (void)co_await std::move(op);
    } else if (auto* c = std::get_if<ev::InboundCapListRequest>(&*e)) {
      protocol::CapListReply reply;
      reply.multiaddrs = {c->request.caller_cert ? "with-cert" : "no-cert"};
      auto op = node.send_cap_list_response(c->request_id, reply);
      (void)co_await std::move(op);
    }
  }
}

TEST(TransportRequests, AnsweredEndToEndBetweenThreeNodes) {
  zelk::test::LogCapture logs;
  with_nodes(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        NodeHandle a = co_await start_node();
        NodeHandle b = co_await start_node();
        NodeHandle c = co_await start_node();
        auto b_events = b.take_events();
        asio::co_spawn(io, respond_all(b, std::move(b_events)), asio::detached);
        auto b_addr = co_await dial_addr(b);
        CO_ASSERT_OK(co_await a.dial(b_addr));
        CO_ASSERT_OK(co_await c.dial(b_addr));
        auto connected = co_await next_event<ev::PeerConnected>(a.events(), 5s);
        CO_ASSERT_TRUE(connected && connected->peer == b.local_peer_id());

        for (NodeHandle* asker : {&a, &c}) {
          auto t1 = task_request("t-1");
          auto op = asker->send_agent_request(b.local_peer_id(), t1);
          auto resp = co_await std::move(op);
          CO_ASSERT_OK(resp);
          auto* done = std::get_if<protocol::TaskCompleted>(&*resp);
          CO_ASSERT_TRUE(done != nullptr);
          EXPECT_EQ(done->task_id, "t-1");
          EXPECT_EQ(done->result["from"], b.local_peer_id().to_string());

          protocol::FileRequest file_req{"f1", "tok"};
          auto fop = asker->send_file_request(b.local_peer_id(), file_req);
          auto file = co_await std::move(fop);
          CO_ASSERT_OK(file);
          auto* found = std::get_if<protocol::FileFound>(&*file);
          CO_ASSERT_TRUE(found != nullptr);
          EXPECT_EQ(found->file_id, "f1");

          auto pop = asker->send_pex_request(b.local_peer_id(), protocol::PexRequest{7});
          auto pex = co_await std::move(pop);
          CO_ASSERT_OK(pex);
          CO_ASSERT_EQ(pex->size(), 1u);
          EXPECT_EQ((*pex)[0].peer_id, "peer-7");

          // Through the PeerTransport view, without a caller certificate.
          auto shared = std::shared_ptr<const NodeHandle>(asker, [](const NodeHandle*) {});
          auto view = protocol_impl::peer_transport(shared);
          protocol::CapListRequest cap_req;
          auto cop = view->request_cap_list(b.local_peer_id(), cap_req);
          auto caps = co_await std::move(cop);
          CO_ASSERT_OK(caps);
          EXPECT_EQ(caps->multiaddrs, std::vector<std::string>{"no-cert"});
        }

        // A's pipe to B: connected, then the agent request and its answer.
        auto pipes = a.pipes()->snapshot();
        CO_ASSERT_EQ(pipes.size(), 1u);
        EXPECT_EQ(pipes[0].peer_id, b.local_peer_id().to_string());
        EXPECT_EQ(pipes[0].request_id, "OutboundRequestId(1)");
        EXPECT_EQ(pipes[0].phase, pipe_phase::PipePhase::response_streaming);
        EXPECT_EQ(pipes[0].bytes_in, 256u);

        // An answer for a request that is not waiting is dropped; only the agent protocol says so.
        protocol::AgentResponse late_answer = protocol::TaskCompleted{};
        protocol::FileResponse late_file = protocol::FileNotFound{"x"};
        auto late = b.send_agent_response(424242, late_answer);
        CO_ASSERT_OK(late);
        CO_ASSERT_OK(co_await b.send_file_response(424242, late_file));
        // B's task takes commands in order: once this one is answered, both answers are handled.
        auto barrier = b.get_connected_peers();
        CO_ASSERT_OK(co_await std::move(barrier));
        EXPECT_EQ(logs.with_message(
                          "[transport] no pending inbound for request_id InboundRequestId(424242)")
                      .size(),
                  1u);

        co_await NodeHandle::shutdown(std::move(a));
        co_await NodeHandle::shutdown(std::move(b));
        co_await NodeHandle::shutdown(std::move(c));
      },
      30s);
}

// An agent request handed over already encoded is an operation awaited in place, with no
// coroutine of its own: each caller gets its own answer whether it waits on the node's thread
// (the exchange starts at once there) or on another one (it goes through the strand, and the
// answer comes back through the caller's executor), and a handle that was moved from fails
// at once with the text of a closed channel.
TEST(TransportRequests, EncodedAgentRequestsAreAnsweredWhereverTheirCallersWait) {
  asio::thread_pool elsewhere(2);
  with_nodes(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        NodeHandle a = co_await start_node();
        NodeHandle b = co_await start_node();
        asio::co_spawn(io, respond_all(b, b.take_events()), asio::detached);
        auto b_addr = co_await dial_addr(b);
        CO_ASSERT_OK(co_await a.dial(b_addr));
        auto ask = [](const NodeHandle& from, p2p::PeerId to,
                      std::string id) -> asio::awaitable<std::string> {
          Bytes encoded = codec::to_cbor(task_request(id));
          auto exchange = from.send_encoded_agent_request(std::move(to), std::move(encoded));
          Result<protocol::AgentResponse> r = co_await std::move(exchange);
          if (!r) co_return "error: " + r.error().message();
          auto* done = std::get_if<protocol::TaskCompleted>(&*r);
          co_return done ? done->task_id : "?";
        };
        struct Case {
          const char* name;
          bool on_pool;
        };
        const Case cases[] = {{"on the node's thread", false}, {"on another thread", true}};
        for (const Case& c : cases) {
          SCOPED_TRACE(c.name);
          for (int round = 0; round < 3; ++round) {
            const std::string id = std::string(c.name) + " " + std::to_string(round);
            std::string answer;
            if (c.on_pool) {
              auto f = asio::co_spawn(elsewhere, ask(a, b.local_peer_id(), id), asio::use_future);
              while (f.wait_for(0s) != std::future_status::ready) co_await pause(5ms);
              answer = f.get();
            } else {
              answer = co_await ask(a, b.local_peer_id(), id);
            }
            EXPECT_EQ(answer, id);
          }
        }
        NodeHandle moved = std::move(a);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(co_await ask(a, b.local_peer_id(), "gone"),
                  "error: send agent request: channel closed");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        co_await NodeHandle::shutdown(std::move(moved));
        co_await NodeHandle::shutdown(std::move(b));
      },
      30s);
  elsewhere.join();
}

TEST(TransportRequests, UnansweredAgentRequestTimesOutAfterTheTaskTimeout) {
  with_nodes(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        NodeConfig cfg = loopback_config();
        cfg.task_timeout_secs = 1;
        NodeHandle a = co_await start_node(cfg);
        NodeHandle b = co_await start_node();  // reads its events but never answers
        auto b_addr = co_await dial_addr(b);
        CO_ASSERT_OK(co_await a.dial(b_addr));
        auto started = std::chrono::steady_clock::now();
        auto slow = task_request("slow");
        auto op = a.send_agent_request(b.local_peer_id(), slow);
        auto resp = co_await std::move(op);
        auto took = std::chrono::steady_clock::now() - started;
        CO_ASSERT_FALSE(resp);
        EXPECT_EQ(resp.error().message(), "Timeout");
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, 5s);
        auto inbound = co_await next_event<ev::InboundAgentRequest>(b.events(), 1s);
        EXPECT_TRUE(inbound.has_value());
        auto pipes = a.pipes()->snapshot();
        CO_ASSERT_EQ(pipes.size(), 1u);
        EXPECT_EQ(pipes[0].phase, pipe_phase::PipePhase::dial_failed);
        EXPECT_EQ(pipes[0].error, "agent outbound: Timeout");

        // A peer that is not there: the dial fails.
        auto ghost = p2p::Keypair::generate().peer_id();
        auto gop = a.send_pex_request(ghost, protocol::PexRequest{1});
        auto gone = co_await std::move(gop);
        CO_ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error().message(), "DialFailure");

        co_await NodeHandle::shutdown(std::move(a));
        co_await NodeHandle::shutdown(std::move(b));
      },
      20s);
}

// Agent requests go from the peer's stream straight into the event channel: with nobody
// reading, the channel holds 64 of them and the rest wait on their streams; none is lost, and
// each answer reaches its own caller once the events are read.
TEST(TransportRequests, AgentRequestsBeyondTheEventChannelWaitAndAreAllAnswered) {
  with_nodes(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        NodeHandle a = co_await start_node();
        NodeHandle b = co_await start_node();  // nobody reads B's events for now
        auto b_addr = co_await dial_addr(b);
        CO_ASSERT_OK(co_await a.dial(b_addr));
        constexpr int kRequests = 80;
        std::vector<std::shared_ptr<std::optional<std::string>>> answers;
        auto ask = [](const NodeHandle& from, p2p::PeerId to, std::string id,
                      std::shared_ptr<std::optional<std::string>> out) -> asio::awaitable<void> {
          auto req = task_request(id);
          auto op = from.send_agent_request(to, req);
          auto r = co_await std::move(op);
          if (!r) {
            *out = "error: " + r.error().message();
            co_return;
          }
          auto* done = std::get_if<protocol::TaskCompleted>(&*r);
          *out = done ? done->task_id : std::string("?");
        };
        auto here = co_await asio::this_coro::executor;
        for (int i = 0; i < kRequests; ++i) {
          answers.push_back(std::make_shared<std::optional<std::string>>());
          asio::co_spawn(here, ask(a, b.local_peer_id(), "t-" + std::to_string(i), answers.back()),
                         asio::detached);
        }
        co_await pause(1s);
        auto answered = [&] {
          int n = 0;
          for (auto& x : answers) n += x->has_value() ? 1 : 0;
          return n;
        };
        EXPECT_EQ(answered(), 0);
        // B's loop is not held up by the waiting requests: it still answers commands.
        auto peers_op = b.get_connected_peers();
        CO_ASSERT_OK(co_await std::move(peers_op));

        auto events = b.take_events();
        asio::co_spawn(here, respond_all(b, std::move(events)), asio::detached);
        std::function<bool()> all = [&] { return answered() == kRequests; };
        EXPECT_TRUE(co_await p2p::test::eventually(all, 10s));
        for (int i = 0; i < kRequests; ++i)
          EXPECT_EQ(answers[i]->value_or("none"), "t-" + std::to_string(i));

        co_await NodeHandle::shutdown(std::move(a));
        co_await NodeHandle::shutdown(std::move(b));
      },
      30s);
}

// Callers on the loop of the node's task wait for their answers side by side; every other one
// gives up first (its wait is cancelled by a timer). The answers that come afterwards resume
// only the callers still waiting, each with the answer to its own request, and the late ones
// are dropped without touching the callers that left. The node answers new requests after.
TEST(TransportRequests, AnswersAfterSomeCallersGaveUpReachOnlyTheWaitingOnesEachItsOwn) {
  with_nodes(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        NodeHandle a = co_await start_node();
        NodeHandle b = co_await start_node();  // B answers once the impatient callers left
        auto b_addr = co_await dial_addr(b);
        CO_ASSERT_OK(co_await a.dial(b_addr));
        constexpr int kRequests = 24;
        struct Outcome {
          bool ended = false;
          bool gave_up = false;
          std::string answer;
        };
        std::vector<std::shared_ptr<Outcome>> outcomes;
        auto ask = [](const NodeHandle& from, p2p::PeerId to, std::string id, bool impatient,
                      std::shared_ptr<Outcome> out) -> asio::awaitable<void> {
          auto req = task_request(id);
          auto op = from.send_agent_request(to, req);
          if (impatient) {
            asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
            auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
            auto racing = std::move(op) || std::move(waited);
            auto first = co_await std::move(racing);
            out->gave_up = first.index() == 1;
            if (first.index() == 0) {
              auto& r = std::get<0>(first);
              auto* done = r ? std::get_if<protocol::TaskCompleted>(&*r) : nullptr;
              out->answer = done ? done->task_id : "?";
            }
            out->ended = true;
            co_return;
          }
          auto r = co_await std::move(op);
          auto* done = r ? std::get_if<protocol::TaskCompleted>(&*r) : nullptr;
          out->answer = done ? done->task_id : (r ? "?" : "error: " + r.error().message());
          out->ended = true;
        };
        auto here = co_await asio::this_coro::executor;
        for (int i = 0; i < kRequests; ++i) {
          outcomes.push_back(std::make_shared<Outcome>());
          asio::co_spawn(
              here,
              ask(a, b.local_peer_id(), "t-" + std::to_string(i), i % 2 == 1, outcomes.back()),
              asio::detached);
        }
        co_await pause(600ms);
        for (int i = 1; i < kRequests; i += 2) {
          EXPECT_TRUE(outcomes[i]->ended) << i;
          EXPECT_TRUE(outcomes[i]->gave_up) << i;
        }
        for (int i = 0; i < kRequests; i += 2) EXPECT_FALSE(outcomes[i]->ended) << i;

        auto events = b.take_events();
        asio::co_spawn(here, respond_all(b, std::move(events)), asio::detached);
        std::function<bool()> waiting_answered = [&] {
          for (int i = 0; i < kRequests; i += 2)
            if (!outcomes[i]->ended) return false;
          return true;
        };
        EXPECT_TRUE(co_await p2p::test::eventually(waiting_answered, 10s));
        co_await pause(200ms);  // room for the late answers to arrive, and be dropped
        for (int i = 0; i < kRequests; ++i) {
          SCOPED_TRACE(i);
          if (i % 2 == 0) {
            EXPECT_EQ(outcomes[i]->answer, "t-" + std::to_string(i));
          } else {
            EXPECT_TRUE(outcomes[i]->gave_up);
            EXPECT_EQ(outcomes[i]->answer, "");
          }
        }
        auto again_req = task_request("after");
        auto again = a.send_agent_request(b.local_peer_id(), again_req);
        auto r = co_await std::move(again);
        CO_ASSERT_OK(r);
        auto* done = std::get_if<protocol::TaskCompleted>(&*r);
        EXPECT_EQ(done ? done->task_id : std::string("?"), "after");

        co_await NodeHandle::shutdown(std::move(a));
        co_await NodeHandle::shutdown(std::move(b));
      },
      30s);
}

// The serving node's deadline cuts every exchange it has not answered: those whose requests
// wait in the event channel, and those still held back on their streams because the channel
// is full. Each caller learns of it at once (the stream is reset), long before its own
// timeout, and the node answers new requests afterwards.
TEST(TransportRequests, UnansweredAgentRequestsAreCutAtTheServingDeadlineEvenWhenHeldBack) {
  with_nodes(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        NodeHandle a = co_await start_node();
        NodeConfig cfg = loopback_config();
        cfg.task_timeout_secs = 1;
        NodeHandle b = co_await start_node(cfg);  // nobody reads B's events for now
        auto b_addr = co_await dial_addr(b);
        CO_ASSERT_OK(co_await a.dial(b_addr));
        constexpr int kRequests = 80;  // more than the event channel holds
        std::vector<std::shared_ptr<std::optional<std::string>>> outcomes;
        auto ask = [](const NodeHandle& from, p2p::PeerId to, std::string id,
                      std::shared_ptr<std::optional<std::string>> out) -> asio::awaitable<void> {
          auto req = task_request(id);
          auto op = from.send_agent_request(to, req);
          auto r = co_await std::move(op);
          *out = r ? std::string("answered") : "error: " + r.error().message();
        };
        auto here = co_await asio::this_coro::executor;
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequests; ++i) {
          outcomes.push_back(std::make_shared<std::optional<std::string>>());
          asio::co_spawn(here, ask(a, b.local_peer_id(), "t-" + std::to_string(i), outcomes.back()),
                         asio::detached);
        }
        std::function<bool()> all_ended = [&] {
          for (auto& x : outcomes)
            if (!x->has_value()) return false;
          return true;
        };
        EXPECT_TRUE(co_await p2p::test::eventually(all_ended, 15s));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, 900ms);
        for (auto& x : outcomes) {
          CO_ASSERT_TRUE(x->has_value());
          EXPECT_EQ(x->value().rfind("error: ", 0), 0u) << x->value();
          EXPECT_NE(x->value(), "error: Timeout");  // B's cut, not A's own timeout
        }

        auto events = b.take_events();
        asio::co_spawn(here, respond_all(b, std::move(events)), asio::detached);
        auto again = task_request("after");
        auto op = a.send_agent_request(b.local_peer_id(), again);
        auto r = co_await std::move(op);
        CO_ASSERT_OK(r);
        auto* done = std::get_if<protocol::TaskCompleted>(&*r);
        CO_ASSERT_TRUE(done != nullptr);
        EXPECT_EQ(done->task_id, "after");

        co_await NodeHandle::shutdown(std::move(a));
        co_await NodeHandle::shutdown(std::move(b));
      },
      40s);
}

TEST(TransportRequests, PipeSupervisorMarksQuietPipesStalled) {
  zelk::test::ScopedEnv stall("ZELK_PIPE_STALL_SECS", std::string("0"));
  with_nodes(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        NodeHandle a = co_await start_node();
        NodeHandle b = co_await start_node();
        auto b_addr = co_await dial_addr(b);
        CO_ASSERT_OK(co_await a.dial(b_addr));
        CO_ASSERT_TRUE((co_await next_event<ev::PeerConnected>(a.events(), 5s)).has_value());
        auto phase = [&]() { return a.pipes()->snapshot().at(0).phase; };
        EXPECT_EQ(phase(), pipe_phase::PipePhase::connected);
        // The first sweep comes 10 s after the start; with a stall time of 0 every active pipe
        // stalls there.
        auto stalled = [&]() -> asio::awaitable<bool> {
          co_return phase() == pipe_phase::PipePhase::stalled;
        };
        CO_ASSERT_TRUE(co_await eventually(stalled, 12s));
        co_await NodeHandle::shutdown(std::move(a));
        co_await NodeHandle::shutdown(std::move(b));
      },
      20s);
}

}  // namespace
}  // namespace zelk::transport::nodes
