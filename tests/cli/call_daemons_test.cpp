// POST /call between real daemons on loopback: plain calls with their audit rows, dial
// failures and time limits, streamed calls seen by an outside SSE client, async calls.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/api/call.h"
#include "cli/api/json_rejection.h"
#include "cli/daemon_support.h"
#include "http/client.h"
#include "http/json_body.h"
#include "p2p/keys.h"
#include "support/scoped_env.h"

namespace zelk::daemon_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Status 0 means no HTTP answer: it is the default, and it is also what curl's "000" turns into
// when no response came, so a comparison with a real status fails cleanly.
struct Reply {
  int status = 0;
  std::string body;
};

// POSTs a JSON body with curl; the status comes from curl's write-out.
Reply post(const std::string& url, const json& body, std::vector<std::string> extra = {}) {
  // `extra` goes in before the URL, so a caller can add headers or curl options such as --max-time
  // to the same request.
  std::vector<std::string> args{
      "-s",        "-X", "POST",          "-H", "Content-Type: application/json", "-d",
      body.dump(), "-w", "\n%{http_code}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  auto r = curl(args);
  Reply out;
  // The write-out adds the last newline of the output, so searching from the end keeps newlines
  // inside the body. Output "a\nb\n502" gives body "a\nb" and status 502.
  const auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return out;
  out.body = r.out.substr(0, nl);
  out.status = std::atoi(r.out.c_str() + nl + 1);
  return out;
}

// Runs the sqlite3 program on a daemon's database file and hands back its stdout, one line per
// row; error text on stderr is not part of the result.
std::string sql(const fs::path& db, const std::string& query) {
  return test::run_process("/usr/bin/sqlite3", {db.string(), query}).out;
}

// An executable script in `dir`.
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement. A file
  // still open for writing could not be executed.
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Gives one line "capability|ok" per outbound call, so a served echo followed by a failed nope
// reads "echo|1\nnope|0\n". The query has no ORDER BY; the tests compare the rows in the order in
// which the calls were made.
std::string outbound_rows(const Daemon& d) {
  return sql(d.state_dir() / "zelk.db",
             "select capability || '|' || ok from audit where direction = 'outbound'");
}

// The posts share one pair of daemons and build on each other: the first one dials by address, the
// later ones with a bare peer id use the connection it left, and the last check counts the rows of
// all four.
TEST(CallDaemons, PlainCallReachesThePeersCapAndLeavesTheAuditRow) {
  Daemon a, b;
  const json body = {{"peer", b.dial_addr()}, {"capability", "echo"}, {"input", {{"text", "hi"}}}};
  auto r = post(a.url("/call"), body);
  ASSERT_EQ(r.status, 200) << r.body << a.child().err();
  auto v = json::parse(r.body);
  EXPECT_EQ(v["result"]["echo"], json({{"text", "hi"}}));
  EXPECT_EQ(v["summary"], "echoed");
  EXPECT_TRUE(v["latencyMs"].is_number_unsigned());
  // The session id is reported only to a caller that asked for a new session, as the next call
  // does.
  EXPECT_FALSE(v.contains("sessionId"));
  // Members in their declared order.
  EXPECT_EQ(r.body.find("{\"result\":"), 0u) << r.body;
  // Read without waiting: the row has to be in the database by the time the caller has its answer.
  EXPECT_EQ(outbound_rows(a), "echo|1\n");

  // By peer id once connected; a fresh session is reported back.
  const json by_id = {
      {"peerId", b.peer_id()}, {"capability", "echo"}, {"input", {{"n", 2}}}, {"newSession", true}};
  r = post(a.url("/call"), by_id);
  ASSERT_EQ(r.status, 200) << r.body;
  // Latency and session id differ from run to run, so they are read from the parsed answer and put
  // into the expected text; everything else is compared byte for byte.
  v = json::parse(r.body);
  EXPECT_EQ(v["result"]["echo"], json({{"n", 2}}));
  EXPECT_EQ(v["sessionId"].get<std::string>().size(), 36u);
  // The answer's exact bytes: members in their order, each value written once, compact.
  EXPECT_EQ(r.body, "{\"result\":{\"echo\":{\"n\":2}},\"summary\":\"echoed\",\"latencyMs\":" +
                        std::to_string(v["latencyMs"].get<std::uint64_t>()) + ",\"sessionId\":\"" +
                        v["sessionId"].get<std::string>() + "\"}");

  // Texts that need escaping come back escaped as JSON writes them (UTF-8 kept as it is).
  const json escaped = {{"peerId", b.peer_id()},
                        {"capability", "echo"},
                        {"input", {{"t", "q\"b\\s\nc\x01\xc3\xa9"}}}};
  r = post(a.url("/call"), escaped);
  ASSERT_EQ(r.status, 200) << r.body;
  v = json::parse(r.body);
  EXPECT_EQ(r.body,
            "{\"result\":{\"echo\":{\"t\":\"q\\\"b\\\\s\\nc\\u0001\xc3\xa9\"}},"
            "\"summary\":\"echoed\",\"latencyMs\":" +
                std::to_string(v["latencyMs"].get<std::uint64_t>()) + "}");

  // A remote failure is 500 with its text and still an audit row.
  r = post(a.url("/call"),
           {{"peer", b.dial_addr()}, {"capability", "nope"}, {"input", json::object()}});
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("nope"), std::string::npos) << r.body;
  // Three echo calls succeeded and one nope failed, which makes four rows; the failure is recorded
  // with ok = 0.
  EXPECT_EQ(outbound_rows(a), "echo|1\necho|1\necho|1\nnope|0\n");
}

