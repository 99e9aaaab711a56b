/*
 * Exercises the exchange of an admin bearer for a session token that ends up in a child's
 * environment. Each test starts a local HTTP server, gives its address to the strategy together
 * with a small loopback client, and runs post_prepare to completion. The server's handler decides
 * the reply, so the tests can check the request sent, the token stored in the invocation, the text
 * of each refusal and the time limit. The invocation is both input and output: post_prepare
 * changes its environment in place.
 */
#include "session/proxy_mediated.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "sandbox/child_run.h"
#include "sandbox/sandbox.h"
#include "session/run_sync.h"
#include "support/http_test_server.h"

namespace zelk::session {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using test::run_sync;

// A plain loopback HTTP/1.1 POST with the checkout's time limit, standing in for the
// program's HTTP client.
asio::awaitable<Result<CheckoutReply>> loopback_post(std::string url, std::string bearer,
                                                     std::string body,
                                                     std::chrono::milliseconds limit) {
  const std::string prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) co_return Error("invalid URL: " + url);
  const auto slash = url.find('/', prefix.size());
  // std::stoi stops at the first character that is not a digit, so the path in the substring does
  // no harm: "8080/c" gives 8080. The address must have a path after the port.
  const auto port = static_cast<unsigned short>(std::stoi(url.substr(prefix.size(), slash)));
  const std::string target = url.substr(slash);
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // Set once, so connecting, writing and reading share a single deadline instead of getting the
  // full limit each.
  stream.expires_after(limit);
  const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  // as_tuple hands the error back as a value. It can then be returned as an Error and no exception
  // leaves the coroutine.
  auto [cerr] = co_await stream.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (cerr) co_return Error(cerr.message());
  http::request<http::string_body> req(http::verb::post, target, 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::authorization, "Bearer " + bearer);
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  // Sets the content length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  auto [werr, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (werr) co_return Error(werr.message());
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  auto [rerr, rn] =
      co_await http::async_read(stream, buf, res, asio::as_tuple(asio::use_awaitable));
  if (rerr) co_return Error(rerr.message());
  // Each complete HTTP answer counts as success here, 403 included. Judging the status is left to
  // the strategy.
  co_return CheckoutReply{res.result_int(), res.body()};
}

CheckoutClientFactory loopback_client() {
  return [](std::chrono::milliseconds limit) -> Result<CheckoutPost> {
    // The limit is captured by value because the returned function is called after this factory
    // has finished.
    return CheckoutPost(
        [limit](const std::string& url, const std::string& bearer, const std::string& body) {
          // The coroutine takes its strings by value and so owns copies. The references received
          // here need not stay valid while it is suspended.
          return loopback_post(url, bearer, body, limit);
        });
  };
}

struct Seen {
  std::string method, target, authorization, content_type, body;
};

TEST(ProxyMediated, ChecksOutATokenIntoTheChildEnvironment) {
  // Declared before the server, whose handler writes to it by reference, so that it outlives the
  // server.
  Seen seen;
  test::HttpTestServer server([&](const test::HttpRequest& req) {
    seen = {std::string(req.method_string()), std::string(req.target()),
            std::string(req[http::field::authorization]),
            std::string(req[http::field::content_type]), req.body()};
    test::HttpResponse res(http::status::ok, 11);
    res.body() = R"({"token":"tok-123","sessionId":"s-1"})";
    res.prepare_payload();
    return res;
  });
  const std::string endpoint =
      "http://127.0.0.1:" + std::to_string(server.port()) + "/sessions/checkout";
  ProxyMediated s("OPENAI_API_KEY", ProxyCheckout{endpoint, "admin-bearer"}, loopback_client());
  // The quotes in the peer id check that the request body escapes them.
  const TurnContext ctx{"peer-\"1\"", std::string("s-1"), std::nullopt, 2};
  Invocation inv = s.build_invocation(ctx, {"--x"}, "prompt");
  EXPECT_TRUE(inv.args.empty());
  // An earlier value under the same name must be replaced by the token and not win over it.
  inv.env["OPENAI_API_KEY"] = "from-cap-settings";
  EXPECT_EQ(run_sync(s.post_prepare(ctx, inv)), std::nullopt);
  // The size is checked before the value is read with [], which would add a missing entry.
  EXPECT_EQ(inv.env.size(), 1u);
  EXPECT_EQ(inv.env["OPENAI_API_KEY"], "tok-123");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/sessions/checkout");
  EXPECT_EQ(seen.authorization, "Bearer admin-bearer");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(seen.body, R"({"peerId":"peer-\"1\"","sessionId":"s-1"})");

  // The token reaches a real child through the sandbox's child environment.
  sandbox::SandboxPolicy p;
  p.sandbox_level = sandbox::SandboxLevel::l1;
  p.env_allowlist = {"PATH"};
  // Withholds the credentials inherited from the daemon. The token still arrives, because it is
  // passed as an extra entry.
  p.credential_proxy_bound = true;
  for (const auto& [k, v] : inv.env) p.extra_env[k] = v;
  // printf writes no newline, so the output can be compared with the token exactly.
  const auto cmd = sandbox::wrap_command(p, "/bin/sh", {"-c", "printf %s \"$OPENAI_API_KEY\""});
  EXPECT_EQ(test::run_with_env(cmd.program, cmd.args, cmd.env).out, "tok-123");
}

