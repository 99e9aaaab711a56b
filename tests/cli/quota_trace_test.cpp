// The quota and trace commands against a real HTTP server standing in for the daemon, with
// quotas.json under a temporary HOME.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cli/cmds/quota.h"
#include "cli/cmds/trace.h"
#include "core/files.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::cli {
namespace {

namespace beast_http = boost::beast::http;
using zelk::cmds::QuotaSet;
using zelk::cmds::QuotaShow;
using zelk::cmds::QuotaUnset;

// A loopback URL on which nothing listens.
std::string dead_url() {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. Its number has to be read before close, since a
  // closed acceptor has no local endpoint.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = a.local_endpoint().port();
  a.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

test::HttpResponse json_reply(const test::HttpRequest& req, int status, std::string body) {
  test::HttpResponse res{static_cast<beast_http::status>(status), req.version()};
  res.set(beast_http::field::content_type, "application/json");
  res.body() = std::move(body);
  // Must follow the assignment of the body, because it derives the Content-Length header from it.
  res.prepare_payload();
  return res;
}

// What one run of the command left behind: success, everything printed, and the error text, which
// stays empty on success.
struct QuotaRun {
  bool ok = false;
  std::string out;
  std::string error;
};
// Runs the command in-process with a string stream in place of the terminal. An empty command
// stands for quota without a subcommand, and the error is read only when the run failed.
QuotaRun quota(std::optional<zelk::cmds::QuotaCommand> command, const std::string& api) {
  std::ostringstream out;
  auto done = cmds::quota::run(command, api, out);
  return {static_cast<bool>(done), out.str(), done ? "" : done.error().message()};
}

// Gives each test its own HOME, so the file starts out absent. Members are built in declaration
// order, so home must stay above env, which takes its path; destruction runs the other way round.
class QuotaCommand : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv env{"HOME", home.path().string()};
  std::filesystem::path file() const { return home / ".zelk" / "quotas.json"; }
};

TEST_F(QuotaCommand, ShowWithoutFileOrDaemon) {
  // The two extra slashes show that the message repeats the address as it was given, not a trimmed
  // form.
  const std::string api = dead_url() + "//";
  auto r = quota(std::nullopt, api);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, "Quota config: " + file().string() +
                       "\n  default daily tokens: (unlimited)\n\n(daemon not reachable on " + api +
                       " — live usage unavailable)\n");
  // Showing the configuration must not create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(QuotaCommand, SetAndUnsetEditTheFileAtomically) {
  // The address "x" is no usable URL, so success here means that set works on the file without
  // needing the daemon.
  auto r = quota(QuotaSet{500000, std::nullopt, std::nullopt}, "x");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, "✓ quotas updated → " + file().string() +
                       "\n  daemon picks up changes on next inbound call (no restart needed).\n");
  EXPECT_EQ(*read_file(file()), "{\n  \"defaultDailyTokens\": 500000,\n  \"callers\": {}\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary sibling must be gone once the new content is in place.
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));

  // Each set changes what it names and keeps the rest: the default of 500000 survives both calls.
  // PZ is added first, yet the expected text lists PA first because callers are written in key
  // order. The limit 0 is stored as a value, not dropped.
  ASSERT_TRUE(quota(QuotaSet{std::nullopt, "PZ", 0}, "x").ok);
  ASSERT_TRUE(quota(QuotaSet{std::nullopt, "PA", 10}, "x").ok);
  const std::string both =
      "{\n  \"defaultDailyTokens\": 500000,\n  \"callers\": {\n    \"PA\": {\n      "
      "\"dailyTokens\": 10\n    },\n    \"PZ\": {\n      \"dailyTokens\": 0\n    }\n  }\n}";
  EXPECT_EQ(*read_file(file()), both);

  struct Refused {
    QuotaSet args;
    const char* error;
  };
  // The cases are a peer without tokens, tokens without a peer, and nothing at all. In the second,
  // the valid default of 7 does not rescue the call and must not be saved either, since a refused
  // set writes nothing.
  for (const auto& c :
       {Refused{{std::nullopt, "PB", std::nullopt},
                "--peer and --daily-tokens must be set together for per-caller overrides"},
        Refused{{7, std::nullopt, 5},
                "--peer and --daily-tokens must be set together for per-caller overrides"},
        Refused{{std::nullopt, std::nullopt, std::nullopt},
                "nothing to set. Use --default <N> or --peer <id> --daily-tokens <N>"}}) {
    auto refused = quota(c.args, "x");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, c.error);
    EXPECT_EQ(*read_file(file()), both);  // untouched
  }

  auto missing = quota(QuotaUnset{"PQ"}, "x");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "no per-caller override for `PQ`");
  auto removed = quota(QuotaUnset{"PZ"}, "x");
  ASSERT_TRUE(removed.ok);
  EXPECT_EQ(removed.out, "✓ removed override for PZ\n");
  // Reads the result back through the program's own loader: PZ is gone and PA still has its 10.
  auto config = cmds::quota::QuotaConfig::load();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->callers.size(), 1u);
  EXPECT_EQ(config->callers.at("PA").daily_tokens, 10u);
}