// Eight callers at once through one daemon, to one peer that lets a caller run five tasks at
// a time (its default; its rate limit is off): a quick call is done before the peer takes the
// next request, so every call is answered.
TEST(CallDaemons, EightCallersAtOnceToOnePeerAreAllAnswered) {
  Daemon a, b{{}, {"ZELK_RATE_LIMIT_PER_SEC=0"}};
  const std::string body =
      json{{"peer", b.dial_addr()}, {"capability", "echo"}, {"input", {{"n", 1}}}}.dump();
  // This first call sets up the connection before the threads start, so they do not compete over
  // the dial and measure only calls on a live link.
  ASSERT_EQ(post(a.url("/call"), json::parse(body)).status, 200);  // connected
  // 8 callers with 100 calls each make 800 requests, with up to 8 in flight against the peer's
  // limit of 5.
  constexpr int kCallers = 8, kCalls = 100;
  std::atomic<int> refused{0};
  std::mutex mu;
  std::string first;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&] {
      // Each thread has its own client, so no client state is shared; the threads share only the
      // URL, the constant body and the failure record.
      http::Client client;
      for (int n = 0; n < kCalls; ++n) {
        // `r` is empty when no HTTP answer came at all. That and any status other than 200 both
        // count as refused.
        auto r = client.post_blocking(a.url("/call"), body, "application/json");
        if (r && r->status == 200) continue;
        std::lock_guard lock(mu);
        // The post-increment yields the old count, so only the first failure stores its text; `mu`
        // keeps two threads from writing `first` together.
        if (refused++ == 0) first = r ? r->body : r.error().message();
      }
    });
  // The threads hold references to locals of this test, and `first` is read below without the
  // lock, so all of them must have ended here.
  for (auto& t : callers) t.join();
  EXPECT_EQ(refused.load(), 0) << first;
}

