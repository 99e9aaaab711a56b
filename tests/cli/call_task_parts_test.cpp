// The pieces of the call, task, action and approvals commands, and the real binary against a
// scripted local server where a real daemon cannot be made to answer as needed (overload with
// a chosen Retry-After, a stream of nothing but an error, a failing task view).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "cli/cmds/action.h"
#include "cli/cmds/approvals.h"
#include "cli/cmds/call.h"
#include "cli/cmds/call_args.h"
#include "cli/cmds/task.h"
#include "cli/daemon_support.h"
#include "cli/terminal_text.h"
#include "http/server_fixture.h"

namespace zelk::cli::cmds::callcmd_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(CallParts, SchemaFaults) {
  // The 7 among the required names is there to be skipped: input with just "a" is told that "b" is
  // missing. "b" has no entry under properties, so its type is not checked.
  const json schema = {{"required", {"a", 7, "b"}},
                       {"properties",
                        {{"a", {{"type", "string"}}},
                         {"n", {{"type", "integer"}}},
                         {"t", {{"type", {"string", "null"}}}}}}};
  // Missing fields are looked for before types, and the first fault found is the one returned.
  // Input that is not an object is treated as having no fields. For "integer" the value counts,
  // not the way it is written: 5.0 passes and 5.5 does not.
  struct Case {
    json input;
    std::optional<std::string> fault;
  } cases[] = {
      {json("text"), "缺必填字段 'a'"},
      {json::object(), "缺必填字段 'a'"},
      {{{"a", "x"}}, "缺必填字段 'b'"},
      {{{"a", 1}, {"b", 1}}, "字段 'a' 类型不匹配：schema 要 string，给的是 number"},
      {{{"a", "x"}, {"b", 1}, {"n", 5}}, std::nullopt},
      {{{"a", "x"}, {"b", 1}, {"n", 5.0}}, std::nullopt},
      {{{"a", "x"}, {"b", 1}, {"n", 5.5}}, "字段 'n' 类型不匹配：schema 要 integer，给的是 number"},
      {{{"a", "x"}, {"b", 1}, {"n", "5"}}, "字段 'n' 类型不匹配：schema 要 integer，给的是 string"},
      {{{"a", "x"}, {"b", 1}, {"t", 3}}, std::nullopt},  // a list of types is not compared
  };
  for (const auto& c : cases) EXPECT_EQ(call::schema_fault(schema, c.input), c.fault) << c.input;
}

TEST(CallParts, RequestBody) {
  zelk::cmds::Call args;
  args.peer_id = "12D3KooWx";
  args.cap = "echo";
  // The threshold is a float widened to double for JSON, which is why 0.7 appears as
  // 0.699999988079071 in the expected text.
  args.threshold = 0.7f;
  args.new_session = true;
  // Input that does not parse as JSON is sent as a plain string instead of being refused.
  args.input = "not json";
  EXPECT_EQ(
      call::request_body(args).dump(),
      R"({"capability":"echo","input":"not json","k":3,"newSession":true,"peerId":"12D3KooWx","similarityThreshold":0.699999988079071})");
  args = {};
  // JSON has no infinity, so the library writes null, but the key stays. The peer, capability and
  // session flag, which are unset here, are left out of the body, while input falls back to an
  // empty object.
  args.threshold = std::numeric_limits<float>::infinity();
  EXPECT_EQ(call::request_body(args).dump(), R"({"input":{},"k":3,"similarityThreshold":null})");
}

TEST(CallParts, SseBlocksAndRetryAfter) {
  // The second block has a comment and an id, which are ignored, and no event name, so it becomes
  // "message". Its second data line is empty once the carriage return is dropped, and joining with
  // a newline gives "a\n". The third block has no blank line after it and is still delivered.
  auto blocks = call::split_sse(
      "event: progress\ndata: {\"stage\":\"x\"}\n\n: comment\nid: 3\ndata:  a\ndata:\r\n\n"
      "event:  result \ndata: {\ndata: }");
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].event, "progress");
  EXPECT_EQ(blocks[1].event, "message");
  EXPECT_EQ(blocks[1].data, "a\n");
  EXPECT_EQ(blocks[2].event, "result");
  EXPECT_EQ(blocks[2].data, "{\n}");

  // Whole seconds are honoured, with or without a plus sign. A missing header, the HTTP date form
  // and a negative number all give the default of 5.
  EXPECT_EQ(call::retry_after_secs(std::nullopt), 5u);
  EXPECT_EQ(call::retry_after_secs("30"), 30u);
  EXPECT_EQ(call::retry_after_secs("+2"), 2u);
  EXPECT_EQ(call::retry_after_secs("Wed, 21 Oct 2026 07:28:00 GMT"), 5u);
  EXPECT_EQ(call::retry_after_secs("-1"), 5u);
}

