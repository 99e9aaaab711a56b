#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/server.h"

// Pieces shared by the server's connection engines (HTTP/1.1 in server.cpp, HTTP/2 in
// h2_connection.cpp, WebSocket in websocket_server.cpp). Not for use outside src/http.
namespace zelk::http::detail {

// How the server reaches one open connection to close it. The engine that owns the socket
// installs the two actions (each must hop onto the connection's strand itself); a request
// made before they are installed is replayed on installation.
class ConnectionSlot {
 public:
  void install(std::function<void()> graceful, std::function<void()> force);
  void request_graceful();
  void request_force();
  bool graceful_requested() const;

  // Bound to the connection's task: emitted (on the connection's executor) when the
  // connection is forced closed, it cancels what the task awaits, the request's handler
  // included.
  boost::asio::cancellation_signal cancel;

 private:
  mutable std::mutex mu_;
  bool graceful_ = false;
  bool force_ = false;
  std::function<void()> on_graceful_;
  std::function<void()> on_force_;
};

// What every connection of one server shares.
struct ServerCore {
  Router router;
  ServerOptions options;
};

// Runs the router on a request: a handler that throws gives 500. HEAD responses lose their
// body (the length of the GET body stays).
boost::asio::awaitable<Response> dispatch(const ServerCore& core, Request req);

// The next piece of a streamed body, in a form co_spawn can carry (a failure or an
// exception becomes the Error).
struct Piece {
  Result<std::optional<std::string>> value = Error("streamed body: failed");
};
boost::asio::awaitable<Piece> next_piece(std::shared_ptr<BodySource> source);

// Drops header fields a handler must not set itself (framing fields; names or values with
// CR, LF or NUL).
bool response_header_allowed(std::string_view name, std::string_view value);

// An HTTP/2 connection: `initial` holds bytes already read (from the connection preface on).
// After an HTTP/1.1 "Upgrade: h2c", `upgraded` is that request (answered on stream 1) and
// `settings` the decoded HTTP2-Settings payload.
struct H2Upgrade {
  Request request;
  std::string settings;
};
boost::asio::awaitable<void> serve_h2(std::shared_ptr<const ServerCore> core,
                                      std::shared_ptr<ConnectionSlot> slot,
                                      boost::asio::ip::tcp::socket socket, std::string initial,
                                      std::string peer, std::optional<H2Upgrade> upgraded = {});

// A WebSocket connection: completes the handshake of `req` and runs `session`.
boost::asio::awaitable<void> serve_websocket(
    std::shared_ptr<ConnectionSlot> slot, boost::asio::ip::tcp::socket socket, Request req,
    std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocket>)> session);

}  // namespace zelk::http::detail
