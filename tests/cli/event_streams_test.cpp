// The server-sent events of the task stream, the approvals watch and the gateway replies,
// byte for byte, and the task stream served by a real HTTP server.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/api/events.h"
#include "cli/api/tasks.h"
#include "core/datetime.h"
#include "http/client.h"
#include "http/server.h"
#include "http/server_fixture.h"
#include "p2p/keys.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::cli {
namespace {

namespace events = api::events;
namespace tr = agent::task_registry;

// Pins the text of each event kind against literal strings, then checks which events a task stream
// delivers and when it stops. The stream tests share one path: a TaskRegistry subscription gives
// the past events and a live receiver, pump_task_events writes both into the sink of a body pipe,
// and a second coroutine collects the pieces from its source. Both coroutines run on one
// io_context that the test drives by hand, so tasks change only between runs of the loop. The last
// test sends the same events through a router, a server and a client instead.
std::string chain_data(const events::ChainApprovalEvent& e) {
  auto data = events::to_json(e);
  EXPECT_TRUE(data);
  return data ? *data : "";
}
// A failed conversion is recorded as a test failure and turned into an empty string, so the
// caller's comparison still runs without dereferencing an empty result.
std::string gateway_data(const events::GatewayStreamEvent& e) {
  auto data = events::to_json(e);
  EXPECT_TRUE(data);
  return data ? *data : "";
}

TEST(ApprovalWatchEvents, ExactData) {
  // The smallest pending call: the empty alternates list is still written as [], the missing
  // session id leaves its key out, and the negative time passes through unchanged.
  chain_approval::PendingChainCall bare{
      "c1", "agent", "t1", "peer", "cap", "line1\nline2 \"q\"", {}, -5, std::nullopt};
  EXPECT_EQ(chain_data(bare),
            R"({"type":"chain.pending","id":"c1","srcAgent":"agent","srcTaskId":"t1",)"
            R"("dstPeer":"peer","dstCap":"cap","inputPreview":"line1\nline2 \"q\"",)"
            R"("alternates":[],"receivedAt":-5})");

  chain_approval::PendingChainCall full = bare;
  full.input_preview = "x";
  // Three similarities with different number problems: 0.5 is exact in binary, NaN has no JSON
  // form and becomes null, and 0.1f has to print as 0.1 and not as the longer digits it gets when
  // widened to double. The é stays as raw UTF-8 and is not escaped.
  full.alternates = {{"p2", "c2", 0.5f, "short one"},
                     {"p3", "c3", std::numeric_limits<float>::quiet_NaN(), ""},
                     {"p4", "c4", 0.1f, "é"}};
  full.received_at = 1765674123456;
  full.session_id = "s1";
  EXPECT_EQ(chain_data(full),
            R"({"type":"chain.pending","id":"c1","srcAgent":"agent","srcTaskId":"t1",)"
            R"("dstPeer":"peer","dstCap":"cap","inputPreview":"x","alternates":[)"
            R"({"peerId":"p2","capId":"c2","similarity":0.5,"short":"short one"},)"
            R"({"peerId":"p3","capId":"c3","similarity":null,"short":""},)"
            R"({"peerId":"p4","capId":"c4","similarity":0.1,"short":"é"}],)"
            R"("receivedAt":1765674123456,"sessionId":"s1"})");

  // Absent peer and capability ids drop their keys altogether, unlike a similarity without a
  // value, which keeps its key with null.
  EXPECT_EQ(chain_data(events::ChainResolved{"c1", "accepted", std::nullopt, std::nullopt}),
            R"({"type":"chain.resolved","id":"c1","decision":"accepted"})");
  EXPECT_EQ(
      chain_data(events::ChainResolved{"c1", "picked", "p9", "c9"}),
      R"({"type":"chain.resolved","id":"c1","decision":"picked","peerId":"p9","capId":"c9"})");

  // Held as the variant, since event_name and to_sse_event work on whichever alternative is
  // inside; the name goes into the event line and appears again as type in the data.
  const events::ChainApprovalEvent resolved = events::ChainResolved{"c2", "rejected", {}, {}};
  EXPECT_EQ(events::event_name(resolved), "chain.resolved");
  EXPECT_EQ(events::event_name(events::ChainApprovalEvent(bare)), "chain.pending");
  auto sse = events::to_sse_event(events::event_name(resolved), resolved);
  ASSERT_TRUE(sse);
  EXPECT_EQ(*sse,
            "event: chain.resolved\ndata: {\"type\":\"chain.resolved\",\"id\":\"c2\","
            "\"decision\":\"rejected\"}\n\n");
}

