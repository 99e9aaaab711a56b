/*
 * Starts a real bridge proxy on a thread of its own, sends it requests with the curl program, and
 * compares what the client gets with what a fake upstream recorded. The secret variable is set by
 * the fixture before a proxy starts, since start fails without it. Where a test has an upstream,
 * it is declared before the proxy, so the proxy stops first and never outlives the server it
 * forwards to.
 */
#include <stdio.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "adapter_bridge/proxy.h"
#include "fake_upstream.h"
#include "support/scoped_env.h"

namespace zelk::adapter_bridge::proxy {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kSecretVar = "ZELK_TEST_PROXY_SECRET";

// A proxy running on an event loop of its own thread.
struct RunningProxy {
  // Declaration order matters: the guard and the proxy are built on this context's executor, and
  // members are destroyed in reverse order, so the context outlives both.
  asio::io_context io;
  // Keeps io.run() from returning while no handler is pending; the destructor drops it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::optional<BridgeProxy> proxy;
  std::thread thread;

  explicit RunningProxy(BridgeProxySettings s) {
    auto started = BridgeProxy::start(s, io.get_executor());
    if (!started) throw std::runtime_error(started.error().message());
    proxy.emplace(std::move(*started));
    // The thread starts last, once proxy holds its value. A failed start has thrown by then, so no
    // joinable thread is left behind.
    thread = std::thread([this] { io.run(); });
  }
  ~RunningProxy() {
    // stop() is posted so that it runs on the loop's own thread and not beside the proxy's
    // handlers. It is queued before the guard goes, so run() still has it to execute, and join()
    // then waits for the loop to drain.
    asio::post(io, [this] { proxy->stop(); });
    work.reset();
    thread.join();
  }
  std::string url() const { return proxy->url(); }
};

struct Curl {
  int status = 0;
  std::string head;
  std::string body;
};

// curl with the arguments; the status, head and body of the answer.
Curl curl(std::vector<std::string> args) {
  test::TempDir dir;
  // Head and body go to files, which leaves the status code as the only text on standard output.
  std::vector<std::string> all = {
      "-s", "--max-time",  "60", "-D", (dir / "head").string(), "-o", (dir / "body").string(),
      "-w", "%{http_code}"};
  all.insert(all.end(), args.begin(), args.end());
  auto out = test::run_process("/usr/bin/curl", all);
  Curl c;
  // curl prints 000 when no answer came, so a failed connection gives status 0; its exit code is
  // not looked at.
  c.status = std::atoi(out.out.c_str());
  std::ifstream h(dir / "head"), b(dir / "body", std::ios::binary);
  c.head.assign(std::istreambuf_iterator<char>(h), {});
  c.body.assign(std::istreambuf_iterator<char>(b), {});
  return c;
}

struct ProxyTest : ::testing::Test {
  test::ScopedEnv secret{kSecretVar, std::string("sk-daemon-secret")};
};

TEST_F(ProxyTest, ForwardsWithOnlyTheDaemonsCredential) {
  testing::FakeUpstream up;
  for (auto style : {AuthStyle::bearer, AuthStyle::x_api_key}) {
    RunningProxy p({up.base(), "X_URL", kSecretVar, style});
    auto c =
        curl({"-X", "PATCH", "-H", "Authorization: Bearer child-key", "-H", "x-api-key: child-key",
              "-H", "Proxy-Authorization: Basic abc", p.url() + "/models?limit=2"});
    ASSERT_EQ(c.status, 200) << c.body;
    const json seen = up.last();
    EXPECT_EQ(seen["method"], "PATCH");
    // The token segment of url() is gone, /v1 stands in its place, and the query is kept.
    EXPECT_EQ(seen["path"], "/v1/models?limit=2");
    // The upstream records these headers as lists. One value shows that the child's key was
    // replaced and not joined by a second one; an empty list shows that the header was dropped.
    EXPECT_EQ(seen["proxy-authorization"], json({"Basic abc"}));
    if (style == AuthStyle::bearer) {
      EXPECT_EQ(seen["authorization"], json({"Bearer sk-daemon-secret"}));
      EXPECT_EQ(seen["x-api-key"], json::array());
    } else {
      EXPECT_EQ(seen["authorization"], json::array());
      EXPECT_EQ(seen["x-api-key"], json({"sk-daemon-secret"}));
    }
  }
}

TEST_F(ProxyTest, StreamsServerSentEventsAsTheyCome) {
  testing::FakeUpstream up;
  RunningProxy p({up.base(), "X_URL", kSecretVar, AuthStyle::bearer});
  // -N turns off curl's output buffering, which could otherwise hold back the first event. The
  // helper above does not fit here, as it returns only after the whole answer.
  const std::string cmd = "/usr/bin/curl -sN --max-time 30 '" + p.url() + "/sse'";
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[256];
  std::string got;
  // The first event arrives while the upstream still holds the rest back.
  while (::fgets(line, sizeof line, f)) {
    got += line;
    if (got.find("data: one") != std::string::npos) break;
  }
  // Written once the first event was read, or once curl ended without one, so the test cannot hang
  // on the upstream.
  std::ofstream(up.log / "release") << "go";
  while (::fgets(line, sizeof line, f)) got += line;
  ::pclose(f);
  EXPECT_EQ(got, "data: one\n\ndata: two\n\n");
  std::ifstream sse(up.log / "sse.json");
  EXPECT_EQ(json::parse(sse)["released"], true);
}

TEST_F(ProxyTest, UpstreamStatusesPassThroughAndRedirectsAreNotFollowed) {
  testing::FakeUpstream up;
  RunningProxy p({up.base(), "X_URL", kSecretVar, AuthStyle::bearer});
  auto unauth = curl({p.url() + "/unauth"});
  EXPECT_EQ(unauth.status, 401);
  EXPECT_EQ(unauth.body, R"({"error":"bad key"})");
  EXPECT_NE(unauth.head.find("www-authenticate: Bearer"), std::string::npos) << unauth.head;
  EXPECT_NE(unauth.head.find("proxy-connection: keep-alive"), std::string::npos) << unauth.head;
  auto redirect = curl({p.url() + "/redirect"});
  // curl runs without -L, so a 302 here means that neither the proxy nor the client went to the
  // location.
  EXPECT_EQ(redirect.status, 302);
  EXPECT_NE(redirect.head.find("location: http://127.0.0.1:9/elsewhere"), std::string::npos);
}

TEST_F(ProxyTest, BodiesUpTo32MiBPassAndOneByteMoreIsRefused) {
  testing::FakeUpstream up;
  RunningProxy p({up.base(), "X_URL", kSecretVar, AuthStyle::bearer});
  test::TempDir dir;
  {
    // Each temporary stream closes at the end of its statement, so the file is complete before
    // curl reads it.
    std::ofstream(dir / "exact", std::ios::binary) << std::string(kMaxRequestBody, 'a');
    std::ofstream(dir / "over", std::ios::binary) << std::string(kMaxRequestBody + 1, 'a');
  }
  auto exact = curl({"--data-binary", "@" + (dir / "exact").string(), p.url() + "/echo"});
  ASSERT_EQ(exact.status, 200) << exact.body;
  EXPECT_EQ(json::parse(exact.body)["size"], kMaxRequestBody);
  auto over = curl({"--data-binary", "@" + (dir / "over").string(), p.url() + "/echo"});
  // The size limit is reported with the same status and prefix as an upstream that cannot be
  // reached.
  EXPECT_EQ(over.status, 502);
  EXPECT_EQ(over.body, "bridge proxy upstream error: length limit exceeded");
}

TEST_F(ProxyTest, HttpsUpstreamWithATestCa) {
  test::TempDir ca;
  testing::make_test_ca(ca.path());
  testing::FakeUpstream up(ca.path());
  // Set before the proxy starts and restored after it is gone, because p is destroyed first. Only
  // the leg to the upstream uses TLS.
  test::ScopedEnv trust("SSL_CERT_FILE", (ca / "ca.pem").string());
  RunningProxy p({up.tls_base(), "X_URL", kSecretVar, AuthStyle::bearer});
  auto c = curl({"--data", "{}", p.url() + "/echo"});
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(json::parse(c.body)["authorization"], json({"Bearer sk-daemon-secret"}));
}

TEST_F(ProxyTest, RefusesOtherTargetsAndRequestsWithoutTheToken) {
  testing::FakeUpstream up;
  RunningProxy p({up.base(), "X_URL", kSecretVar, AuthStyle::bearer});
  const std::string origin = p.proxy->origin();
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // origin() has no token, while url() is the origin with the token as its first segment. A target
  // that is not a plain path gives 400; a plain path without the exact token gives 403.
  const Case cases[] = {
      {{"--request-target", "http://127.0.0.1:" + std::to_string(up.port) + "/v1/x", origin}, 400},
      {{"-X", "OPTIONS", "--request-target", "*", origin}, 400},
      {{origin + "/v1/models"}, 403},
      {{origin + "/"}, 403},
      {{origin + "/wrongtoken/v1/models"}, 403},
      {{p.url() + "x/models"}, 403},  // the token must be a whole segment
  };
  for (const auto& c : cases) {
    auto got = curl(c.args);
    EXPECT_EQ(got.status, c.status) << c.args.back() << " " << got.body;
  }
  EXPECT_FALSE(fs::exists(up.log / "last.json"));  // nothing reached the upstream
}

TEST_F(ProxyTest, UnreachableUpstreamIs502AndStoppedProxyRefusesConnections) {
  std::string url;
  {
    RunningProxy p({"http://127.0.0.1:9/v1", "X_URL", kSecretVar, AuthStyle::bearer});
    // Copied out because p ends with the block. Its destructor joins the loop thread, so the proxy
    // has stopped before the second request.
    url = p.url();
    auto c = curl({url + "/x"});
    EXPECT_EQ(c.status, 502);
    EXPECT_EQ(c.body.rfind("bridge proxy upstream error: ", 0), 0u) << c.body;
  }
  auto after = curl({url + "/x"});
  EXPECT_EQ(after.status, 0);  // connection refused
}

TEST_F(ProxyTest, StartNeedsTheSecretVariable) {
  // Hides the fixture's value for this test only. The context is never run, so the error must come
  // from start itself.
  test::ScopedEnv unset(kSecretVar, std::nullopt);
  asio::io_context io;
  auto started =
      BridgeProxy::start({"http://x", "X_URL", kSecretVar, AuthStyle::bearer}, io.get_executor());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "proxy mode requires env `ZELK_TEST_PROXY_SECRET` set in the daemon process");
}

}  // namespace
}  // namespace zelk::adapter_bridge::proxy