TEST_F(QuotaCommand, UnparsableFileIsAnError) {
  // No set has run in this test, so the directory has to be made by hand before the file can be
  // opened.
  std::filesystem::create_directories(file().parent_path());
  // Well-formed JSON with a string where a number belongs. The temporary stream closes at the end
  // of the statement, so the text is on disk before a command reads it.
  std::ofstream(file()) << "{\"defaultDailyTokens\": \"lots\"}";
  for (auto command :
       {std::optional<zelk::cmds::QuotaCommand>(),
        std::optional<zelk::cmds::QuotaCommand>(QuotaSet{1, std::nullopt, std::nullopt}),
        std::optional<zelk::cmds::QuotaCommand>(QuotaUnset{"P"})}) {
    // All three commands must fail, set included: starting from an empty configuration instead
    // would overwrite what the user had in the file.
    auto r = quota(command, dead_url());
    EXPECT_FALSE(r.ok);
    // rfind with position 0 can match only at the start, so this is a prefix test. The parser's
    // own wording after the colon is left open.
    EXPECT_EQ(r.error.rfind("parse " + file().string() + ": ", 0), 0u) << r.error;
  }
  EXPECT_EQ(*read_file(file()), "{\"defaultDailyTokens\": \"lots\"}");
}

TEST_F(QuotaCommand, ShowListsOverridesAndTodaysUsage) {
  // One call may set the default and a peer's override together.
  ASSERT_TRUE(quota(QuotaSet{1000, "12D3KooWBlocked", 0}, "x").ok);
  ASSERT_TRUE(quota(QuotaSet{std::nullopt, "P2", 50}, "x").ok);
  std::string path_seen;
  // The reply mixes good and odd rows: one without a peer, one with negative tokens and one with a
  // fraction. The handler also records the requested path, which is checked after the command
  // returns.
  test::HttpTestServer daemon([&](const test::HttpRequest& req) {
    path_seen = std::string(req.target());
    return json_reply(req, 200,
                      R"({"rows":[{"peer":"12D3KooWBlocked","tokens":7},{"tokens":3},)"
                      R"({"peer":"P2","tokens":-1},{"peer":"P3","tokens":2.5}],"sinceTsMs":1})");
  });
  // The trailing slashes must be stripped before the path is added, so the daemon sees
  // /quota/usage and not ////quota/usage.
  const std::string api = "http://127.0.0.1:" + std::to_string(daemon.port()) + "///";
  auto r = quota(QuotaShow{}, api);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(path_seen, "/quota/usage");
  // Builds an expected table row: the peer padded to 48 columns, then tokens and limit
  // right-aligned in 10 each. "P2" gets 46 spaces after it and "50" gets 8 before it. The
  // arguments must fit their columns, as the subtractions are unsigned.
  auto line = [](std::string peer, std::string tokens, std::string limit) {
    std::string s = "  " + peer + std::string(48 - peer.size(), ' ') + "  ";
    s += std::string(10 - tokens.size(), ' ') + tokens + "  ";
    // The infinity sign is three bytes in UTF-8 but one column wide, so size() would give 7 spaces
    // of padding where 9 are needed.
    const std::size_t chars = limit == "∞" ? 1 : limit.size();
    return s + std::string(10 - chars, ' ') + limit + "\n";
  };
  // A row without a peer shows "?", and token counts of -1 and 2.5 both show as 0. Peers without
  // an override, here "?" and P3, get the default of 1000 as their limit.
  EXPECT_EQ(r.out, "Quota config: " + file().string() +
                       "\n  default daily tokens: 1000\n  per-caller overrides:\n"
                       "    12D3KooWBlocked  →  blocked\n    P2  →  50\n\n"
                       "Today's usage (from caller_peer_id):\n" +
                       line("PEER", "TOKENS", "LIMIT") + line("12D3KooWBlocked", "7", "0") +
                       line("?", "3", "1000") + line("P2", "0", "50") + line("P3", "0", "1000"));

  // With no default, a 0 override and an unknown caller are both unlimited.
  ASSERT_TRUE(quota(QuotaSet{0, std::nullopt, std::nullopt}, "x").ok);
  r = quota(QuotaShow{}, api);
  ASSERT_TRUE(r.ok);
  // The same override of 0 that printed as 0 under the default of 1000 now prints as unlimited, so
  // a peer's limit column depends on the default too.
  EXPECT_NE(r.out.find(line("12D3KooWBlocked", "7", "∞")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(line("P3", "0", "∞")), std::string::npos) << r.out;
}

TEST_F(QuotaCommand, ShowWithEmptyOrOddUsageReplies) {
  struct Case {
    int status;
    const char* body;
    const char* tail;
  };
  // An empty row list gets its own message. A 200 reply of the wrong shape, or one that is not
  // JSON, prints nothing after the configuration, and status 500 is reported like an unreachable
  // daemon. None of these makes the command fail.
  for (const Case& c :
       {Case{200, R"({"rows":[]})", "Today's usage: (no inbound calls with usage yet)\n"},
        Case{200, R"({"rows":"no"})", ""}, Case{200, "[1]", ""}, Case{200, "not json", ""},
        Case{500, "{}", "(daemon not reachable"}}) {
    SCOPED_TRACE(c.body);
    test::HttpTestServer daemon(
        [&](const test::HttpRequest& req) { return json_reply(req, c.status, c.body); });
    auto r = quota(QuotaShow{}, "http://127.0.0.1:" + std::to_string(daemon.port()));
    ASSERT_TRUE(r.ok) << r.error;
    const std::string head = "  default daily tokens: (unlimited)\n\n";
    // The output begins with a temporary path, so the test finds the fixed part and examines what
    // follows it.
    const auto at = r.out.find(head);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(at + head.size()).rfind(c.tail, 0), 0u) << r.out;
    // An empty tail is a prefix of any text, so the check above proves nothing for those cases;
    // here the remainder must really be empty.
    if (std::string(c.tail).empty()) {
      EXPECT_EQ(r.out.substr(at + head.size()), "");
    }
  }
}