// Every case is refused on the request alone, so a single daemon without any peer is enough.
TEST(CallDaemons, IntakeAndTargetRefusals) {
  Daemon a;
  struct Case {
    std::string query;
    std::string body;
    std::string content_type;
    int status;
    std::string text;
  };
  // The first row leaves out capability and still gets as far as the peer check, so the field is
  // optional, while an explicit null is a 422. The two spellings of maxWaitSecs count as one field
  // given twice. A query of blanks counts as no target.
  const std::vector<Case> cases = {
      {"", R"({"input":1})", "application/json", 400, "缺 peer (multiaddr) 或 peerId"},
      {"", R"({"capability":"echo"})", "application/json", 422, "input"},
      {"", R"({"input":1,"capability":null})", "application/json", 422, "capability"},
      {"", R"({"input":1,"newSession":"yes"})", "application/json", 422, "newSession"},
      {"", R"({"input":1,"maxWaitSecs":1,"max_wait_secs":2})", "application/json", 422,
       "maxWaitSecs"},
      {"", R"({"input":1})", "text/plain", 415, ""},
      {"?stream=true", R"({"input":1})", "application/json", 400, "stream"},
      {"?stream=1&stream=1", R"({"input":1})", "application/json", 400, "stream"},
      {"", R"({"input":1,"peer":"/ip4/127.0.0.1/tcp/1"})", "application/json", 400,
       "peer multiaddr 缺 /p2p/<id>"},
      {"", R"({"input":1,"peer":"garbage"})", "application/json", 400, "bad peer: "},
      {"", R"({"input":1,"peerId":"garbage"})", "application/json", 400, "bad peerId: "},
      {"", R"({"input":1,"query":"   "})", "application/json", 400, "缺 peer"},
  };
  for (const auto& c : cases) {
    auto r = curl({"-s", "-X", "POST", "-H", "Content-Type: " + c.content_type, "-d", c.body, "-w",
                   "\n%{http_code}", a.url("/call" + c.query)});
    const auto nl = r.out.rfind('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(std::atoi(r.out.c_str() + nl + 1), c.status) << c.query << " " << c.body << r.out;
    // An empty expected text is found at position 0 of any body, so the 415 case checks the status
    // alone.
    EXPECT_NE(r.out.substr(0, nl).find(c.text), std::string::npos) << c.body << " " << r.out;
  }
}

// POST /call shortens the rejection of a body that does not fit the request exactly as the
// API's rewrite layer shortens every other route's: the same status and the same text,
// whatever the fault (missing field, wrong type at the top or deep inside, duplicate or
// unknown keys, malformed JSON, no object at all).
TEST(CallDaemons, BodyRejectionsAreShortenedAsTheRewriteLayerDoes) {
  // The expected answer is computed in this process by running the same bytes through json_body
  // and the shortener; the daemon's answer over HTTP must then match it in status and text.
  Daemon a;
  const std::vector<std::string> bodies = {
      R"({"capability":"echo"})",
      R"({"input":1,"capability":5})",
      R"({"input":1,"peerId":{"deep":[1]}})",
      R"({"input":1,"attachments":[{"name":5}]})",
      R"({"input":1,"attachments":[{"token":"t","name":"n","size":"big"}]})",
      R"({"input":1,"input":2,"newSession":"x"})",
      R"({"input":1,"surplus":true,"maxWaitSecs":-1})",
      R"({"input":1,"sessionId":)",
      R"("just text")",
  };
  int shortened = 0;
  for (const auto& body : bodies) {
    http::Request req;
    req.method = "POST";
    req.headers.set("Content-Type", "application/json");
    req.body = body;
    auto read = http::json_body<cli::api::call::CallReq>(req);
    // A body that parsed would have no refusal to read below, so every case in the list must fail
    // to fit CallReq.
    ASSERT_FALSE(read) << body;
    const http::Response& refusal = read.refusal();
    ASSERT_GE(refusal.status, 400) << body;
    ASSERT_LT(refusal.status, 500) << body;
    // This phrase marks the texts that the shortening applies to. A refusal without it is expected
    // to reach the client word for word.
    const bool rewritten = refusal.body.find("Failed to deserialize") != std::string::npos;
    if (rewritten) ++shortened;
    const std::string expected =
        rewritten ? api::shorten_json_rejection(refusal.body) : refusal.body;

    // The same body goes to the real route, sent with the same content type as the request built
    // above.
    const auto r = curl({"-s", "-X", "POST", "-H", "Content-Type: application/json", "-d", body,
                         "-w", "\n%{http_code}", a.url("/call")});
    const auto nl = r.out.rfind('\n');
    ASSERT_NE(nl, std::string::npos) << body;
    EXPECT_EQ(std::atoi(r.out.c_str() + nl + 1), refusal.status) << body;
    EXPECT_EQ(r.out.substr(0, nl), expected) << body;
  }
  EXPECT_GE(shortened, 5);  // the cases reach the rule, not only the refusals it leaves alone
}

TEST(CallDaemons, ClosedPortIs502WithTheDialHint) {
  Daemon a;
  // A peer that nobody runs, at a port where nobody listens.
  const std::string nobody = p2p::Keypair::generate().peer_id().to_string();
  // The id is freshly generated and therefore well formed, so the address passes the checks that
  // answer 400 and the failure comes from the dial itself.
  const std::string closed = "/ip4/127.0.0.1/tcp/" + std::to_string(free_port()) + "/p2p/" + nobody;
  auto r =
      post(a.url("/call"), {{"peer", closed}, {"capability", "echo"}, {"input", json::object()}});
  EXPECT_EQ(r.status, 502);
  // rfind with start position 0 can match only at the very beginning, so this is a "starts with"
  // test; the underlying error after the prefix depends on the system and is left open.
  EXPECT_EQ(r.body.rfind("✗ zelk could not dial peer at " + closed + "\n  underlying error: ", 0),
            0u)
      << r.body;
  EXPECT_NE(r.body.find("\n  diagnose: `zelk doctor`\n"), std::string::npos) << r.body;
  EXPECT_EQ(outbound_rows(a), "");  // a failed dial writes no audit row
}

TEST(CallDaemons, TimeLimitsAnswer504) {
  // Declared before the daemons and so destroyed after them: the script's directory outlives the
  // daemon that runs the script.
  test::TempDir tmp;
  // The script prints nothing for 4 seconds, so a 1 second limit runs out whether it counts
  // silence or total time.
  const auto slow = script(tmp.path(), "slow.sh", "sleep 4\necho done\n");
  // --bridge slow=<path> offers the script as the capability "slow", the name the calls below use.
  Daemon b({"--no-sandbox", "--bridge", "slow=" + slow.string()}, {"ZELK_CGROUP_DISABLE=1"});
  Daemon idle;
  Daemon wall({}, {"ZELK_TIMEOUT_MODE=wall"});
  // Both callers use the same peer and the same request; only their ZELK_TIMEOUT_MODE differs, and
  // with it the mode named in the answer.
  for (auto* a : {&idle, &wall}) {
    const auto begin = std::chrono::steady_clock::now();
    auto r = post(a->url("/call"), {{"peer", b.dial_addr()},
                                    {"capability", "slow"},
                                    {"input", {{"prompt", "x"}}},
                                    {"maxWaitSecs", 1}});
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(r.status, 504) << r.body;
    const std::string mode = a == &wall ? "Wall" : "Idle";
    EXPECT_EQ(r.body,
              "call timed out after 1s (mode=" + mode + "; ZELK_TIMEOUT_MODE=none disables this)");
    // Under 4 seconds means the caller was answered before the script could have finished.
    EXPECT_LT(took, std::chrono::seconds(4));
    // The call had reached the peer, so unlike a failed dial it leaves a row, marked as failed.
    EXPECT_EQ(outbound_rows(*a), "slow|0\n");
  }
}

// A task limit set through the admin API governs the next call, and the lifecycle view shows it.
TEST(CallDaemons, TaskTimeoutSetAtRunTimeLimitsTheNextCall) {
  test::TempDir tmp;
  const auto slow = script(tmp.path(), "slow.sh", "sleep 4\necho done\n");
  Daemon b({"--no-sandbox", "--bridge", "slow=" + slow.string()}, {"ZELK_CGROUP_DISABLE=1"});
  Daemon a({}, {"ZELK_TIMEOUT_MODE=wall"});
  // Kept as two separate curl arguments, so it can be passed whole as `extra` to post or piece by
  // piece to curl.
  const std::vector<std::string> token = {"-H", "X-Zelk-Admin-Token: " + admin_token(a)};
  auto set =
      post(a.url("/admin/set-env"), {{"key", "ZELK_TASK_TIMEOUT_SECS"}, {"value", "1"}}, token);
  ASSERT_EQ(set.status, 200) << set.body;
  auto life = json::parse(curl({token[0], token[1], a.url("/admin/lifecycle-config")}).out);
  EXPECT_EQ(life["taskTimeoutSec"], 1);

  const auto begin = std::chrono::steady_clock::now();
  // No maxWaitSecs here: the 1 second in the answer can come only from the setting made above.
  auto r = post(a.url("/call"),
                {{"peer", b.dial_addr()}, {"capability", "slow"}, {"input", {{"prompt", "x"}}}});
  EXPECT_EQ(r.status, 504) << r.body;
  EXPECT_EQ(r.body, "call timed out after 1s (mode=Wall; ZELK_TIMEOUT_MODE=none disables this)");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));

  // Cleared, the daemon's own limit is back.
  ASSERT_EQ(post(a.url("/admin/set-env"), {{"key", "ZELK_TASK_TIMEOUT_SECS"}}, token).status, 200);
  life = json::parse(curl({token[0], token[1], a.url("/admin/lifecycle-config")}).out);
  EXPECT_EQ(life["taskTimeoutSec"], 1800);
  // The same 4 second script now fits well within the 1800 second limit and runs to its end.
  auto slow_ok =
      post(a.url("/call"),
           {{"peer", b.dial_addr()}, {"capability", "slow"}, {"input", {{"prompt", "x"}}}});
  EXPECT_EQ(slow_ok.status, 200) << slow_ok.body;
}

