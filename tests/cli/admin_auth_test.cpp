/*
 * Exercises the local API's guards for admin token, Origin and Host, and the step that shortens
 * refusals of JSON bodies. Most tests wrap a small handler with one of these and pass a request
 * through run, which drives the coroutine on a private io_context and returns the response. The
 * Guards tests stack them all on a live server and talk to it with curl, where the order of the
 * layers decides which check answers first. One test reads the token file under a temporary HOME.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "cli/admin_auth.h"
#include "cli/api/json_rejection.h"
#include "codec/codec.h"
#include "http/json_body.h"
#include "http/server_fixture.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::admin_auth_test {

// The body the test handlers expect. Both fields are required, so leaving out "text" is the easy
// way to provoke a refusal.
struct InboxReply {
  std::string id;
  std::string text;
};
ZELK_CODEC(InboxReply);

using codec::field;
// The names given here are the JSON keys, and they are what the refusal texts quote, as in
// "missing field `text`".
ZELK_DEFINE_STRUCT(InboxReply, "InboxReply", field("id", &InboxReply::id),
                   field("text", &InboxReply::text));

namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;

// Stands behind a guard: a 200 means the guard let the request through.
asio::awaitable<Response> ok_handler(Request) {
  co_return Response::text(200, "ok");
}

// When the body cannot be read, the reader's own refusal becomes the answer. That gives the
// rewriting step genuine refusals to work on.
asio::awaitable<Response> reply_handler(Request req) {
  auto body = http::json_body<InboxReply>(req);
  if (!body) co_return std::move(body.refusal());
  co_return Response::text(200, body->id + ":" + body->text);
}

// Runs one request to its end on the calling thread. io.run() returns once the coroutine has
// finished, so the future is ready by then; get() also rethrows an exception from the handler,
// which fails the test.
Response run(const http::Handler& handler, Request req) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, handler(std::move(req)), asio::use_future);
  io.run();
  return fut.get();
}

Request with_header(std::string name, std::string value) {
  Request req;
  req.headers.add(name, value);
  return req;
}

TEST(AdminToken, OnlyTheExactTokenPasses) {
  const std::string token = "Tok3n-abc";
  const auto guarded = http::wrap(ok_handler, admin_auth::require_admin_token(token));
  struct Case {
    std::optional<std::string> header;
    int status;
  };
  const std::vector<Case> cases{
      {"Tok3n-abc", 200},
      {"Tok3n-abc ", 403},  // trailing blank
      {"tOK3N-ABC", 403},   // other case
      {"Tok3n-ab", 403},    // one short
      {std::nullopt, 403},  // missing
      {"", 403},
      {"Tok3n-ab\x80", 403},  // a byte outside visible ASCII counts as no header
      {"Tok3n-ab\x01", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    // A fresh request per case keeps headers from piling up. A case without a value sends no
    // header at all, which is different from sending an empty one. The name is in lower case here
    // and in mixed case elsewhere, and both are found.
    Request req;
    if (c.header) req.headers.add("x-zelk-admin-token", *c.header);
    const Response res = run(guarded, req);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
      // Compared byte for byte, since clients show the hint to the user as it is.
      EXPECT_EQ(
          res.body,
          "{\"error\":\"admin token required\",\"hint\":\"set `X-Zelk-Admin-Token` to the "
          "value at ~/.zelk/.admin-token (chmod 0600). zelk CLI 会自动读取；其它客户端需要自己设 "
          "header.\"}");
    }
  }
}

// An empty header would equal an empty configured token, so plain comparison would let it in. With
// no token configured the guard has to refuse whatever is sent.
TEST(AdminToken, AnEmptyConfiguredTokenRefusesEverything) {
  const auto guarded = http::wrap(ok_handler, admin_auth::require_admin_token(""));
  EXPECT_EQ(run(guarded, Request{}).status, 403);
  EXPECT_EQ(run(guarded, with_header("X-Zelk-Admin-Token", "")).status, 403);
}

TEST(OriginCheck, LoopbackOriginsOnly) {
  const http::Handler guarded = http::wrap(ok_handler, admin_auth::check_origin);
  // A request without an Origin passes; an Origin that is present but empty is among the refused
  // ones below.
  EXPECT_EQ(run(guarded, Request{}).status, 200);
  // The port is optional and may even be empty after its colon, and the brackets may surround any
  // of the loopback names, not just the IPv6 address.
  for (std::string origin :
       {"http://localhost", "https://localhost", "http://127.0.0.1", "http://[::1]",
        "http://localhost:3000", "https://127.0.0.1:1", "http://[::1]:7878", "http://[localhost]",
        "http://[127.0.0.1]:9", "http://localhost:"}) {
    EXPECT_EQ(run(guarded, with_header("Origin", origin)).status, 200) << origin;
  }
  // The match is exact: the scheme and host are case-sensitive, a trailing slash or dot is
  // refused, and a loopback name that merely begins a longer host does not count. IPv6 needs both
  // of its brackets.
  for (std::string origin : {"null", "", "HTTP://localhost", "http://LOCALHOST",
                             "http://localhost/", "http://localhost.", "http://localhost.evil.com",
                             "http://127.0.0.10", "http://127.0.0.1.nip.io", "http://[::1",
                             "ftp://localhost", "http://::1", "https://evil.example"}) {
    const Response res = run(guarded, with_header("Origin", origin));
    EXPECT_EQ(res.status, 403) << origin;
    const auto body = nlohmann::json::parse(res.body);
    EXPECT_EQ(body["origin"], origin);
    EXPECT_EQ(body["error"], "cross-origin request rejected");
  }
  // The last byte is not valid text, so the answer names the problem in place of the value;
  // echoing the byte would make the JSON invalid.
  const Response bad = run(guarded, with_header("Origin", "http://localhost\xff"));
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.body,
            "{\"error\":\"cross-origin request rejected\",\"hint\":\"zelk daemon HTTP API 只接受 "
            "loopback Origin 或无 Origin 的请求 (CLI/SDK)\",\"origin\":\"invalid Origin header\"}");
}

TEST(HostCheck, LoopbackNamesAndTheBindNameOnly) {
  // The name given here is accepted in addition to the loopback names.
  const auto guarded = http::wrap(ok_handler, admin_auth::check_host({"zelk.lan"}));
  EXPECT_EQ(run(guarded, Request{}).status, 200);
  // Unlike the Origin check, this one ignores case: "ZELK.lan" matches the configured "zelk.lan".
  for (std::string host : {"127.0.0.1", "127.0.0.1:7878", "localhost", "localhost:7878", "[::1]",
                           "[::1]:7878", "zelk.lan:7878", "ZELK.lan"}) {
    EXPECT_EQ(run(guarded, with_header("Host", host)).status, 200) << host;
  }
  for (std::string host :
       {"evil.example", "evil.example:7878", "localhost.evil.example", "127.0.0.1.nip.io", "[::1",
        "[::1]x", "localhost:80a", "0.0.0.0", "", "127.0.0.2"}) {
    const Response res = run(guarded, with_header("Host", host));
    EXPECT_EQ(res.status, 403) << host;
    EXPECT_EQ(nlohmann::json::parse(res.body)["host"], host);
  }
}

TEST(JsonRejection, ShortensTheFrameworksTexts) {
  struct Case {
    std::string in, out;
  };
  // The long prefix and the " at line … column …" tail are cut first. What is left is reworded if
  // it starts with "missing field" or "invalid type:", and the reworded type error loses stray
  // blanks and final dots. With a field path in front, as in "text: invalid type", the text stays
  // as it is. A message with another prefix, such as the query string one, is returned unchanged.
  const std::vector<Case> cases{
      {"Failed to deserialize the JSON body into the target type: missing field `text` at line 1 "
       "column 10",
       "required field `text` is missing"},
      {"Failed to deserialize the JSON body into the target type: text: invalid type: integer `5`, "
       "expected a string at line 1 column 9",
       "text: invalid type: integer `5`, expected a string"},
      {"Failed to deserialize the JSON body into the target type: invalid type: integer `5`, "
       "expected a string. at line 1 column 9",
       "invalid value (got integer `5`, expected a string)"},
      {"Failed to deserialize the JSON body into the target type: invalid type: map , expected "
       "struct X..",
       "invalid value (got map, expected struct X)"},
      {"Failed to deserialize query string: missing field `q`",
       "Failed to deserialize query string: missing field `q`"},
      {"Failed to deserialize the JSON body into the target type: unknown variant `x`",
       "unknown variant `x`"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::shorten_json_rejection(c.in), c.out) << c.in;
}

// Puts a ready-made response through the rewriting step. The handler returns a copy, so the caller
// can still compare the result with what it passed in. The wrapped handler lives until run has
// returned, which matters because the coroutine reads the lambda's captured response.
Response through_rewrite(Response inner) {
  const http::Handler h =
      http::wrap([inner](Request) -> asio::awaitable<Response> { co_return inner; },
                 api::rewrite_json_rejection);
  return run(h, Request{});
}

TEST(JsonRejection, TouchesOnlyReadableClientErrors) {
  // Real refusals of the JSON body reader.
  const http::Handler reply = http::wrap(reply_handler, api::rewrite_json_rejection);
  // One request is reused for the four refusals below; set replaces the earlier content type.
  Request req;
  req.headers.set("Content-Type", "application/json");
  req.body = R"({"id":"a"})";
  Response res = run(reply, req);
  EXPECT_EQ(res.status, 422);
  EXPECT_EQ(res.body, "required field `text` is missing");
  EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");

  req.body = R"({"id":"a","text":5})";
  res = run(reply, req);
  EXPECT_EQ(res.status, 422);
  // The position in the body is dropped, while the name of the offending field is kept.
  EXPECT_EQ(res.body.find(" at line "), std::string::npos);
  EXPECT_NE(res.body.find("text"), std::string::npos);

  req.body = "{nope";
  res = run(reply, req);
  EXPECT_EQ(res.status, 400);
  // A syntax error is answered with 400 and a different prefix, one the shortening leaves in
  // place.
  EXPECT_TRUE(res.body.starts_with("Failed to parse the request body as JSON: ")) << res.body;

  req.headers.set("Content-Type", "text/plain");
  // The body is still the broken "{nope", yet the answer is 415 and not 400: the content type is
  // checked before the body is parsed.
  res = run(reply, req);
  EXPECT_EQ(res.status, 415);
  EXPECT_EQ(res.body, "Expected request with `Content-Type: application/json`");

  // Untouched: other 4xx bodies, byte for byte, and anything outside 4xx.
  Response not_found = Response::json(404, "{\"error\":\"no such task \xff\"}");
  // The body holds a byte that is not UTF-8, so it cannot be treated as text and has to come back
  // exactly as it was.
  EXPECT_EQ(through_rewrite(not_found).body, not_found.body);
  Response server_error = Response::text(500, "Failed to deserialize x at line 1");
  // This text has the wording of a refusal, but the status alone keeps it from being looked at.
  EXPECT_EQ(through_rewrite(server_error).body, server_error.body);

  // Too long to read: emptied, status and headers kept.
  Response huge = Response::text(413, std::string(65'537, 'x'));
  huge.headers.set("X-Kept", "1");
  res = through_rewrite(huge);
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.headers.get("X-Kept"), "1");
  // Exactly 65,536 bytes is still read and kept; the body above, one byte longer, is emptied.
  EXPECT_EQ(through_rewrite(Response::text(400, std::string(65'536, 'x'))).body.size(), 65'536u);

  // A streamed 4xx body is read; a streamed 2xx body is never touched.
  Response streamed(422);
  // The message is sent in two chunks, cut right after the prefix. Neither chunk alone gives the
  // expected text, so the step has to join the stream before it shortens.
  auto pipe = http::make_body_pipe();
  streamed.stream = pipe.source;
  asio::io_context io;
  // The sink is passed as a parameter and not captured: the lambda is a temporary that is gone
  // before io.run() starts the coroutine, whereas parameters are kept in the coroutine's own
  // frame.
  asio::co_spawn(
      io,
      [](std::shared_ptr<http::BodySink> sink) -> asio::awaitable<void> {
        std::string a = "Failed to deserialize the JSON body into the target type: ";
        std::string b = "missing field `id` at line 1 column 2";
        co_await sink->send(std::move(a));
        co_await sink->send(std::move(b));
        sink->finish();
      }(pipe.sink),
      asio::detached);
  io.run();
  pipe.sink.reset();
  res = through_rewrite(streamed);
  EXPECT_EQ(res.body, "required field `id` is missing");
  // Once read, the body is held as plain text and the stream is cleared, so the response does not
  // carry both.
  EXPECT_FALSE(res.stream);

  Response ok_stream(200);
  ok_stream.stream = http::make_body_pipe().source;
  // Compares the stream pointers: the response must carry the very same stream, not one that was
  // read and rebuilt.
  EXPECT_EQ(through_rewrite(ok_stream).stream, ok_stream.stream);
}

TEST(AdminTokenFile, ReadTrimmedAndAddedToRequests) {
  zelk::test::TempDir home;
  // Points HOME at the temporary directory, so the token of whoever runs the tests is neither read
  // nor overwritten.
  zelk::test::ScopedEnv env("HOME", home.path().string());
  std::filesystem::create_directories(home / ".zelk");
  const auto file = home / ".zelk" / ".admin-token";

  EXPECT_EQ(admin_auth::read_admin_token(), std::nullopt);  // missing
  // Without a readable token the request goes out with no header at all, not with an empty one.
  EXPECT_FALSE(admin_auth::with_admin_token(Request{}).headers.contains("X-Zelk-Admin-Token"));
  // Each temporary stream truncates the file and closes it at the end of the statement, so the
  // text is on disk before the next read.
  std::ofstream(file) << "\n";
  EXPECT_EQ(admin_auth::read_admin_token(), std::nullopt);  // blank
  // U+3000 is the ideographic space: trimming covers Unicode white space and not just ASCII
  // blanks.
  std::ofstream(file) << "  \u3000s3cret\t \n";
  EXPECT_EQ(admin_auth::read_admin_token(), "s3cret");
  EXPECT_EQ(admin_auth::with_admin_token(Request{}).headers.get("X-Zelk-Admin-Token"), "s3cret");
  std::ofstream(file) << "tok\xff";
  EXPECT_EQ(admin_auth::read_admin_token(), std::nullopt);  // not UTF-8
}

// The guards in the order the local API stacks them, on a real server, driven by curl.
TEST(Guards, StackedOnARealServer) {
  http::Router r;
  // The token guard belongs to this one route, while the layers below wrap the whole router. The
  // layer added last is outermost, so Host is checked first, then Origin, and the rewriting step
  // sits closest to the routes.
  r.route("GET", "/admin/metrics", ok_handler, {admin_auth::require_admin_token("t0ken")});
  r.get("/health", ok_handler);
  r.layer(api::rewrite_json_rejection);
  r.layer(admin_auth::check_origin);
  r.layer(admin_auth::check_host());
  http::test::TestServer server(std::move(r));

  auto status = [&](std::vector<std::string> extra, std::string path) {
    // Discards the body and prints nothing but the status code, so the output can be compared
    // directly.
    std::vector<std::string> args{"-s",           "-o",         "/dev/null", "-w",
                                  "%{http_code}", "--max-time", "10"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(server.url(path));
    return zelk::test::run_process("/usr/bin/curl", args).out;
  };
  EXPECT_EQ(status({}, "/health"), "200");
  EXPECT_EQ(status({"--http2-prior-knowledge"}, "/health"), "200");
  EXPECT_EQ(status({"-H", "Origin: https://evil.example"}, "/health"), "403");
  // The layers also cover paths that have no route: a foreign Origin gets 403 here, where the same
  // path without it gets 404.
  EXPECT_EQ(status({"-H", "Origin: https://evil.example"}, "/nowhere"), "403");
  EXPECT_EQ(status({}, "/nowhere"), "404");
  EXPECT_EQ(status({"-H", "Host: rebound.example:7878"}, "/health"), "403");
  // Over HTTP/2 curl sends this value as the request's authority, so the Host check has to cover
  // that form too.
  EXPECT_EQ(status({"--http2-prior-knowledge", "-H", "Host: rebound.example"}, "/health"), "403");
  EXPECT_EQ(status({}, "/admin/metrics"), "403");
  EXPECT_EQ(status({"-H", "X-Zelk-Admin-Token: t0ken"}, "/admin/metrics"), "200");
  // The method is matched before the route's own guard runs, so a wrong token on an unsupported
  // method gives 405 and not 403.
  EXPECT_EQ(status({"-X", "POST", "-H", "X-Zelk-Admin-Token: wrong"}, "/admin/metrics"), "405");
}

// The same stack answers a request that fails several checks with the outermost check's answer
// (Host, then Origin, then the admin token), passes no refused request on to a handler, and
// rewrites only what a handler answered, never a guard's answer.
TEST(Guards, OrderOfTheChecksAndWhatReachesTheHandler) {
  // Both routes hold copies of the handler, and the shared pointer makes them count in one place.
  // The count is atomic because the server runs alongside the test that reads it.
  auto reached = std::make_shared<std::atomic<int>>(0);
  auto counted = [reached](Request req) -> asio::awaitable<Response> {
    ++*reached;
    auto body = http::json_body<InboxReply>(req);
    if (!body) co_return std::move(body.refusal());
    co_return Response::text(200, body->id);
  };
  http::Router r;
  r.route("POST", "/admin/reply", counted, {admin_auth::require_admin_token("t0ken")});
  r.post("/reply", counted);
  r.layer(api::rewrite_json_rejection);
  r.layer(admin_auth::check_origin);
  r.layer(admin_auth::check_host());
  http::test::TestServer server(std::move(r));

  struct Answer {
    std::string status;
    nlohmann::json body;
  };
  auto post = [&](std::vector<std::string> extra, std::string path) {
    // Makes curl append the status on a line of its own after the body, so one run yields both.
    std::vector<std::string> args{"-s", "-w", "\n%{http_code}", "--max-time", "10", "-X", "POST"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(server.url(path));
    const std::string out = zelk::test::run_process("/usr/bin/curl", args).out;
    // Splits at the last newline, since the body may contain newlines itself: "{…}\n403" gives the
    // JSON before it and "403" after it.
    const auto nl = out.rfind('\n');
    Answer a{out.substr(nl + 1), nullptr};
    // Exceptions are turned off, so a body that is not JSON yields a discarded value and the test
    // goes on to report the status.
    a.body = nlohmann::json::parse(out.substr(0, nl), nullptr, false);
    return a;
  };
  const std::string bad_host = "Host: rebound.example";
  // An Origin whose text the JSON-rejection rewrite would shorten, were it applied.
  const std::string origin_text =
      "https://evil.example/Failed to deserialize the JSON body into the target type: missing "
      "field `x` at line 1 column 2";
  const std::string bad_origin = "Origin: " + origin_text;

  struct Case {
    std::vector<std::string> extra;
    std::string path, error, field, value;
  };
  // The rows combine failures to show which check wins. A bad Host hides a bad Origin, with or
  // without HTTP/2, and a bad Origin hides a missing token. A correct token does not make up for
  // either. The last row passes the outer two checks and fails on the token alone.
  const std::vector<Case> refused{
      {{"-H", bad_host, "-H", bad_origin}, "/reply", "host rejected", "host", "rebound.example"},
      {{"--http2-prior-knowledge", "-H", bad_host, "-H", bad_origin},
       "/reply",
       "host rejected",
       "host",
       "rebound.example"},
      {{"-H", bad_host, "-H", bad_origin},
       "/admin/reply",
       "host rejected",
       "host",
       "rebound.example"},
      {{"-H", bad_origin}, "/admin/reply", "cross-origin request rejected", "origin", origin_text},
      {{"-H", bad_origin, "-H", "X-Zelk-Admin-Token: t0ken"},
       "/admin/reply",
       "cross-origin request rejected",
       "origin",
       origin_text},
      {{"-H", bad_host, "-H", "X-Zelk-Admin-Token: t0ken"},
       "/admin/reply",
       "host rejected",
       "host",
       "rebound.example"},
      {{"-H", "X-Zelk-Admin-Token: wrong"}, "/admin/reply", "admin token required", "", ""},
  };
  for (const auto& c : refused) {
    const Answer a = post(c.extra, c.path);
    const std::string label = c.path + " " + testing::PrintToString(c.extra);
    EXPECT_EQ(a.status, "403") << label;
    EXPECT_EQ(a.body["error"], c.error) << label;
    // The token refusal echoes no value from the request, so its row leaves the field empty and
    // this check is skipped.
    if (!c.field.empty()) {
      EXPECT_EQ(a.body[c.field], c.value) << label;
    }
  }
  // The handler counts before it looks at the body, so zero means that no refused request got as
  // far as its first statement.
  EXPECT_EQ(reached->load(), 0);

  // What passes reaches the handler once, and its refusal of the body is rewritten.
  const std::vector<std::string> json{"-H", "Content-Type: application/json", "-d",
                                      R"({"id":"a"})"};
  std::vector<std::string> admin = json;
  // A loopback Origin goes along with the token, so this request has to pass the Origin check by
  // its value and not by lacking the header.
  admin.insert(admin.end(), {"-H", "X-Zelk-Admin-Token: t0ken", "-H", "Origin: http://localhost"});
  for (const auto& [extra, path] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {json, "/reply"}, {admin, "/admin/reply"}}) {
    // The count is compared with its value just before the request, so each path is shown to reach
    // the handler exactly once.
    const int before = reached->load();
    // No method is given because curl switches to POST by itself when it has data to send.
    std::vector<std::string> args{"-s", "-w", "\n%{http_code}", "--max-time", "10"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(server.url(path));
    // Body and status are compared as one string. The handler's refusal for the missing "text"
    // arrives shortened, with its 422 unchanged.
    EXPECT_EQ(zelk::test::run_process("/usr/bin/curl", args).out,
              "required field `text` is missing\n422")
        << path;
    EXPECT_EQ(reached->load(), before + 1) << path;
  }
}

}  // namespace
}  // namespace zelk::admin_auth_test