struct TraceRun {
  bool ok = false;
  std::string out;
  std::string error;
};
// The counterpart of quota() for the trace command: no id lists the log, an id shows one entry,
// and json switches the output format.
TraceRun trace(const std::string& api, std::optional<std::string> id, bool json) {
  std::ostringstream out;
  auto done = cmds::trace::run(api, id, json, out);
  return {static_cast<bool>(done), out.str(), done ? "" : done.error().message()};
}

TEST(TraceCommand, ListsRowsAsATableOrNdjson) {
  // The handler captures body by reference, so assigning a new text changes the next reply without
  // starting another server.
  std::string body = "[]";
  std::string target_seen;
  test::HttpTestServer daemon([&](const test::HttpRequest& req) {
    target_seen = std::string(req.target());
    return json_reply(req, 200, body);
  });
  const std::string api = "http://127.0.0.1:" + std::to_string(daemon.port());

  // An empty log prints the same sentence in both formats, so JSON mode does not give empty output
  // here.
  for (bool json : {false, true}) {
    auto r = trace(api, std::nullopt, json);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out, "(no audit entries yet)\n");
  }
  EXPECT_EQ(target_seen, "/log");

  // The second row has a string for ok and no latency, and the third is a bare number instead of
  // an object.
  body = R"([{"id":"0123456789abcdef","direction":"inbound","capability":)"
         R"("a-capability-id-of-30-chars-xx","ok":true,"latencyMs":1234},)"
         R"({"id":"short","direction":"outbound","capability":"echo","ok":"yes"},7])";
  auto r = trace(api, std::nullopt, false);
  ASSERT_TRUE(r.ok) << r.error;
  // The capability is cut to 22 characters and the id to 8. Only a boolean true earns the check
  // mark, so "yes" shows as failed, a missing latency becomes 0ms, and the number 7 still gets a
  // row of question marks.
  EXPECT_EQ(r.out,
            "OK         DIR         CAPABILITY              LATENCY  ID\n"
            "✓          inbound     a-capability-id-of-30-   1234ms  01234567\n"
            "✗          outbound    echo                        0ms  short\n"
            "✗          ?           ?                           0ms  ?\n"
            "\nrun `zelk trace <id>` to inspect one entry\n");
  r = trace(api, std::nullopt, true);
  ASSERT_TRUE(r.ok);
  // JSON mode prints one value per line, with keys in alphabetical order and nothing shortened.
  // Rows pass through unchanged, even the 7.
  EXPECT_EQ(r.out, R"({"capability":"a-capability-id-of-30-chars-xx","direction":"inbound","id":)"
                   R"("0123456789abcdef","latencyMs":1234,"ok":true})"
                   "\n"
                   R"({"capability":"echo","direction":"outbound","id":"short","ok":"yes"})"
                   "\n7\n");

  // The base URL is used as given.
  r = trace(api + "/", std::nullopt, false);
  EXPECT_EQ(target_seen, "//log");

  // Valid JSON that is not an array is an error here, whereas quota show tolerates a usage reply
  // of the wrong shape.
  body = R"({"not":"an array"})";
  r = trace(api, std::nullopt, false);
  EXPECT_FALSE(r.ok);
  r = trace(dead_url(), std::nullopt, false);
  EXPECT_FALSE(r.ok);
  // When the connection fails, the message must still name the path that was requested.
  EXPECT_NE(r.error.find("/log"), std::string::npos) << r.error;
}