// The events of an SSE body: (name, data) pairs in order.
std::vector<std::pair<std::string, json>> sse_events(const std::string& text) {
  std::vector<std::pair<std::string, json>> out;
  // Matches an event line directly followed by its data line and skips everything else, so HTTP
  // headers in the text do no harm. "event: chunk\ndata: {\"text\":\"a\"}\n" gives the name
  // "chunk" and the parsed object.
  std::regex ev("event: ([^\n]*)\ndata: ([^\n]*)\n");
  // Data that is not JSON is kept as a discarded value instead of throwing, so the event still
  // counts and a later comparison reports it.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), ev); it != std::sregex_iterator();
       ++it)
    out.emplace_back((*it)[1], json::parse((*it)[2].str(), nullptr, false));
  return out;
}

// Three streamed calls from one daemon: one read to its end, one whose client leaves early, and
// one that fails before dialing. The second audit check expects the row of the first call too, so
// the order matters.
TEST(CallDaemons, StreamedCallSeenByCurlAndAuditedAfterTheClientLeft) {
  test::TempDir tmp;
  const auto lines = script(tmp.path(), "lines.sh", "echo one\necho two\n");
  const auto slow = script(tmp.path(), "slow.sh", "sleep 2\necho late\n");
  Daemon b({"--no-sandbox", "--bridge", "lines=" + lines.string()}, {"ZELK_CGROUP_DISABLE=1"});
  Daemon c({"--no-sandbox", "--bridge", "slow=" + slow.string()}, {"ZELK_CGROUP_DISABLE=1"});
  Daemon a;
  const json body = {
      {"peer", b.dial_addr()}, {"capability", "lines"}, {"input", {{"prompt", "go"}}}};
  // -i puts the response headers into the same output, where the content type is checked; -N turns
  // off curl's output buffering.
  auto r = curl({"-s", "-N", "-i", "-X", "POST", "-H", "Content-Type: application/json", "-d",
                 body.dump(), a.url("/call?stream=1")});
  ASSERT_NE(r.out.find("text/event-stream"), std::string::npos) << r.out;
  auto events = sse_events(r.out);
  // One progress event, at least two chunks and the result make four.
  ASSERT_GE(events.size(), 4u) << r.out;
  EXPECT_EQ(events.front().first, "progress");
  EXPECT_EQ(events.front().second, json({{"capability", "lines"}, {"stage", "dialing"}}));
  std::string chunks;
  // Covers everything between the first and the last event. With four events `i` takes 1 and 2,
  // and both must be chunks.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "chunk") << r.out;
    // The texts are joined before searching, so it does not matter how the script's output was cut
    // into chunks.
    chunks += events[i].second["text"].get<std::string>();
  }
  EXPECT_NE(chunks.find("one"), std::string::npos) << r.out;
  EXPECT_NE(chunks.find("two"), std::string::npos) << r.out;
  EXPECT_EQ(events.back().first, "result") << r.out;
  EXPECT_TRUE(events.back().second["latencyMs"].is_number_unsigned());
  EXPECT_EQ(outbound_rows(a), "lines|1\n");

  // A client that leaves before the end: the call runs on and its row is written.
  const json slow_body = {
      {"peer", c.dial_addr()}, {"capability", "slow"}, {"input", {{"prompt", "x"}}}};
  // curl gives up after 1 second while the script needs 2, so the client is gone before "late" is
  // printed.
  curl({"-s", "-N", "--max-time", "1", "-X", "POST", "-H", "Content-Type: application/json", "-d",
        slow_body.dump(), a.url("/call?stream=1")});
  // With no client left there is no answer to wait for, so the audit table itself is polled for
  // the second row.
  EXPECT_TRUE(wait_until([&] { return outbound_rows(a) == "lines|1\nslow|1\n"; }, 10s))
      << outbound_rows(a);

  // A target without /p2p/: dialing, then the error.
  const json bad = {{"peer", "/ip4/127.0.0.1/tcp/1"}, {"capability", "echo"}, {"input", 1}};
  r = curl({"-s", "-N", "-X", "POST", "-H", "Content-Type: application/json", "-d", bad.dump(),
            a.url("/call?stream=1")});
  events = sse_events(r.out);
  // By now the stream has begun, so the refusal arrives as an error event; its code and message
  // are what a plain call gets as status and body.
  ASSERT_EQ(events.size(), 2u) << r.out;
  EXPECT_EQ(events[1].first, "error");
  EXPECT_EQ(events[1].second, json({{"code", 400}, {"message", "peer multiaddr 缺 /p2p/<id>"}}));
}

}  // namespace
}  // namespace zelk::daemon_test