TEST(GatewayEvents, ExactData) {
  EXPECT_EQ(gateway_data(events::GatewayTyping{}), R"({"type":"typing"})");
  EXPECT_EQ(gateway_data(events::GatewayAgentPicked{"coder", "12D3", 0.5f}),
            R"({"type":"agent_picked","agent":"coder","peer_id":"12D3","similarity":0.5})");
  // Infinity is treated like NaN above: JSON cannot hold it, so null is written.
  EXPECT_EQ(gateway_data(events::GatewayAgentPicked{"a", "p", INFINITY}),
            R"({"type":"agent_picked","agent":"a","peer_id":"p","similarity":null})");
  EXPECT_EQ(gateway_data(events::GatewayChunk{"two\nlines\t\x01"}),
            R"({"type":"chunk","text":"two\nlines\t\u0001"})");
  EXPECT_EQ(gateway_data(events::GatewayFinal{"done", "s-1", 1234}),
            R"({"type":"final","text":"done","session_id":"s-1","latency_ms":1234})");
  EXPECT_EQ(gateway_data(events::GatewayError{"no agent"}),
            R"({"type":"error","message":"no agent"})");
  // The event line carries the name the caller passes, here the plain word event, and is not
  // derived from the type in the data.
  auto sse = events::to_sse_event("event", events::GatewayStreamEvent(events::GatewayTyping{}));
  ASSERT_TRUE(sse);
  EXPECT_EQ(*sse, "event: event\ndata: {\"type\":\"typing\"}\n\n");
}

TEST(ApprovalWatchEvents, ChannelReachesEveryReceiverAndReportsLag) {
  // Room for two events per receiver. The sender is on the heap so that the test can destroy it
  // while a receiver is still waiting.
  auto sender = std::make_unique<events::ChainEventSender>(2);
  auto a = sender->subscribe();
  auto b = sender->subscribe();
  // send returns the number of receivers reached, 2 each time. The third event exceeds the
  // capacity of 2, so a receiver that has read nothing loses the oldest one.
  for (const char* id : {"1", "2", "3"})
    EXPECT_EQ(sender->send(events::ChainResolved{id, "accepted", {}, {}}), 2u);
  auto first = a.try_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<events::ChainResolved>(*first).id, "2");  // "1" was lost
  EXPECT_EQ(a.lagged(), 1u);
  { auto dropped = std::move(b); }
  // The receiver moved into the inner scope is gone, so only one is counted. With "2" already
  // read, the first receiver holds "3" and now "4", which fits without another loss.
  EXPECT_EQ(sender->send(events::ChainResolved{"4", "accepted", {}, {}}), 1u);

  boost::asio::io_context io;
  // Takes "3" and "4" at once and then waits in next(), which gives an empty value when the sender
  // goes away.
  auto drained = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> ids;
        for (;;) {
          auto e = co_await a.next();
          if (!e) break;
          ids.push_back(std::get<events::ChainResolved>(*e).id);
        }
        co_return ids;
      },
      boost::asio::use_future);
  // Lets the coroutine use up the queued events and reach its wait before the sender is destroyed,
  // so the closing has to wake a waiting receiver.
  io.run_for(std::chrono::milliseconds(50));
  sender.reset();  // closes the receivers
  io.run();
  EXPECT_EQ(drained.get(), (std::vector<std::string>{"3", "4"}));
}

TEST(TaskStream, EachKindOfEvent) {
  // Chosen for its fraction: .120 must keep its last zero on the wire, while the whole second in a
  // later case is written with no fraction.
  const DateTime at = *parse_rfc3339("2026-12-14T01:02:03.120Z");
  struct Case {
    tr::TaskEvent event;
    const char* wire;
  };
  // The keys of each object come out in alphabetical order whatever the order of the fields, and
  // so do nested ones: detail is built as z, a and written as a, z. A missing detail or reason is
  // written as null and not left out.
  const Case cases[] = {
      {tr::ChunkEvent{"a\nb"}, "event: chunk\ndata: {\"text\":\"a\\nb\"}\n\n"},
      {tr::ProgressEvent{"dial", std::nullopt},
       "event: progress\ndata: {\"detail\":null,\"stage\":\"dial\"}\n\n"},
      {tr::ProgressEvent{"dial", nlohmann::json{{"z", 1}, {"a", 2}}},
       "event: progress\ndata: {\"detail\":{\"a\":2,\"z\":1},\"stage\":\"dial\"}\n\n"},
      {tr::ResultEvent{nlohmann::json{{"text", "hi"}}, "sum", 42},
       "event: result\ndata: "
       "{\"latencyMs\":42,\"result\":{\"text\":\"hi\"},\"summary\":\"sum\"}\n\n"},
      {tr::ErrorEvent{502, "bad gateway"},
       "event: error\ndata: {\"code\":502,\"message\":\"bad gateway\"}\n\n"},
      {tr::PhaseTransition{tr::TaskPhase::queued, tr::TaskPhase::awaiting_approval, at,
                           std::nullopt},
       "event: phase-change\ndata: {\"at\":\"2026-12-14T01:02:03.120Z\",\"from\":\"queued\","
       "\"reason\":null,\"to\":\"awaiting-approval\"}\n\n"},
      {tr::PhaseTransition{tr::TaskPhase::running, tr::TaskPhase::idle,
                           *parse_rfc3339("2026-12-14T01:02:03Z"), std::string("quiet")},
       "event: phase-change\ndata: {\"at\":\"2026-12-14T01:02:03Z\",\"from\":\"running\","
       "\"reason\":\"quiet\",\"to\":\"idle\"}\n\n"},
      {tr::HeartbeatEvent{tr::TaskPhase::running, 1500},
       "event: heartbeat\ndata: {\"idleForMs\":1500,\"phase\":\"running\"}\n\n"},
      {tr::ChunkEvent{"\xff"}, "\n"},  // not UTF-8: an empty event
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(api::tasks::task_event_to_sse(c.event), c.wire);
  }
}

