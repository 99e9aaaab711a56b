/*
 * Checks whom the client trusts over HTTPS, using certificates made on the spot and a TLS server
 * on loopback. Each self-signed certificate is both what the server presents and, once written to
 * a PEM file, the authority that the client is told to trust. That lets the cases vary trust and
 * name separately, so a failed handshake can be pinned to one cause. The CA file reaches the
 * client through its options or through the environment.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "http/client.h"
#include "http/client_support.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::http {
namespace {

namespace ssl = boost::asio::ssl;
using test::RawServer;

// An HTTPS server on 127.0.0.1 answering "secure" with the certificate; it records the server
// name each client asked for.
class TlsServer {
 public:
  explicit TlsServer(const test::Certificate& cert) : ctx_(ssl::context::tls_server) {
    // The certificate and key are in the context before the server starts below, because sessions
    // use the context from the server's thread.
    ctx_.use_certificate_chain(boost::asio::buffer(cert.cert_pem));
    ctx_.use_private_key(boost::asio::buffer(cert.key_pem), ssl::context::pem);
    server_ = std::make_unique<RawServer>([this](test::tcp::socket& s) {
      // Wraps the socket by reference; RawServer still owns it and closes it when the session
      // returns.
      ssl::stream<test::tcp::socket&> tls(s, ctx_);
      boost::system::error_code ec;
      tls.handshake(ssl::stream_base::server, ec);
      if (ec) return;  // the client refused us
      // The name is null when the client sent none, and the recorded one then stays as it was.
      if (const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name)) {
        std::lock_guard lock(mutex_);
        server_name_ = name;
      }
      test::read_head(tls);
      test::write_text(tls, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure");
      tls.shutdown(ec);
    });
  }

  unsigned short port() const { return server_->port(); }
  std::string server_name() {
    std::lock_guard lock(mutex_);
    return server_name_;
  }

 private:
  ssl::context ctx_;
  std::mutex mutex_;
  std::string server_name_;
  // Declared last so that it is destroyed first: its destructor joins the thread that uses the
  // context, the mutex and the name.
  std::unique_ptr<RawServer> server_;
};

std::string write_file(const zelk::test::TempDir& dir, const std::string& name,
                       const std::string& text) {
  const auto path = dir / name;
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before its path is handed out.
  std::ofstream(path) << text;
  return path.string();
}

Client trusting(const std::string& ca_file) {
  ClientOptions options;
  options.ca_file = ca_file;
  options.timeout = std::chrono::seconds(10);
  auto made = Client::create(options);
  EXPECT_TRUE(made) << made.error().message();
  return *made;
}

TEST(HttpClientTls, TrustsTheConfiguredCaFileAndChecksTheName) {
  zelk::test::TempDir dir;
  const auto by_ip = test::self_signed("IP:127.0.0.1");
  const auto by_name = test::self_signed("DNS:localhost");
  const auto elsewhere = test::self_signed("DNS:zelk.test");
  // One bundle holds all three certificates, so in the mismatch cases trust is given and only the
  // name or address can be at fault.
  const std::string all_cas =
      write_file(dir, "cas.pem", by_ip.cert_pem + by_name.cert_pem + elsewhere.cert_pem);

  struct Case {
    const char* name;
    const test::Certificate& served;
    // Without a value the case uses a default client, which does not know the test's certificates.
    std::optional<std::string> ca_file;
    std::string host;
    std::string failure;  // empty: the request succeeds
  };
  const std::vector<Case> cases = {
      {"trusted, by address", by_ip, all_cas, "127.0.0.1", ""},
      {"trusted, by name", by_name, all_cas, "localhost", ""},
      {"not trusted", by_ip, std::nullopt, "127.0.0.1",
       "TLS handshake: certificate verify failed (self-signed certificate)"},
      {"trusted, but for another name", elsewhere, all_cas, "127.0.0.1",
       "TLS handshake: certificate verify failed (IP address mismatch)"},
      {"trusted, but for another address", by_ip, all_cas, "localhost",
       "TLS handshake: certificate verify failed (hostname mismatch)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(c.served);
    const std::string url = "https://" + c.host + ":" + std::to_string(server.port()) + "/";
    const Client client = c.ca_file ? trusting(*c.ca_file) : Client();
    auto res = client.get_blocking(url);
    if (c.failure.empty()) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->body, "secure");
      // Server names in TLS are for host names, not addresses, so only the "localhost" case checks
      // what was recorded.
      if (c.host == "localhost") {  // SNI
        EXPECT_EQ(server.server_name(), "localhost");
      }
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(), "GET " + url + ": " + c.failure);
    }
  }
}

TEST(HttpClientTls, HonoursSslCertFile) {
  zelk::test::TempDir dir;
  const auto cert = test::self_signed("IP:127.0.0.1");
  // The client below gets no CA option, so its trust in this certificate can come only from the
  // variable, which is set before the client is made.
  zelk::test::ScopedEnv env("SSL_CERT_FILE", write_file(dir, "ca.pem", cert.cert_pem));
  TlsServer server(cert);
  auto res = Client().get_blocking("https://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "secure");
}

TEST(HttpClientTls, AnUnreadableCaFileFailsTheClient) {
  zelk::test::TempDir dir;
  ClientOptions options;
  // The directory is new and nothing writes this file. The failure has to come from create(),
  // before there is a client to send with.
  options.ca_file = (dir / "missing.pem").string();
  auto made = Client::create(options);
  ASSERT_FALSE(made);
  // Only the start is compared, which leaves the reason after the path open.
  EXPECT_EQ(made.error().message().rfind("load CA file " + *options.ca_file + ": ", 0), 0u)
      << made.error().message();
}

}  // namespace
}  // namespace zelk::http