namespace zelk::daemon_test {
namespace {

// The one held call's pending file name, once there is exactly one.
std::optional<std::string> held_file(const Daemon& d) {
  // If the directory does not exist, the error goes into `ec` and the loop has nothing to visit,
  // so the result is empty rather than an exception.
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d.state_dir() / "approvals" / "pending", ec))
    if (e.path().extension() == ".json") names.push_back(e.path().stem().string());
  // None and several both give an empty result, so a caller that polls simply tries again.
  if (names.size() != 1) return std::nullopt;
  return names.front();
}

// The held call blocks until someone decides, so it runs in its own thread, with a second thread
// watching the approval events. The main thread finds the pending file, redirects the call from B
// to C, and then joins both threads before reading what they wrote.
TEST(CallDaemons, ForwardedCallIsHeldWatchedAndPickedOrTimedOut) {
  Daemon b, c;
  Daemon a({}, {"ZELK_CHAIN_APPROVAL_TIMEOUT_SECS=20"});
  // A knows C already (a plain call), so that a pick by peer id reaches it.
  ASSERT_EQ(post(a.url("/call"),
                 {{"peer", c.dial_addr()}, {"capability", "echo"}, {"input", json::object()}})
                .status,
            200);
  test::ProcessOutput watched;
  std::thread watcher([&] {
    // curl ends by itself after 6 seconds, which is what lets the join below return. The hold and
    // the pick must both happen within that time to be seen.
    watched = curl({"-s", "-N", "--max-time", "6", a.url("/approvals/watch")});
  });
  // Gives the watcher time to connect, so that it is listening when the call is held.
  std::this_thread::sleep_for(500ms);
  Reply held;
  const json body = {
      {"peer", b.dial_addr()}, {"capability", "echo"}, {"input", {{"text", "hold me"}}}};
  // The parent task header is what makes this a forwarded call that is held; the plain call to C
  // above had none and went straight through.
  std::thread caller([&] { held = post(a.url("/call"), body, {"-H", "X-Zelk-Parent-Task: t-1"}); });
  std::optional<std::string> id;
  // Each try stores its finding in `id`, so after success it holds the name under which the call
  // is decided.
  EXPECT_TRUE(wait_until([&] { return (id = held_file(a)).has_value(); }, 10s));
  ASSERT_TRUE(id);
  auto pending = json::parse(slurp(a.state_dir() / "approvals" / "pending" / (*id + ".json")));
  EXPECT_EQ(pending["dstPeer"], b.peer_id());
  EXPECT_EQ(pending["inputPreview"], "hold me");
  EXPECT_EQ(pending["srcTaskId"], "t-1");
  auto listed = json::parse(curl({"-s", a.url("/approvals/chain")}).out);
  EXPECT_EQ(listed["count"], 1);

  // Deciding needs the admin token.
  auto refused = post(a.url("/approvals/chain/" + *id + "/pick"),
                      {{"peerId", c.peer_id()}, {"capId", "echo"}});
  // The refused pick must leave the call pending, since the same pick with the token succeeds
  // next.
  EXPECT_EQ(refused.status, 403);
  const std::vector<std::string> admin{"-H", "X-Zelk-Admin-Token: " + admin_token(a)};
  auto picked = post(a.url("/approvals/chain/" + *id + "/pick"),
                     {{"peerId", c.peer_id()}, {"capId", "echo"}}, admin);
  EXPECT_EQ(picked.status, 200) << picked.body;
  EXPECT_EQ(json::parse(picked.body),
            json({{"capId", "echo"}, {"peerId", c.peer_id()}, {"picked", *id}}));
  // `held` is written by the caller thread and may be read only after this join.
  caller.join();
  ASSERT_EQ(held.status, 200) << held.body;
  // The request body had no such member: the daemon adds the header's task id to the input, and
  // C's echo shows it.
  EXPECT_EQ(json::parse(held.body)["result"]["echo"]["__zelkParentTaskId"], "t-1");
  EXPECT_FALSE(held_file(a));
  // The call went to C: B never served it.
  EXPECT_EQ(
      sql(b.state_dir() / "zelk.db", "select count(*) from audit where direction = 'inbound'"),
      "0\n");
  // Two rows: the plain call that introduced C, and the picked one.
  EXPECT_EQ(
      sql(c.state_dir() / "zelk.db", "select count(*) from audit where direction = 'inbound'"),
      "2\n");
  // An id can be decided once. After the pick it is no longer pending, so even an accept with the
  // token finds nothing.
  auto again = post(a.url("/approvals/chain/" + *id + "/accept"), json::object(), admin);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "no pending chain approval id=" + *id);
  // Waits for curl's own time limit; `watched` is complete only after that.
  watcher.join();
  EXPECT_NE(
      watched.out.find("event: chain.pending\ndata: {\"type\":\"chain.pending\",\"id\":\"" + *id),
      std::string::npos)
      << watched.out;
  EXPECT_NE(watched.out.find("\"decision\":\"pick\""), std::string::npos) << watched.out;

  // Nobody decides: 408 after the timeout, and the file is gone.
  Daemon impatient({}, {"ZELK_CHAIN_APPROVAL_TIMEOUT_SECS=1"});
  // Same target and input as before; with a 1 second limit and nobody deciding, the request itself
  // returns.
  auto timed_out = post(impatient.url("/call"), body, {"-H", "X-Zelk-Parent-Task: t-2"});
  EXPECT_EQ(timed_out.status, 408);
  EXPECT_EQ(timed_out.body, "chain-call approval timed out");
  EXPECT_FALSE(held_file(impatient));
  // A room this daemon does not run gets no pass.
  auto room = post(impatient.url("/call"), body, {"-H", "X-Zelk-Parent-Task: room:7"});
  EXPECT_EQ(room.status, 408);
}

