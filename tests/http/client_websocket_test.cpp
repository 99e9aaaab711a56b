/*
 * Tests the WebSocket client against an echo server on loopback, over plain TCP and over TLS. A
 * round connects, sends a text and a binary message, checks that each comes back with its kind and
 * bytes intact, and ends with either side closing. The server reads the upgrade request itself, so
 * the tests can also see which headers the client sent. The failure cases compare the exact error
 * for each stage at which connecting can stop.
 */
#include "http/websocket_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http/client_support.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace zelk::http {
namespace {

namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;

// A WebSocket echo server on 127.0.0.1 (plain, or TLS with a certificate): every message comes
// back as it came; "bye" makes the server close with 1001. It records the handshake's token.
class EchoServer {
 public:
  explicit EchoServer(const test::Certificate* cert = nullptr) : ctx_(ssl::context::tls_server) {
    if (cert) {
      ctx_.use_certificate_chain(boost::asio::buffer(cert->cert_pem));
      ctx_.use_private_key(boost::asio::buffer(cert->key_pem), ssl::context::pem);
    }
    // Comes after the context has been loaded, since the session may run as soon as the server
    // exists. The certificate pointer is captured only to choose between plain and TLS.
    server_ = std::make_unique<test::RawServer>([this, cert](test::tcp::socket& s) {
      if (!cert) return echo(s);
      ssl::stream<test::tcp::socket&> tls(s, ctx_);
      boost::system::error_code ec;
      tls.handshake(ssl::stream_base::server, ec);
      if (!ec) echo(tls);
    });
  }

  std::string url(const std::string& scheme) const { return server_->url("/sdk", scheme); }
  std::string token() {
    std::lock_guard lock(mutex_);
    return token_;
  }

 private:
  template <class Next>
  void echo(Next& next) {
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    // The upgrade request is read here rather than by accept(), which gives access to its headers;
    // accept() then completes the handshake from the request already read.
    beast::http::read(next, buffer, req, ec);
    if (ec) return;
    {
      std::lock_guard lock(mutex_);
      token_ = std::string(req["X-Zelk-Admin-Token"]);
    }
    // The stream refers to the connection it is given, so one template serves both the bare socket
    // and the TLS stream.
    ws::stream<Next&> socket(next);
    socket.accept(req, ec);
    while (!ec) {
      // A new buffer for each message, because read() appends to what a buffer already holds.
      beast::flat_buffer message;
      socket.read(message, ec);
      if (ec) return;
      if (beast::buffers_to_string(message.data()) == "bye") {
        socket.close(ws::close_code::going_away, ec);
        return;
      }
      // Sets the kind of the next write to that of the message just read, so binary data goes back
      // as binary.
      socket.text(socket.got_text());
      socket.write(message.data(), ec);
    }
  }

