// The local API of a real `zelk serve`, spoken to with curl: health over HTTP/1.1 and h2c,
// the admin token, the Origin and Host checks, the router's 404/405 rules and the body limit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"

namespace zelk::daemon_test {
namespace {

// Status code of a curl request (the body is dropped).
std::string status_of(const std::vector<std::string>& args) {
  // The body goes to /dev/null and -w prints the code, so standard output is exactly three digits
  // and can be compared as a string.
  std::vector<std::string> full{"-o", "/dev/null", "-w", "%{http_code}"};
  full.insert(full.end(), args.begin(), args.end());
  return curl(full).out;
}

// One daemon serves the whole suite, because starting one per test would be slow. The tests
// therefore share its state and must not leave behind changes that another test would notice.
class DaemonApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { daemon_ = new Daemon(); }
  // Clearing the pointer after the delete keeps a later use from reaching a destroyed daemon.
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  static Daemon* daemon_;
};
Daemon* DaemonApi::daemon_ = nullptr;

TEST_F(DaemonApi, HealthOverHttp1AndH2c) {
  // With -i the headers come before the body, so one string can be checked for the status line at
  // its start and the JSON at its end.
  auto h1 = curl({"-i", daemon_->url("/health")});
  EXPECT_TRUE(h1.out.starts_with("HTTP/1.1 200")) << h1.out;
  EXPECT_TRUE(h1.out.ends_with("{\"status\":\"ok\"}")) << h1.out;
  // Prior knowledge makes curl speak HTTP/2 on the plain connection from the first byte, without
  // an upgrade request.
  auto h2 = curl({"-i", "--http2-prior-knowledge", daemon_->url("/health")});
  EXPECT_TRUE(h2.out.starts_with("HTTP/2 200")) << h2.out << h2.err;
  EXPECT_TRUE(h2.out.ends_with("{\"status\":\"ok\"}")) << h2.out;
  // No -i here, since headers in front of the body would break the JSON parser.
  auto info = nlohmann::json::parse(curl({"--http2-prior-knowledge", daemon_->url("/info")}).out);
  EXPECT_EQ(info["wireProtocolVersion"], "1.0.0");
  EXPECT_EQ(info["agentVersion"], "0.1.0-alpha.83");
  EXPECT_TRUE(info["peerId"].get<std::string>().starts_with("12D3KooW"));
}

TEST_F(DaemonApi, AdminRoutesTakeOnlyTheTokenFromTheStateDirectory) {
  auto token_path = daemon_->state_dir() / ".admin-token";
  struct stat st {};
  ASSERT_EQ(::stat(token_path.c_str(), &st), 0);
  // The mask drops the file type bits. 0600 leaves the token readable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string token = slurp(token_path);
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
  // Trailing whitespace is trimmed first, as a newline would add to the length and also end up in
  // the request header below.
  ASSERT_EQ(token.size(), 64u);

  // Each route is tried without a token, with a wrong one and with the right one. The last try
  // only rules out 403, because the handler may answer with an error of its own to an empty
  // request.
  for (auto [method, path] :
       {std::pair{"GET", "/admin/metrics"}, {"POST", "/access"}, {"POST", "/admin/reload-caps"}}) {
    EXPECT_EQ(status_of({"-X", method, daemon_->url(path)}), "403") << path;
    EXPECT_EQ(status_of({"-X", method, "-H", "X-Zelk-Admin-Token: wrong", daemon_->url(path)}),
              "403")
        << path;
    // With the token the guard lets the request through to the handler.
    EXPECT_NE(status_of({"-X", method, "-H", "X-Zelk-Admin-Token: " + token, daemon_->url(path)}),
              "403")
        << path;
  }
  auto refused = curl({daemon_->url("/admin/metrics")});
  EXPECT_NE(refused.out.find("admin token required"), std::string::npos) << refused.out;
}

TEST_F(DaemonApi, ForeignOriginAndHostAreRefused) {
  // A local page on another port is accepted, so the port of the Origin does not have to be the
  // daemon's.
  EXPECT_EQ(status_of({"-H", "Origin: http://localhost:3000", daemon_->url("/health")}), "200");
  EXPECT_EQ(status_of({"-H", "Origin: https://evil.example", daemon_->url("/health")}), "403");
  // This name merely begins with the loopback address. A check by prefix would let it through, so
  // the whole host has to be compared.
  EXPECT_EQ(status_of({"-H", "Origin: http://127.0.0.1.evil.example", daemon_->url("/info")}),
            "403");
  EXPECT_EQ(status_of({"-H", "Host: localhost", daemon_->url("/health")}), "200");
  EXPECT_EQ(status_of({"-H", "Host: rebound.evil.example", daemon_->url("/health")}), "403");
  // Over HTTP/2 curl sends the Host value as the :authority pseudo-header, so the check has to
  // cover that form too.
  EXPECT_EQ(status_of({"--http2-prior-knowledge", "-H", "Host: rebound.evil.example",
                       daemon_->url("/health")}),
            "403");
}

TEST_F(DaemonApi, RouterRulesAndBodyLimit) {
  auto wrong_method = curl({"-i", "-X", "DELETE", daemon_->url("/health")});
  EXPECT_TRUE(wrong_method.out.starts_with("HTTP/1.1 405")) << wrong_method.out;
  // A known path with the wrong method gives 405 and names the allowed methods, while an unknown
  // path gives 404.
  EXPECT_NE(wrong_method.out.find("Allow: GET,HEAD"), std::string::npos) << wrong_method.out;
  auto tags = curl({"-i", "-X", "PUT", daemon_->url("/capabilities/echo/tags")});
  EXPECT_TRUE(tags.out.starts_with("HTTP/1.1 405")) << tags.out;
  EXPECT_NE(tags.out.find("Allow: "), std::string::npos);
  EXPECT_EQ(status_of({daemon_->url("/no/such/route")}), "404");
  // -I sends HEAD, which the route answers along with GET.
  EXPECT_EQ(status_of({"-I", daemon_->url("/health")}), "200");
  EXPECT_EQ(status_of({daemon_->url("/describe")}), "200");

  // A body over the 2 MiB limit is refused before any handler runs.
  auto big = daemon_->home() / "big.json";
  {
    // The inner block closes the stream, so the file is completely written before curl reads it.
    std::ofstream out(big);
    // 3 * 1024 * 1024 is 3145728 letters, well over the limit of 2097152 bytes, and the JSON is
    // valid, so size is the only ground for refusal.
    out << "{\"text\":\"" << std::string(3 * 1024 * 1024, 'a') << "\"}";
  }
  EXPECT_EQ(status_of({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                       "@" + big.string(), daemon_->url("/call")}),
            "413");
}

}  // namespace
}  // namespace zelk::daemon_test