TEST(CallDaemons, AsyncCallMirrorsThePeersTask) {
  test::TempDir tmp;
  const auto lines = script(tmp.path(), "lines.sh", "echo one\nsleep 1\necho two\n");
  Daemon b({"--no-sandbox", "--bridge", "lines=" + lines.string()}, {"ZELK_CGROUP_DISABLE=1"});
  Daemon a;
  const json body = {
      {"peer", b.dial_addr()}, {"capability", "lines"}, {"input", {{"prompt", "go"}}}};
  // Given both flags, async decides the form of the answer: a JSON object with a task id, not an
  // event stream.
  auto r = post(a.url("/call?async=1&stream=1"), body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto started = json::parse(r.body);
  EXPECT_EQ(started["status"], "running");
  const std::string id = started["taskId"];
  // This follows the task on A, which passes on the stages and output of the task running on B.
  auto streamed = curl({"-s", "-N", "--max-time", "15", a.url("/task/" + id + "/stream")});
  auto events = sse_events(streamed.out);
  std::vector<std::string> stages;
  std::string chunks;
  for (const auto& [name, data] : events) {
    if (name == "progress") stages.push_back(data["stage"]);
    if (name == "chunk") chunks += data["text"].get<std::string>();
  }
  // Protects the two index accesses below.
  ASSERT_GE(stages.size(), 2u) << streamed.out;
  // The stream is opened after the POST has returned, yet it must begin with the dialing stage, so
  // events from before the reader came have to reach it as well.
  EXPECT_EQ(stages[0], "dialing");
  EXPECT_EQ(stages[1], "remote-accepted");
  EXPECT_NE(chunks.find("one"), std::string::npos) << streamed.out;
  EXPECT_NE(chunks.find("two"), std::string::npos) << streamed.out;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "result") << streamed.out;
  // The audit row may be written shortly after the result event, hence the wait.
  EXPECT_TRUE(wait_until([&] { return outbound_rows(a) == "lines|1\n"; }, 5s)) << outbound_rows(a);
}