TEST(TaskParts, ListRowsAgesAndDeadline) {
  EXPECT_EQ(task::age_text(59), "59s");
  EXPECT_EQ(task::age_text(61), "1m1s");
  EXPECT_EQ(task::age_text(3600), "1h0m");
  // 7325 seconds are 2 hours, 2 minutes and 5 seconds; once hours are shown the seconds are
  // dropped.
  EXPECT_EQ(task::age_text(7325), "2h2m");
  // A negative age, as when the two clocks disagree, is printed as it is and not broken into
  // minutes.
  EXPECT_EQ(task::age_text(-3), "-3s");
  // The fixed time lies 61 seconds after the row's createdAt, so the result does not depend on the
  // real clock.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'061));
  const json row = {{"id", "t1"},
                    {"capability", std::string(25, 'c')},
                    {"status", {{"state", "running"}}},
                    {"createdAt", "2027-01-15T08:00:00Z"}};
  const std::string line = task::list_row(row, now);
  // The id column is 38 wide, then two spaces, so the capability starts at offset 40.
  EXPECT_EQ(line.substr(0, 40), "t1" + std::string(36, ' ') + "  ");
  // A capability of 25 characters is cut to 23 plus an ellipsis, which fills a column of 24.
  EXPECT_NE(line.find(std::string(23, 'c') + "…"), std::string::npos) << line;
  // 40 plus the 24 of the capability column and a gap of 2 is where the state begins. A status
  // that is a bare string has no state inside it, so "?" is shown.
  EXPECT_EQ(task::list_row(json{{"status", "running"}}, now).substr(40 + 26, 1), "?");
  // A row that is not an object still produces a line, so one odd entry does not stop the listing.
  EXPECT_EQ(task::list_row(json(3), now).back(), '?');

  EXPECT_FALSE(task::deadline_after(std::nullopt));
  // Zero is a deadline that has already passed by the time it is compared, unlike the absent value
  // above, which means no deadline at all.
  auto d = task::deadline_after(0);
  ASSERT_TRUE(d);
  EXPECT_LE(*d, std::chrono::steady_clock::now());
  // So many seconds do not fit the steady clock. The result is no deadline, where a wrapped sum
  // could land in the past and end the wait at once.
  EXPECT_FALSE(task::deadline_after(std::numeric_limits<std::uint64_t>::max()));
}

TEST(ActionParts, ResultParseErrorsNameThePositionOnly) {
  // The string is left open on the second line, so the parser fails right beside the secret. The
  // message may give line and column but must not quote the input, since a result can hold private
  // values.
  auto bad = action::parse_result("{\"value\":\n  \"s3cret");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("parse --result JSON: syntax error at line 2, column", 0),
            0u)
      << bad.error().message();
  EXPECT_EQ(bad.error().message().find("s3cret"), std::string::npos);
  EXPECT_EQ(*action::parse_result(R"({"kind":"completed"})"), json({{"kind", "completed"}}));

  // The second entry is a number, to show that a malformed action is listed with question marks
  // and without title or url lines, and does not hide the one before it.
  const json reply = {
      {"pending",
       {{{"id", "a1"},
         {"descriptor", {{"kind", "paste-secret"}, {"title", "Paste it"}, {"url", "u"}}}},
        7}},
      {"routingOverride", "peerX"}};
  EXPECT_EQ(action::list_text(reply),
            "  [a1] paste-secret\n    title: Paste it\n    url  : u\n  [?] ?\n\n routing override: "
            "peerX  (one-shot — consumed on next dispatch)\n");
  // With nothing pending the text ends there, and the routing override is not mentioned.
  EXPECT_EQ(action::list_text(json{{"pending", json::array()}, {"routingOverride", "p"}}),
            "(no pending user actions)\n");
}