TEST(ProxyMediated, RefusalsCarryTheirTexts) {
  // Atomic because the test changes it while a handler running on another thread may read it.
  std::atomic<int> mode{0};
  test::HttpTestServer server([&](const test::HttpRequest&) {
    test::HttpResponse res(mode == 0 ? http::status::forbidden : http::status::ok, 11);
    // Mode 0 sends a well-formed token with status 403, which shows that the status is judged
    // before the body. The other modes leave out the token, give it twice or send no JSON.
    res.body() = mode == 0   ? R"({"token":"never-read"})"
                 : mode == 1 ? R"({"sessionId":"s"})"
                 : mode == 2 ? R"({"token":"a","token":"b"})"
                             : "not json";
    // Given as a number because the status enumeration has no name for 599. The body is not JSON
    // in this mode either, and the status is still what gets reported.
    if (mode == 4) res.result(static_cast<unsigned>(599));
    res.prepare_payload();
    return res;
  });
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + "/c";
  ProxyMediated s("T", ProxyCheckout{endpoint, "b"}, loopback_client());
  const TurnContext ctx{"p", std::string("s"), std::nullopt, 0};
  // Each attempt starts from a fresh invocation and requires its environment to stay empty, so a
  // failed checkout leaves no half-applied value.
  const auto attempt = [&] {
    Invocation inv;
    auto err = run_sync(s.post_prepare(ctx, inv));
    EXPECT_TRUE(inv.env.empty());
    return err ? err->message : std::string("ok");
  };
  EXPECT_EQ(attempt(), "checkout returned 403 Forbidden");
  mode = 1;
  EXPECT_TRUE(attempt().starts_with("checkout body: missing field `token`"));
  mode = 2;
  EXPECT_TRUE(attempt().starts_with("checkout body: duplicate field `token`"));
  mode = 3;
  EXPECT_TRUE(attempt().starts_with("checkout body: "));
  mode = 4;
  EXPECT_EQ(attempt(), "checkout returned 599 <unknown status code>");

  // Settings missing: the endpoint first, then the session id (empty counts as absent).
  ProxyMediated no_endpoint("T", std::nullopt, loopback_client());
  Invocation inv;
  // The session is missing as well, so the message below proves that the endpoint is checked
  // first.
  const TurnContext no_session{"p", std::nullopt, std::nullopt, 0};
  EXPECT_EQ(run_sync(no_endpoint.post_prepare(no_session, inv))->message,
            "ProxyMediated strategy has no checkout_endpoint configured; daemon glue missing");
  const TurnContext empty_session{"p", std::string(), std::nullopt, 0};
  // display adds the stage in front of the text, while message holds the bare reason.
  EXPECT_EQ(run_sync(s.post_prepare(empty_session, inv))->display(),
            "post_prepare failed: ProxyMediated requires ctx.session_id; none provided");

  // A client that cannot be built.
  ProxyMediated broken(
      "T", ProxyCheckout{endpoint, "b"},
      [](std::chrono::milliseconds) -> Result<CheckoutPost> { return Error("no TLS roots"); });
  // The error comes from the factory, before any request is made, and keeps its own text after the
  // prefix.
  EXPECT_EQ(run_sync(broken.post_prepare(ctx, inv))->message, "build http client: no TLS roots");
}

TEST(ProxyMediated, SilentEndpointTimesOut) {
  // Lets the test end the handler's wait early. It stands before the server because the handler
  // refers to it.
  std::atomic<bool> release{false};
  test::HttpTestServer server([&](const test::HttpRequest&) {
    // Stalls for up to 80 times 100 ms, eight seconds, which is longer than the limit of roughly
    // five seconds expected below. The client must therefore give up first.
    for (int i = 0; i < 80 && !release; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return test::HttpResponse(http::status::ok, 11);
  });
  ProxyMediated s("T",
                  ProxyCheckout{"http://127.0.0.1:" + std::to_string(server.port()) + "/c", "b"},
                  loopback_client());
  const TurnContext ctx{"p", std::string("s"), std::nullopt, 0};
  Invocation inv;
  const auto started = std::chrono::steady_clock::now();
  const auto err = run_sync(s.post_prepare(ctx, inv));
  // Set before the checks, so that the handler ends soon even if an assertion leaves the test.
  release = true;
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->message.starts_with("checkout call: ")) << err->message;
  // Only the lower bound is checked, with a margin of 100 ms under five seconds. It proves that
  // the call waited for its limit and did not fail at once for another reason.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
}

}  // namespace
}  // namespace zelk::session