TEST(TraceCommand, ShowsOneRowInFull) {
  std::string target_seen;
  // Replies by path: a full entry, a nearly empty one, and 404 for the rest.
  test::HttpTestServer daemon([&](const test::HttpRequest& req) {
    target_seen = std::string(req.target());
    if (target_seen == "/log/abc")
      return json_reply(
          req, 200,
          R"({"id":"abcdef12-full","ts":"2026-12-14T01:02:03Z","direction":"inbound",)"
          R"("capability":"echo","ok":true,"latencyMs":42,"callerPeerId":"PEER",)"
          R"("sessionId":"s1","error":"boom","peerId":7,)"
          R"("usage":{"prompt_tokens":3,"completion_tokens":4},)"
          R"("stages":[{"name":"dial","ms":3},{"ms":"x"}]})");
    if (target_seen == "/log/bare")
      return json_reply(req, 200, R"({"id":"bare","usage":null,"stages":[]})");
    return json_reply(req, 404, "no audit entry");
  });
  const std::string api = "http://127.0.0.1:" + std::to_string(daemon.port());
  auto r = trace(api, "abc", false);
  ASSERT_TRUE(r.ok) << r.error;
  // The heading takes the id from the reply, not the requested "abc". The total of 7 is the sum of
  // 3 and 4, as the reply carries none. The error line appears although ok is true, the numeric
  // peerId is left out, and a stage lacking a name or a numeric ms shows "?" or 0ms.
  EXPECT_EQ(r.out,
            "── audit abcdef12-full\n"
            "ts        2026-12-14T01:02:03Z\n"
            "direction inbound\n"
            "capability echo\n"
            "result     OK (42ms)\n"
            "caller     PEER\n"
            "session    s1\n"
            "error      boom\n"
            "usage      prompt=3  completion=4  total=7\n"
            "\nstages\n"
            "  dial                      3ms\n"
            "  ?                         0ms\n");
  r = trace(api, "bare", false);
  ASSERT_TRUE(r.ok);
  // Absent fields show as "?", and an absent ok counts as failed. A null usage and an empty stage
  // list print no section.
  EXPECT_EQ(r.out,
            "── audit bare\nts        ?\ndirection ?\ncapability ?\nresult     FAILED (0ms)\n");
  r = trace(api, "bare", true);
  // JSON mode keeps the null and the empty list that the text form leaves out.
  EXPECT_EQ(r.out, "{\"id\":\"bare\",\"stages\":[],\"usage\":null}\n");
  r = trace(api, "zz", false);
  EXPECT_FALSE(r.ok);
  // A 404 becomes a message naming the id that was asked for, in place of the server's own text.
  EXPECT_EQ(r.error, "no audit entry with id `zz`");
}

}  // namespace
}  // namespace zelk::cli
