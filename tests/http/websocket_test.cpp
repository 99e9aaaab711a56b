/*
 * These tests drive an echo route over a raw socket, so the bytes on the wire are checked instead
 * of a client library's view of them. echo_router upgrades /ws and answers with text frames,
 * client_frame builds the masked frames a client sends, and each test starts its own server and
 * client. In the echo test the order matters: handshake, short text, long binary, then close.
 */
#include <gtest/gtest.h>

#include "http/server.h"
#include "http/server_fixture.h"

namespace zelk::http {
namespace {

namespace asio = boost::asio;

// A client frame: FIN, the opcode, masked payload (clients must mask).
std::string client_frame(std::uint8_t opcode, std::string_view payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  const std::uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
  // The length takes one byte below 126; otherwise the marker 126 is followed by two big-endian
  // bytes. A 300-byte payload gives 0x01 0x2c. Payloads above 65535 bytes do not fit this helper.
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  for (auto m : mask) f += static_cast<char>(m);
  for (std::size_t i = 0; i < payload.size(); ++i)
    f += static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ mask[i % 4]);
  return f;
}

// Echoes every message back with its kind, until the client closes.
Router echo_router() {
  Router r;
  r.get("/ws", [](Request req) -> asio::awaitable<Response> {
    co_return websocket_upgrade(req, [](std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> {
      while (true) {
        auto msg = co_await ws->receive();
        // An empty result means the conversation is over, so the coroutine ends here.
        if (!msg) co_return;
        // Replies go out as text even for binary input, so the prefix is what tells the test which
        // kind arrived.
        std::string reply = (msg->binary ? "bin:" : "text:") + msg->data;
        auto sent = co_await ws->send_text(std::move(reply));
        if (!sent) co_return;
      }
    });
  });
  return r;
}

TEST(WebSocket, HandshakeAndEchoWithAPlainClient) {
  test::TestServer server(echo_router());
  test::RawClient client(server.port());
  client.send(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string got = client.read_until("\r\n\r\n");
  ASSERT_TRUE(got.starts_with("HTTP/1.1 101 ")) << got;
  // The accept value is computed from the key sent above, so changing that key changes this
  // string.
  EXPECT_NE(got.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  const std::size_t head = got.find("\r\n\r\n") + 4;

  client.send(client_frame(0x1, "hello"));
  got = client.read_until("text:hello");
  // Unmasked text frame from the server: 0x81, length 10.
  EXPECT_EQ(got.substr(head, 2), std::string("\x81\x0a"));
  EXPECT_EQ(got.substr(head + 2), "text:hello");

  client.send(client_frame(0x2, std::string(300, 'b')));
  got = client.read_until("bin:" + std::string(300, 'b'));
  EXPECT_NE(got.find("bin:bbb"), std::string::npos);

  client.send(client_frame(0x8, "\x03\xe8"));  // close, 1000
  got = client.read_to_end();
  EXPECT_NE(got.find("\x88\x02\x03\xe8"), std::string::npos);  // the close echoed
}

TEST(WebSocket, PlainRequestToAnUpgradeRouteGets426) {
  test::TestServer server(echo_router());
  test::RawClient client(server.port());
  client.send("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(client.read_to_end().starts_with("HTTP/1.1 426 "));
}

}  // namespace
}  // namespace zelk::http