// Runs the forwarding task for a subscription taken now, on its own loop, while `during`
// drives the task; returns every piece of the body.
std::vector<std::string> pump(tr::TaskRegistry& registry, const std::string& id,
                              const std::function<void()>& during = {}) {
  // The pair holds the events so far and the receiver for later ones. It is taken before the
  // outcome is read and before `during` runs, so changes made by `during` can arrive only through
  // the receiver.
  auto subscribed = registry.subscribe(id);
  EXPECT_TRUE(subscribed);
  bool finished = false;
  {
    auto h = registry.handle(id);
    // The entry is read under its cell's mutex, and the block gives up both lock and handle before
    // the loop starts.
    std::lock_guard lock(h->cell->mutex);
    finished = h->cell->entry.outcome.has_value();
  }
  boost::asio::io_context io;
  auto pipe = http::make_body_pipe();
  boost::asio::co_spawn(io,
                        api::tasks::pump_task_events(std::move(subscribed->first), finished,
                                                     std::move(subscribed->second), pipe.sink),
                        boost::asio::detached);
  // Gives up the local sink; the forwarding task has its own, so the end of the body depends on
  // that task alone.
  pipe.sink.reset();
  auto body = boost::asio::co_spawn(
      io,
      [source = pipe.source]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> pieces;
        for (;;) {
          auto piece = co_await source->next();
          // An empty outer value and an empty inner one both stop the reading, and the pieces
          // collected up to then are returned.
          if (!piece || !*piece) break;
          pieces.push_back(**piece);
        }
        co_return pieces;
      },
      boost::asio::use_future);
  // Gives the forwarding task time to replay the history and wait for live events. The loop stands
  // still while `during` runs, so what it publishes is queued and forwarded by the next run.
  io.run_for(std::chrono::milliseconds(20));
  if (during) during();
  // Five seconds is only the upper limit, as run_for returns early once no work is left. For a
  // finished task the first run may already have done everything.
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(body.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  return body.get();
}

// Uses the same conversion as the stream, so comparisons with it check the choice and order of
// events; the exact text is pinned by EachKindOfEvent.
std::vector<std::string> wire_of(const std::vector<tr::TaskEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(api::tasks::task_event_to_sse(e));
  return out;
}

TEST(TaskStream, FinishedTaskIsReplayedAndEnds) {
  tr::TaskRegistry registry;
  auto task = registry.create("echo", std::nullopt);
  registry.mark_streaming(task.handle, "hello");
  registry.complete(task.handle, "sum", nlohmann::json("hi"), 5);
  const auto history = registry.snapshot(task.id)->events;
  const auto pieces = pump(registry, task.id);
  EXPECT_EQ(pieces, wire_of(history));
  // Two empty lists would also compare equal, so the replay must hold at least the chunk and the
  // result.
  ASSERT_GE(pieces.size(), 2u);
  EXPECT_NE(
      std::find(pieces.begin(), pieces.end(),
                "event: result\ndata: {\"latencyMs\":5,\"result\":\"hi\",\"summary\":\"sum\"}\n\n"),
      pieces.end());
}

TEST(TaskStream, RunningTaskGoesLiveUntilItsResult) {
  tr::TaskRegistry registry;
  auto task = registry.create("echo", std::nullopt);
  registry.mark_streaming(task.handle, "before");
  const auto before = registry.snapshot(task.id)->events;
  // The error from fail ends the stream, so the chunk marked after it must not appear in the body.
  // The 3 passed to fail is not part of the event, which carries only code and message.
  const auto pieces = pump(registry, task.id, [&] {
    registry.mark_streaming(task.handle, "live");
    registry.fail(task.handle, "broke", 3, 500);
    registry.mark_streaming(task.handle, "after the end");
  });
  auto expected = wire_of(before);
  expected.push_back("event: chunk\ndata: {\"text\":\"live\"}\n\n");
  expected.push_back("event: error\ndata: {\"code\":500,\"message\":\"broke\"}\n\n");
  EXPECT_EQ(pieces, expected);
}