TEST(ApprovalsParts, ListIndexAndOutOfRange) {
  const json reply = {{"pending",
                       {{{"id", "a1"},
                         {"capability", "echo"},
                         {"from", "12D3KooWabcdefghijkl"},
                         {"summary", std::string(130, 's')},
                         {"receivedAt", 1000}}}}};
  // Times are in milliseconds: 61,500 less 1,000 is 60,500, shown as 60 whole seconds. The summary
  // is cut from 130 characters to 120 with no ellipsis, and the peer keeps its first six and last
  // four characters.
  EXPECT_EQ(approvals::list_text(reply, 61'500),
            "  a1  cap=echo  from=12D3Ko…ijkl  60s ago\n    " + std::string(120, 's') +
                "\n\nApprove: zelk approvals approve <id>   Deny: zelk approvals deny <id>\n");
  // A reply without a pending list reads the same as an empty one.
  EXPECT_EQ(approvals::list_text(json::object(), 0), "(nothing pending)\n");
  EXPECT_EQ(*approvals::parse_index("+2"), 2u);
  EXPECT_FALSE(approvals::parse_index("+"));
  EXPECT_FALSE(approvals::parse_index("two"));
  // Twenty nines are more than 64 bits can hold. The value is refused rather than clipped to the
  // largest number.
  EXPECT_FALSE(approvals::parse_index("99999999999999999999"));
  EXPECT_EQ(approvals::alternate_out_of_range("3", 2).message(),
            "alternate index 3 out of range (have 2)");
}

// One neutraliser for every command that shows peer text: control characters go, the rest
// of the text (UTF-8 included) stays; bytes that are not UTF-8 become U+FFFD.
TEST(TerminalText, ControlsAreRemoved) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Only the control character goes, so the rest of an escape sequence stays as harmless visible
  // text such as "[31m". Tab and newline are kept, carriage return is not. The NUL case gives its
  // length because a plain literal would end there, and the C1 case is split in two because the
  // hex escape would otherwise swallow the digits after it. A broken sequence gives one U+FFFD for
  // each of its bytes.
  const struct {
    std::string in, out;
  } cases[] = {
      {"ok\tline\nnext", "ok\tline\nnext"},
      {"ok\x1b[31mred\x07", "ok[31mred"},
      {"\x1b]0;title\x07\r\x7f", "]0;title"},
      {"cr\r\nlf\rover", "cr\nlfover"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"a\xc2\x9b"
       "31m é\xc2\xa0",
       "a31m é\xc2\xa0"},  // CSI (C1) goes, NBSP stays
      {"héllo ✓ 中文 😀", "héllo ✓ 中文 😀"},
      {"lone \x9b[2J", "lone " + fffd + "[2J"},  // an 8-bit CSI is not UTF-8
      {"cut \xe4\xb8", "cut " + fffd + fffd},
      {"overlong \xc0\x9b", "overlong " + fffd + fffd},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_text::strip_controls(c.in), c.out) << c.in;
  // Pipes and files get the bytes as they are.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // A temporary file is not a terminal, so the escape sequence passes through unchanged.
  EXPECT_EQ(terminal_text::for_stream(file, "a\x1b[2Jb"), "a\x1b[2Jb");
  std::fclose(file);
}

// --- the binary against a scripted server -------------------------------------------------

struct Scripted {
  http::test::TestServer server;
  explicit Scripted(http::Router r) : server(std::move(r), {}, 2) {}
  // Gives the flag and the server's base URL as one argument, so a test can place it anywhere in
  // the command line.
  std::string api() const { return "--api=" + server.url(""); }
};

// Adds a plain /info answer for the call tests; the task test below goes without it. The router is
// taken and returned by value, so callers move theirs in and pass the result on to Scripted.
http::Router info_ok(http::Router r) {
  r.get("/info", [](http::Request) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::json(200, "{}");
  });
  return r;
}

