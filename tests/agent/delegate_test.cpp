/*
 * Drives the daemon-backed delegate against a fake daemon that answers over HTTP on the loopback
 * address. A test sets the canned replies, runs one DelegateRequest to its end through the
 * delegate helper, and then reads the reply as an outcome or an error text. The handler records a
 * request before answering it, so seen shows which steps were taken, in which order and with which
 * header. A pinned request goes straight to /call, while the others search with /find first and
 * ask /capabilities when nothing matched.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "../http/server_fixture.h"
#include "adapter_bridge/fake_upstream.h"
#include "agent/delegate.h"
#include "http/server.h"

namespace zelk::agent::delegate {
namespace {

namespace asio = boost::asio;
using adapter_bridge::testing::run_sync;
using nlohmann::json;

// A daemon's local API as the delegate sees it: /find, /capabilities and /call with canned
// answers, recording every request.
struct FakeDaemon {
  struct Seen {
    std::string method, target;
    std::optional<std::string> admin;
    std::string body;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  json find_reply = json::object();
  int find_status = 200;
  std::string caps_reply = "[]";
  int caps_status = 200;
  std::string call_reply = R"({"result":{"text":"done"},"latencyMs":1200})";
  int call_status = 200;
  int call_delay_ms = 0;
  // Declared last so that it is destroyed first: its handler uses the members above through this.
  std::unique_ptr<http::test::TestServer> server;

  FakeDaemon() {
    http::Router r;
    r.fallback([this](http::Request req) -> asio::awaitable<http::Response> {
      {
        // The lock has its own block, so it is released before the handler can suspend on the
        // timer.
        std::lock_guard lock(mutex);
        auto admin = req.header("X-Zelk-Admin-Token");
        seen.push_back({req.method, req.target,
                        admin ? std::optional<std::string>(*admin) : std::nullopt, req.body});
      }
      if (req.path == "/find") co_return http::Response::json(find_status, find_reply.dump());
      if (req.path == "/capabilities") co_return http::Response::json(caps_status, caps_reply);
      if (req.path == "/call") {
        if (call_delay_ms > 0) {
          asio::steady_timer t(co_await asio::this_coro::executor);
          t.expires_after(std::chrono::milliseconds(call_delay_ms));
          co_await t.async_wait(asio::use_awaitable);
        }
        co_return http::Response::json(call_status, call_reply);
      }
      co_return http::Response(404);
    });
    server = std::make_unique<http::test::TestServer>(std::move(r));
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
};

// The capability is free-form JSON, which lets a test pass an id of the wrong type or no object at
// all.
json hit(const std::string& peer, json cap, float sim) {
  return {{"peerId", peer}, {"capability", cap}, {"similarity", sim}};
}

// An empty base means the fake's own address; a test passes its own to add slashes or to reach a
// stopped server. The request is taken by value, so one request can be changed and sent again.
DelegateReply delegate(FakeDaemon& d, DelegateRequest req, std::string base = {},
                       std::optional<std::string> token = "tok") {
  auto del = make_daemon_delegate(base.empty() ? d.base() : base, token);
  return run_sync(del->delegate(std::move(req)));
}

// On an error it records a test failure and returns an empty static outcome, so the checks after
// it still run. Otherwise the reference points into the reply, which the caller must keep in a
// variable.
const DelegateOutcome& outcome(const DelegateReply& r) {
  if (auto* e = std::get_if<DelegateError>(&r)) ADD_FAILURE() << e->display();
  static const DelegateOutcome none;
  auto* o = std::get_if<DelegateOutcome>(&r);
  return o ? *o : none;
}
std::string failure(const DelegateReply& r) {
  auto* e = std::get_if<DelegateError>(&r);
  return e ? e->display() : "(no error)";
}

TEST(DaemonDelegate, FindsSkipsExclusionsAndCallsWithTheAdminHeaderOnly) {
  FakeDaemon d;
  // P1 falls to its capability id and P9 to its peer id, so the numeric id of P9 does no harm. P2
  // sits exactly on the minimum of 0.5 and is taken, as the bound is inclusive.
  d.find_reply = {{"results",
                   {hit("P1", {{"id", "a"}}, 0.9f), hit("P9", {{"id", 5}}, 0.8f),
                    hit("P2", {{"id", "b"}}, 0.5f), hit("P3", {{"id", "c"}}, 0.4f)}}};
  DelegateRequest req;
  req.role = "code review & test";
  req.different_from = {"a", "P9"};
  req.min_similarity = 0.5f;
  req.parent_task_id = "parent-1";
  req.input = {{"question", "q"}, {"__zelkTaskId", "stale"}};
  auto r = delegate(d, req, d.base() + "//");
  const auto& o = outcome(r);
  EXPECT_EQ(o.peer_id, "P2");
  EXPECT_EQ(o.cap_id, "b");
  EXPECT_FLOAT_EQ(o.similarity, 0.5f);
  EXPECT_EQ(o.text, "done");
  EXPECT_EQ(o.result, json({{"text", "done"}}));
  EXPECT_EQ(o.task_id.size(), 36u);
  // Index 14 is the version digit of a UUID text: eight digits, a dash, four digits, a dash, then
  // the 4 of a random UUID.
  EXPECT_EQ(o.task_id[14], '4');

  ASSERT_EQ(d.seen.size(), 2u);
  EXPECT_EQ(d.seen[0].method, "GET");
  // k was left unset and is sent as 8; the ampersand is escaped so that it does not start another
  // query parameter.
  EXPECT_EQ(d.seen[0].target, "/find?query=code%20review%20%26%20test&k=8");
  EXPECT_FALSE(d.seen[0].admin);
  EXPECT_EQ(d.seen[1].method, "POST");
  EXPECT_EQ(d.seen[1].target, "/call");
  EXPECT_EQ(d.seen[1].admin, "tok");
  const json body = json::parse(d.seen[1].body);
  EXPECT_EQ(
      body,
      json({{"peerId", "P2"},
            {"capability", "b"},
            {"input",
             {{"question", "q"}, {"__zelkTaskId", o.task_id}, {"__zelkParentTaskId", "parent-1"}}},
            {"sessionId", nullptr},
            {"newSession", true}}));
}

TEST(DaemonDelegate, NoMatchListsTheCandidates) {
  FakeDaemon d;
  // A similarity of 0.2 under the minimum of 0.5 counts the same as no result.
  d.find_reply = {{"results", {hit("P1", {{"id", "a"}}, 0.2f)}}};
  DelegateRequest req;
  req.role = "writer";
  req.k = 3;
  req.min_similarity = 0.5f;
  d.caps_reply = R"([{"id":"planner","derivedTags":{"tags":["plan"]}},{"id":"echo"}])";
  EXPECT_EQ(failure(delegate(d, req)),
            "no cap matched role=writer (k=3, min_sim=Some(0.5))\n"
            "  Available caps (★ = has AGENTS.md):\n"
            "    ★ planner\n"
            "      echo\n"
            "  Fix: rename your workflow node role to one of the above,\n"
            "       or run `zelk agent init <cap>` to add AGENTS.md so its\n"
            "       boundary tags surface in /find.");
  EXPECT_EQ(d.seen.back().target, "/capabilities");
  EXPECT_FALSE(d.seen.back().admin);

  req.min_similarity.reset();
  req.k.reset();
  d.find_reply = json::object();
  d.caps_reply = "[]";
  EXPECT_EQ(failure(delegate(d, req)),
            "no cap matched role=writer (k=8, min_sim=None)\n"
            "  No local caps registered. Run `zelk agent add <kind>` first.");
  // An entry without an id, or a failed status, gives no list to print, so the message stops after
  // its first line. The 500 case has the same body that gave the hint above, so the status
  // decides.
  for (auto [body, status] : {std::pair<std::string, int>{"[{\"name\":\"x\"}]", 200},
                              std::pair<std::string, int>{"[]", 500}}) {
    d.caps_reply = body;
    d.caps_status = status;
    EXPECT_EQ(failure(delegate(d, req)), "no cap matched role=writer (k=8, min_sim=None)");
  }
  // No call was ever made.
  for (const auto& s : d.seen) EXPECT_NE(s.target, "/call");
}

TEST(DaemonDelegate, PinnedTargetSkipsTheSearch) {
  FakeDaemon d;
  d.call_reply = R"({"result":"plain","summary":"the summary","latencyMs":5})";
  DelegateRequest req;
  req.role = "ignored";
  req.pinned = std::make_pair(std::string("P7"), std::string("cap7"));
  // The minimum of 2.0 lies above the similarity of 1 reported for a pinned target, so it is not
  // applied there.
  req.min_similarity = 2.0f;
  req.session_id = "sess-1";
  req.input = json::array({1, 2});
  auto r = delegate(d, req, d.base(), std::nullopt);
  const auto& o = outcome(r);
  EXPECT_EQ(o.cap_id, "cap7");
  EXPECT_FLOAT_EQ(o.similarity, 1.0f);
  EXPECT_EQ(o.text, "the summary");
  ASSERT_EQ(d.seen.size(), 1u);
  EXPECT_FALSE(d.seen[0].admin);
  const json body = json::parse(d.seen[0].body);
  EXPECT_EQ(body["input"], json::array({1, 2}));
  EXPECT_EQ(body["sessionId"], "sess-1");
  EXPECT_EQ(body["newSession"], false);
}

TEST(DaemonDelegate, FailuresCarryTheirStep) {
  DelegateRequest pinned;
  pinned.pinned = std::make_pair(std::string("P"), std::string("c"));
  pinned.input = json::object();
  DelegateRequest search;
  search.role = "r";
  struct Case {
    std::string name;
    std::function<void(FakeDaemon&)> setup;
    DelegateRequest req;
    std::string display;  // the text begins with it
  };
  const Case cases[] = {
      {"call status", [](FakeDaemon& d) { d.call_status = 403, d.call_reply = "nope"; }, pinned,
       "daemon HTTP 403: nope"},
      {"find status", [](FakeDaemon& d) { d.find_status = 500; }, search, "daemon HTTP 500: {}"},
      {"find json",
       [](FakeDaemon& d) {
         d.find_reply = {{"results", 5}};
       },
       search, "decode: find json: "},
      {"no capability id",
       [](FakeDaemon& d) {
         // The first candidate is malformed and the second is usable; the error shows that the
         // first is not skipped.
         d.find_reply = {{"results", {hit("P", "text", 1), hit("Q", {{"id", "b"}}, 1)}}};
       },
       search, "decode: candidate has no capability.id"},
      {"null latency", [](FakeDaemon& d) { d.call_reply = R"({"latencyMs":null})"; }, pinned,
       "decode: call json: "},
      {"incomplete signature",
       [](FakeDaemon& d) {
         d.call_reply = R"({"workspacePatchSignature":{"algorithm":"a","publicKey":"p",)"
                        R"("signatureSha256":"s","patchSha256":"h"}})";
       },
       pinned, "decode: call json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon d;
    c.setup(d);
    const std::string got = failure(delegate(d, c.req));
    EXPECT_EQ(got.rfind(c.display, 0), 0u) << got;
  }
  FakeDaemon gone;
  // Taken before the shutdown, because base() reads the port from the live server.
  const std::string base = gone.base();
  gone.server.reset();
  EXPECT_EQ(failure(delegate(gone, search, base)).rfind("transport: find: ", 0), 0u);
}

TEST(DaemonDelegate, LatencyIsTheMeasuredTimeNotTheSumWithTheDaemons) {
  FakeDaemon d;
  d.call_delay_ms = 300;
  // The reply claims 100000 ms while the call takes about 300: the claimed figure or a sum of
  // 100300 would break the upper bound, and a measure that missed the wait would break the lower
  // one.
  d.call_reply = R"({"result":{"text":"t"},"latencyMs":100000})";
  DelegateRequest req;
  req.pinned = std::make_pair(std::string("P"), std::string("c"));
  auto r = delegate(d, req);
  const auto& o = outcome(r);
  EXPECT_GE(o.latency_ms, 300u);
  EXPECT_LT(o.latency_ms, 100000u);
}

}  // namespace
}  // namespace zelk::agent::delegate