  ssl::context ctx_;
  std::mutex mutex_;
  std::string token_;
  // Last member, so first destroyed: the thread is joined while the context, mutex and token still
  // exist.
  std::unique_ptr<test::RawServer> server_;
};

// Opens the socket, sends a text and a binary message, reads both back, then either closes
// it or asks the server to close and sees the end.
boost::asio::awaitable<void> echo_round(std::string url, WebSocketOptions options,
                                        bool server_closes) {
  auto connecting = connect_websocket(url, options);
  Result<std::shared_ptr<WebSocket>> opened = co_await std::move(connecting);
  if (!opened) {
    // Failures are recorded and followed by co_return because the ASSERT macros use a plain
    // return, which a coroutine does not allow.
    ADD_FAILURE() << opened.error().message();
    co_return;
  }
  std::shared_ptr<WebSocket> socket = *opened;
  EXPECT_EQ(socket->request().target, url);
  auto sending = socket->send_text("hello");
  Result<void> sent = co_await std::move(sending);
  EXPECT_TRUE(sent);
  auto receiving = socket->receive();
  Result<WsMessage> got = co_await std::move(receiving);
  if (!got) {
    ADD_FAILURE() << got.error().message();
    co_return;
  }
  EXPECT_FALSE(got->binary);
  EXPECT_EQ(got->data, "hello");
  // The length is given because the data starts with a zero byte, at which a plain C string would
  // end. The byte 0xff is never valid in UTF-8, so this could not pass as text.
  const std::string blob("\x00\x01\xff", 3);
  auto sending_binary = socket->send_binary(blob);
  sent = co_await std::move(sending_binary);
  EXPECT_TRUE(sent);
  auto receiving_binary = socket->receive();
  got = co_await std::move(receiving_binary);
  if (!got) {
    ADD_FAILURE() << got.error().message();
    co_return;
  }
  EXPECT_TRUE(got->binary);
  EXPECT_EQ(got->data, blob);
  if (server_closes) {
    auto bye = socket->send_text("bye");
    sent = co_await std::move(bye);
    EXPECT_TRUE(sent);
    // The server answers "bye" with a close instead of an echo, so this receive has no message to
    // return and must end with the cancelled code.
    auto ending = socket->receive();
    Result<WsMessage> end = co_await std::move(ending);
    EXPECT_FALSE(end);
    if (!end) {
      EXPECT_EQ(end.error().code(), Errc::cancelled) << end.error().message();
    }
  } else {
    auto closing = socket->close(1000, "done");
    Result<void> closed = co_await std::move(closing);
    EXPECT_TRUE(closed) << closed.error().message();
  }
}

TEST(WebSocketClient, EchoesTextAndBinaryOverWsAndWss) {
  zelk::test::TempDir dir;
  const auto cert = test::self_signed("IP:127.0.0.1");
  const auto ca = (dir / "ca.pem").string();
  std::ofstream(ca) << cert.cert_pem;
  // Four rounds in all: plain and TLS, each with the client and then the server closing.
  for (bool secure : {false, true}) {
    for (bool server_closes : {false, true}) {
      SCOPED_TRACE(std::string(secure ? "wss" : "ws") + (server_closes ? ", server closes" : ""));
      EchoServer server(secure ? &cert : nullptr);
      WebSocketOptions options;
      options.headers.add("X-Zelk-Admin-Token", "t0ken");
      if (secure) options.ca_file = ca;
      // test::run keeps the result in an optional, which cannot hold void, so the round is wrapped
      // in a coroutine that returns a bool. The temporary closure lives until run() returns, which
      // covers the whole round.
      test::run([&]() -> boost::asio::awaitable<bool> {
        auto round = echo_round(server.url(secure ? "wss" : "ws"), options, server_closes);
        co_await std::move(round);
        co_return true;
      }());
      // The token is stored before the handshake is accepted, so it is in place once a round has
      // connected.
      EXPECT_EQ(server.token(), "t0ken");
    }
  }
}

TEST(WebSocketClient, FailuresNameTheUrlAndTheCause) {
  // An ordinary HTTP server that answers the upgrade request with 404.
  zelk::test::HttpTestServer plain_http([](const zelk::test::HttpRequest&) {
    zelk::test::HttpResponse r{zelk::test::http::status::not_found, 11};
    r.prepare_payload();
    return r;
  });
  // This certificate is never given to the client, so the handshake must fail on trust although
  // the address matches.
  const auto untrusted = test::self_signed("IP:127.0.0.1");
  EchoServer tls_server(&untrusted);
  const std::string refused = "ws://127.0.0.1:" + std::to_string(test::closed_port()) + "/sdk";
  const std::string declined = "ws://127.0.0.1:" + std::to_string(plain_http.port()) + "/sdk";
  const std::string not_trusted = tls_server.url("wss");
  struct Case {
    std::string url;
    std::string message;
  };
  // The first three get as far as the network and name the request with "GET". The last is turned
  // down for its scheme, and its message starts with the URL error instead.
  const std::vector<Case> cases = {
      {refused, "GET " + refused + ": connection refused"},
      {declined, "GET " + declined + ": the server refused the WebSocket upgrade with status 404"},
      {not_trusted, "GET " + not_trusted +
                        ": TLS handshake: certificate verify failed (self-signed certificate)"},
      {"http://127.0.0.1/x", "invalid URL \"http://127.0.0.1/x\": not a ws:// or wss:// URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = test::run(connect_websocket(c.url));
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().message(), c.message);
  }
}

}  // namespace
}  // namespace zelk::http