// The lines of a log text that contain `needle`, in order.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // Lines come without their newline; a last line that is not finished yet is included too, which
  // matters when the log is read while the daemon runs.
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

// B logs every status poll and cancel it receives (DEBUG of the inbound runtime), so the
// requests A sends are counted where they arrive.
TEST(CallDaemons, CancellingAnAsyncCallSendsThePeerExactlyOneCancel) {
  test::TempDir tmp;
  // The 30 second sleep keeps the remote task running throughout the test, so the cancel meets a
  // live task.
  const auto slow = script(tmp.path(), "slow.sh", "echo started\nsleep 30\necho late\n");
  Daemon b({"--no-sandbox", "--bridge", "slow=" + slow.string()},
           {"ZELK_CGROUP_DISABLE=1", "ZELK_LOG=zelk_agent::runtime::inbound=debug", "NO_COLOR=1"});
  Daemon a;
  auto r = post(a.url("/call?async=1"),
                {{"peer", b.dial_addr()}, {"capability", "slow"}, {"input", {{"prompt", "x"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = json::parse(r.body)["taskId"];

  // Wait until A polls B's task, then cancel on A.
  ASSERT_TRUE(wait_until(
      [&] { return lines_with(b.child().out(), "task-status-request").size() >= 2; }, 20s))
      << b.child().out();
  auto cancel = post(a.url("/task/" + id + "/cancel"), json::object());
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  ASSERT_TRUE(
      wait_until([&] { return !lines_with(b.child().out(), "task-cancel-request").empty(); }, 10s));
  std::this_thread::sleep_for(3500ms);  // three more poll intervals

  // One copy of the log serves all checks below; positions taken from separate reads could not be
  // compared.
  const std::string log = b.child().out();
  const auto cancels = lines_with(log, "task-cancel-request");
  // Counted after the pause above, so a repeated cancel would have had time to arrive.
  ASSERT_EQ(cancels.size(), 1u) << log;
  const auto polls = lines_with(log, "task-status-request");
  const std::regex task_re("task_id=\"([^\"]+)\"");
  std::smatch polled, cancelled;
  ASSERT_TRUE(std::regex_search(polls.front(), polled, task_re)) << polls.front();
  ASSERT_TRUE(std::regex_search(cancels.front(), cancelled, task_re)) << cancels.front();
  EXPECT_EQ(polled[1], cancelled[1]);  // the remote task's id, not A's
  EXPECT_NE(polled[1], id);
  // Nothing is polled after the cancel.
  EXPECT_GT(log.find(cancels.front()), log.rfind("task-status-request")) << log;

  // Searches the whole snapshot text, so the check does not depend on which member carries the
  // state.
  auto snap = json::parse(curl({a.url("/task/" + id)}).out, nullptr, false);
  EXPECT_NE(snap.dump().find("cancelled"), std::string::npos) << snap.dump();
}

}  // namespace
}  // namespace zelk::daemon_test

namespace zelk::daemon_test {
namespace {

// A `zelk serve` whose HOME is prepared before it starts (the caller's caps.json).
struct PreparedDaemon {
  fs::path home;
  // Both ports are chosen by the member initialisers, before the constructor body puts them on the
  // command line.
  std::uint16_t api = free_port();
  std::uint16_t peer = free_port();
  // Optional because the child can start only after the constructor body has built its environment
  // and arguments.
  std::optional<Child> child;
  PreparedDaemon(const fs::path& home_dir, std::vector<std::string> env) : home(home_dir) {
    auto full = base_env(home);
    full.insert(full.end(), env.begin(), env.end());
    child.emplace(home,
                  std::vector<std::string>{"serve", "--port", std::to_string(peer), "--api-port",
                                           std::to_string(api), "--no-announce", "--no-sandbox"},
                  full);
  }
  ~PreparedDaemon() {
    // Asks the daemon to stop and gives it up to 20 seconds, so it is not left using its home
    // directory while the test removes it.
    child->signal(SIGTERM);
    child->wait(20s);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(api) + path;
  }
  std::string dial_addr() const {
    // Needs an API that already answers: without a JSON object from /info, value() throws. Wait
    // for /health first.
    auto info = json::parse(curl({url("/info")}).out, nullptr, false);
    return "/ip4/127.0.0.1/tcp/" + std::to_string(peer) + "/p2p/" +
           info.value("peerId", std::string());
  }
};

// B returns a file of 6 MiB, and A must fetch it, save it below its working directory and report
// the path. Calling twice with the same request id also shows how a name that is already taken is
// handled.
TEST(CallDaemons, LargeReturnedFileIsFetchedBackAndSaved) {
  test::TempDir tmp;
  // Six MiB of pseudo-random bytes, returned by B's cap through the emit protocol.
  const fs::path big = tmp.path() / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    // A fixed start value gives the same bytes on every run. It must not be zero, because the
    // shifts and xors below would then yield zeros forever.
    std::uint64_t x = 88172645463325252ull;
    // 6 << 20 is 6,291,456 bytes, written 8 at a time in 786,432 rounds.
    for (int i = 0; i < (6 << 20) / 8; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      out.write(reinterpret_cast<const char*>(&x), 8);
    }
  }
  // The script prints a single JSON line in three parts: the head up to the opening quote of
  // "data", the file as base64, and the tail with the closing newline. -w0 stops base64 from
  // wrapping, since line breaks would split the JSON string. The 6,291,456 bytes become 8,388,608
  // characters.
  const auto emit =
      script(tmp.path(), "emit.sh",
             "printf '{\"__zelk_emit\":{\"seq\":1,\"attachment\":{\"type\":\"inline\","
             "\"name\":\"big.bin\",\"mimeType\":\"application/octet-stream\","
             "\"data\":\"'\nbase64 -w0 " +
                 big.string() + "\nprintf '\"}}}\\n'\necho done\n");
  const fs::path b_home = tmp.path() / "b";
  fs::create_directories(b_home / ".zelk");
  const json caps = json::array({{{"id", "files"},
                                  {"cmd", emit.string()},
                                  {"experimentalEmits", json::array({"attachment"})}}});
  // Written and closed before the daemon below starts, so the capability is there when it comes
  // up.
  std::ofstream(b_home / ".zelk" / "caps.json") << caps.dump();
  PreparedDaemon b(b_home, {"ZELK_CGROUP_DISABLE=1"});
  ASSERT_TRUE(
      wait_until([&] { return curl({b.url("/health")}).out.find("ok") != std::string::npos; }, 20s))
      << b.child->err();
  // The daemon saves below its working directory: it starts in a directory of this test's.
  const fs::path cwd = tmp.path() / "cwd";
  fs::create_directories(cwd);
  // The child takes over the working directory at its start, so the change is needed only around
  // the next line and is dropped right after it.
  std::optional<test::ScopedCwd> in_cwd(std::in_place, cwd);
  Daemon a({}, {"ZELK_FEATURE_REVERSE_ATTACHMENTS=1", "ZELK_ATTACHMENT_DECRYPT_TO_DISK=1"});
  in_cwd.reset();
  // Names the folder the file is saved in; the process id keeps runs in different processes apart.
  const std::string request_id = "req-big-" + std::to_string(::getpid());
  const json body = {{"peer", b.dial_addr()},
                     {"capability", "files"},
                     {"input", {{"prompt", "go"}, {"__zelkTaskId", request_id}}},
                     {"attachSave", "auto"}};
  // sha256sum prints 64 hex digits and then the file name. Cutting at 64 leaves the digest, which
  // can be compared between files of different names.
  const std::string expected =
      test::run_process("/usr/bin/sha256sum", {big.string()}).out.substr(0, 64);
  std::vector<std::string> names;
  // Both rounds send the same body, so the second save finds "big.bin" present and must choose
  // "big (1).bin" instead of overwriting it.
  for (int i = 0; i < 2; ++i) {
    auto r = post(a.url("/call"), body, {"--max-time", "60"});
    ASSERT_EQ(r.status, 200) << r.body << b.child->err();
    auto saved = json::parse(r.body)["result"]["__attachments_saved"];
    ASSERT_EQ(saved.size(), 1u) << r.body;
    ASSERT_TRUE(saved[0].contains("path")) << r.body;
    const fs::path path = saved[0]["path"].get<std::string>();
    names.push_back(path.filename().string());
    EXPECT_EQ(path.parent_path().filename(), request_id);
    // Equal digests show that the saved copy is byte for byte the file B sent.
    EXPECT_EQ(test::run_process("/usr/bin/sha256sum", {path.string()}).out.substr(0, 64), expected);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "big (1).bin"}));
  EXPECT_TRUE(fs::is_directory(cwd / ".zelk" / "attachments" / request_id));
}

}  // namespace
}  // namespace zelk::daemon_test