TEST(CallCommandScripted, OverloadHonoursRetryAfterThenGivesUp) {
  // The counter is shared between the handler and the test, which run on different threads because
  // run_zelk blocks this one. The handler holds its own shared pointer to it.
  auto posts = std::make_shared<std::atomic<int>>(0);
  http::Router r;
  r.post("/call", [posts](http::Request) -> boost::asio::awaitable<http::Response> {
    ++*posts;
    http::Response res = http::Response::json(
        503, R"({"capacity":{"maxSessionsPerClient":4},"usage":{"active":4},"kind":"overload"})");
    res.headers.set("Retry-After", "1");
    co_return res;
  });
  Scripted s(info_ok(std::move(r)));
  ::zelk::test::TempDir home;
  const auto begin = std::chrono::steady_clock::now();
  auto out = daemon_test::run_zelk(
      home.path(), {"call", s.api(), "--peer-id", "p", "--cap", "c", "--max-retries", "2"});
  EXPECT_EQ(out.exit_code, 1);
  // Two retries mean three requests in all, with a wait of one second before the second and the
  // third. That is where the lower bound of 2 seconds comes from, and waiting the default 5 would
  // also change the text checked below.
  EXPECT_EQ(posts->load(), 3);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 2s);
  // The session counts come from usage.active and capacity.maxSessionsPerClient in the 503 body.
  // The total of 3 counts the first try, and the last failure announces no further wait.
  EXPECT_NE(out.err.find("[call] daemon 满载 (4/4 sessions); 等 1s 重试 (attempt 1/3)\n"
                         "[call] daemon 满载 (4/4 sessions); 等 1s 重试 (attempt 2/3)\n"),
            std::string::npos)
      << out.err;
  EXPECT_NE(out.err.find("retried 2 times, giving up"), std::string::npos) << out.err;

  // No retries: the first 503 is the answer.
  *posts = 0;
  out = daemon_test::run_zelk(
      home.path(), {"call", s.api(), "--peer-id", "p", "--cap", "c", "--max-retries", "0"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(posts->load(), 1);
  EXPECT_NE(out.err.find("retried 0 times"), std::string::npos) << out.err;
}

TEST(CallCommandScripted, StreamOfOnlyAnErrorFailsTheCommand) {
  http::Router r;
  r.post("/call", [](http::Request req) -> boost::asio::awaitable<http::Response> {
    // One route plays both parts: --stream puts stream=1 in the query and gets the event stream,
    // and a plain call gets the 500.
    if (req.query.find("stream=1") == std::string::npos)
      co_return http::Response::text(500, "boom");
    // The HTTP status is 200 and the failure exists only inside the stream, so a command that
    // looked at the status alone would report success.
    co_return http::Response::text(
        200, "event: error\ndata: {\"code\":502,\"message\":\"dial failed\"}\n\n",
        "text/event-stream");
  });
  Scripted s(info_ok(std::move(r)));
  ::zelk::test::TempDir home;
  auto out = daemon_test::run_zelk(home.path(),
                                   {"call", s.api(), "--peer-id", "p", "--cap", "c", "--stream"});
  EXPECT_EQ(out.exit_code, 1);
  // The event's data is shown as received, and the closing message then repeats only its message
  // field.
  EXPECT_NE(out.err.find("[stream] error: {\"code\":502,\"message\":\"dial failed\"}\n"),
            std::string::npos)
      << out.err;
  EXPECT_NE(out.err.find("streamed call failed: dial failed"), std::string::npos) << out.err;
  out = daemon_test::run_zelk(home.path(), {"call", s.api(), "--peer-id", "p", "--cap", "c"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.err.find("daemon /call HTTP 500 Internal Server Error: boom"), std::string::npos)
      << out.err;
}

TEST(CallCommandScripted, ValidationFailureSendsNothing) {
  auto posts = std::make_shared<std::atomic<int>>(0);
  http::Router r;
  // The schema is fetched from /describe before the call is sent. It asks for nothing but an
  // integer "n", so the two runs below differ in that one value.
  r.get("/describe", [](http::Request) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::json(
        200, R"({"capability":{"inputSchema":{"properties":{"n":{"type":"integer"}}}}})");
  });
  r.post("/call", [posts](http::Request) -> boost::asio::awaitable<http::Response> {
    ++*posts;
    co_return http::Response::json(200, R"({"result":1,"summary":"s","latencyMs":1})");
  });
  Scripted s(info_ok(std::move(r)));
  ::zelk::test::TempDir home;
  auto out =
      daemon_test::run_zelk(home.path(), {"call", s.api(), "--peer-id", "12D3KooWAbCdEfGhIjKlMn",
                                          "--cap", "c", "--validate", "--input", R"({"n":1.5})"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.err.find("[call] ✗ schema validate failed: 字段 'n' 类型不匹配：schema 要 "
                         "integer，给的是 number"),
            std::string::npos)
      << out.err;
  // The check runs in the command itself, so a bad input costs the peer nothing: no request is
  // posted.
  EXPECT_EQ(posts->load(), 0);
  out = daemon_test::run_zelk(home.path(), {"call", s.api(), "--peer-id", "12D3KooWAbCdEfGhIjKlMn",
                                            "--cap", "c", "--validate", "--input", R"({"n":2})"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // The peer id is cut to its first 16 characters, followed by three dots. The success line goes
  // to stderr, which leaves stdout for the result.
  EXPECT_NE(out.err.find("[call] ✓ schema validate ok (12D3KooWAbCdEfGh.../c)"), std::string::npos)
      << out.err;
  EXPECT_EQ(posts->load(), 1);
}

TEST(TaskCommandScripted, WaitListAndLogs) {
  http::Router r;
  r.get("/task/{id}", [](http::Request req) -> boost::asio::awaitable<http::Response> {
    // The id picks the answer, so one route serves both the finished task and the daemon that
    // fails.
    if (req.param("id") == "broken") co_return http::Response::json(500, R"({"z":1,"a":2})");
    co_return http::Response::json(200, R"({"status":{"state":"failed","error":"x"},"id":"t"})");
  });
  r.get("/tasks", [](http::Request) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::json(200, "[]");
  });
  r.get("/task/{id}/stream", [](http::Request) -> boost::asio::awaitable<http::Response> {
    // The chunk's text holds a JSON escape that decodes to a real ESC byte, which is what the
    // output check at the end looks for.
    co_return http::Response::text(
        200,
        "event: chunk\ndata: {\"text\":\"out\\u001b[2J\"}\n\nevent: progress\ndata: "
        "{\"stage\":\"s1\"}\n\nevent: result\ndata: {\"summary\":\"ok\",\"latencyMs\":12}\n\n",
        "text/event-stream");
  });
  Scripted s(std::move(r));
  ::zelk::test::TempDir home;
  // A failed task is not a failed wait.
  auto out = daemon_test::run_zelk(home.path(), {"task", "wait", "t", s.api()});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // The view is printed with an indent of two and its keys in sorted order, not in the order the
  // server sent them.
  EXPECT_EQ(out.out,
            "{\n  \"id\": \"t\",\n  \"status\": {\n    \"error\": \"x\",\n    \"state\": "
            "\"failed\"\n  }\n}\n");
  // A daemon that cannot say: the body is shown and the command fails.
  out = daemon_test::run_zelk(home.path(), {"task", "wait", "broken", s.api() + "///"});
  EXPECT_EQ(out.exit_code, 1);
  // This run put three extra slashes after the base URL. The body shown is still the one from the
  // task route, so they do not disturb the path.
  EXPECT_EQ(out.out, "{\n  \"a\": 2,\n  \"z\": 1\n}\n");
  EXPECT_NE(out.err.find("daemon returned 500 Internal Server Error"), std::string::npos)
      << out.err;
  out = daemon_test::run_zelk(home.path(), {"task", "ls", s.api()});
  EXPECT_EQ(out.out, "(no tasks)\n");
  // Output to a pipe keeps the peer's bytes; the events' lines go to stderr.
  out = daemon_test::run_zelk(home.path(), {"task", "logs", "t", s.api()});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // The newline is added by the command, as the chunk itself ends without one.
  EXPECT_EQ(out.out, "out\x1b[2J\n");
  // Comparing the whole of stderr also shows that progress and completion stay out of stdout, so
  // piped output holds just the task's text.
  EXPECT_EQ(out.err, "[progress] s1\n[done] ok (12ms)\n");
}

}  // namespace
}  // namespace zelk::cli::cmds::callcmd_test