TEST(TaskStream, LaggingSubscriberGetsTheResyncErrorAndEnds) {
  tr::TaskRegistry registry;
  auto task = registry.create("echo", std::nullopt);
  auto subscribed = registry.subscribe(task.id);
  ASSERT_TRUE(subscribed);
  // Nothing reads the receiver during these 300 events, so it falls behind and loses some before
  // the forwarding task starts.
  for (int i = 0; i < 300; ++i) registry.mark_streaming(task.handle, std::to_string(i));
  boost::asio::io_context io;
  auto pipe = http::make_body_pipe();
  // An empty history and an unfinished task send the forwarding straight to the lagging receiver.
  boost::asio::co_spawn(
      io, api::tasks::pump_task_events({}, false, std::move(subscribed->second), pipe.sink),
      boost::asio::detached);
  pipe.sink.reset();
  auto body = boost::asio::co_spawn(
      io,
      [source = pipe.source]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> pieces;
        for (;;) {
          auto piece = co_await source->next();
          if (!piece || !*piece) break;
          pieces.push_back(**piece);
        }
        co_return pieces;
      },
      boost::asio::use_future);
  io.run_for(std::chrono::seconds(5));
  // Asserted before get(), which would block on an unready future with no loop running to complete
  // it.
  ASSERT_EQ(body.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // The error is the only piece: chunks still queued are not sent, because a text with a gap in it
  // would look complete to the client.
  EXPECT_EQ(body.get(), std::vector<std::string>{
                            "event: error\ndata: {\"code\":503,\"message\":\"subscriber lagged; "
                            "reconnect with GET /task/:id/stream to resync\"}\n\n"});
}

TEST(TaskStream, ServedWithKeepAlivesAndEnd) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  test::ScopedEnv cleanup("ZELK_APPROVAL_QUEUE_CLEANUP_SECS", "0");
  // This loop is not run in the test; it only supplies the executor that create takes.
  boost::asio::io_context state_io;
  auto node = agent::node::NodeState::create(agent::node::NodeSettings{},
                                             p2p::Keypair::generate().peer_id(), std::nullopt);
  auto state = api::state::AppState::create(state_io.get_executor(), node, nullptr, 1800);
  ASSERT_TRUE(state) << state.error().message();
  auto task = state->tasks.create("echo", std::nullopt);
  state->tasks.mark_streaming(task.handle, "first");
  std::string replay;
  for (const auto& piece : wire_of(state->tasks.snapshot(task.id)->events)) replay += piece;

  http::Router router;
  // The handler keeps its own copy of the state, yet the task completed below through the outer
  // one must reach its stream, so both have to refer to the same tasks.
  router.get("/task/{id}/stream", [s = *state](http::Request req) {
    return api::tasks::stream_task(s, std::move(req));
  });
  http::test::TestServer server(std::move(router));

  http::ClientOptions options;
  options.timeout = std::chrono::seconds(60);  // the test ends even if the stream never does
  auto made = http::Client::create(options);
  ASSERT_TRUE(made);
  const http::Client& client = *made;
  // An unknown id is answered with a plain 404 and a text body, not with an open stream.
  auto missing = client.get_blocking(server.url("/task/nope/stream"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no task: nope");

  std::string body;
  bool completed = false;
  auto head = client.stream_blocking(
      http::client_request("GET", server.url("/task/" + task.id + "/stream")),
      [&](std::string_view piece) {
        body += piece;
        // Completing the task only after a keep-alive proves that one is sent while the task is
        // quiet. The search covers the whole body because a piece may end in the middle of a line,
        // and the flag keeps later pieces from completing the task again.
        if (!completed && body.find(": zelk-keepalive\n\n") != std::string::npos) {
          completed = true;
          state->tasks.complete(task.handle, "done", nlohmann::json{{"ok", true}}, 11);
        }
        return true;
      });
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.get("content-type"), "text/event-stream");
  EXPECT_EQ(head->headers.get("cache-control"), "no-cache");
  // Replay, one keep-alive and the result, in that order. A line starting with a colon is a
  // comment in SSE, so clients ignore it.
  EXPECT_EQ(body, replay +
                      ": zelk-keepalive\n\n"
                      "event: result\ndata: {\"latencyMs\":11,\"result\":{\"ok\":true},\"summary\":"
                      "\"done\"}\n\n");
}

}  // namespace
}  // namespace zelk::cli
