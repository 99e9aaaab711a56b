#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "http/message.h"

// The client end of a WebSocket (ws:// and wss://), as the same WebSocket interface the
// server's sessions use: whole text and binary messages, and a clean close.
namespace zelk::http {

struct WebSocketOptions {
  // Sent with the opening handshake (an admin token, a protocol name).
  Headers headers;
  // The limit on connecting and the opening handshake; none: no limit.
  std::optional<std::chrono::milliseconds> handshake_timeout = std::chrono::seconds(30);
  // Trusted beside the system's certificate authorities for wss (as ClientOptions::ca_file).
  std::optional<std::string> ca_file;
  // A larger incoming message fails the socket.
  std::size_t max_message_bytes = 16 * 1024 * 1024;
};

// Opens a WebSocket. Failures name the URL and the cause ("GET ws://127.0.0.1:7879/sdk:
// connection refused"); a server that refuses the upgrade fails with its status. On the
// socket, `receive` fails with Errc::cancelled once the peer closed it, and `request` is the
// handshake that was sent (target: the URL). `send_text`/`send_binary` may run while a
// `receive` waits; two sends must not overlap.
boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> connect_websocket(
    std::string url, WebSocketOptions options = {});

}  // namespace zelk::http
