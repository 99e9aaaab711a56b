// The server side of WebSocket connections (Beast), behind the plain WebSocket interface.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http/server_detail.h"

namespace zelk::http::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Adapts one accepted TCP connection to the WebSocket interface. It does no switching of
// executors, so its methods run wherever the session awaits them. The request is kept so the
// session can still read the path and headers it was opened with.
class ServerWebSocket final : public WebSocket {
 public:
  ServerWebSocket(asio::ip::tcp::socket socket, Request req)
      : ws_(beast::tcp_stream(std::move(socket))), req_(std::move(req)) {}

  asio::awaitable<Result<WsMessage>> receive() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // An idle timeout counts as closed too, so a session's receive loop sees one code,
      // Errc::cancelled, for every ordinary way a connection ends.
      if (ec == websocket::error::closed || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
          ec == beast::error::timeout)
        co_return Error("websocket: closed", Errc::cancelled);
      co_return Error("websocket: " + ec.message());
    }
    co_return WsMessage{!ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }

  asio::awaitable<Result<void>> send_text(std::string text) override {
    // The stream remembers this setting between messages, so each send sets it anew; a text sent
    // after a binary message would otherwise go out as binary.
    ws_.text(true);
    auto [ec, n] =
        co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error("websocket send: " + ec.message());
    co_return ok();
  }

  asio::awaitable<Result<void>> send_binary(std::string data) override {
    ws_.binary(true);
    auto [ec, n] =
        co_await ws_.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error("websocket send: " + ec.message());
    co_return ok();
  }

  asio::awaitable<Result<void>> close(int code, std::string reason) override {
    // Makes close() harmless after the peer or the session has already closed.
    if (!ws_.is_open()) co_return ok();
    const websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    auto [ec] = co_await ws_.async_close(why, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error("websocket close: " + ec.message());
    co_return ok();
  }

  const Request& request() const override { return req_; }

  websocket::stream<beast::tcp_stream>& stream() { return ws_; }

 private:
  websocket::stream<beast::tcp_stream> ws_;
  Request req_;
};

}  // namespace

// Completes the upgrade for a request that was already read, runs the session, and closes the
// socket if the session left it open. The slot gets a way to cut the connection meanwhile.
asio::awaitable<void> serve_websocket(
    std::shared_ptr<ConnectionSlot> slot, asio::ip::tcp::socket socket, Request req,
    std::function<asio::awaitable<void>(std::shared_ptr<WebSocket>)> session) {
  namespace bhttp = beast::http;
  // Taken before the socket is moved into the WebSocket below.
  auto ex = socket.get_executor();
  // The upgrade request is no longer waiting on the socket, so it is rebuilt in Beast's type and
  // given to async_accept, which then only has to answer.
  bhttp::request<bhttp::empty_body> handshake;
  handshake.method_string(req.method);
  handshake.target(req.target);
  handshake.version(11);
  // insert keeps repeated fields, where set would leave just the last. The copies must be made
  // before req is moved away.
  for (const auto& [name, value] : req.headers) handshake.insert(name, value);

  auto ws = std::make_shared<ServerWebSocket>(std::move(socket), std::move(req));
  ws->stream().set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  auto [ec] = co_await ws->stream().async_accept(handshake, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;

  // A WebSocket is a long-lived exchange: a graceful shutdown lets it run; only the deadline
  // closes it.
  std::weak_ptr<ServerWebSocket> weak = ws;
  // The callback holds a weak pointer, so a registered slot does not keep a finished connection
  // alive. The close is posted to the connection's executor because the callback may run on
  // another thread while a read is pending; that read then ends with an error and the session can
  // return.
  slot->install([] {},
                [weak, ex] {
                  asio::post(ex, [weak] {
                    if (auto w = weak.lock()) {
                      boost::system::error_code ignored;
                      beast::get_lowest_layer(w->stream()).socket().close(ignored);
                    }
                  });
                });
  // An exception from the session ends only this connection, and the close below still runs.
  try {
    auto running = session(ws);
    co_await std::move(running);
  } catch (const std::exception&) {
  }
  if (ws->stream().is_open()) {
    // 1000 is the normal closure code. The result is dropped, since nobody is left to act on it.
    auto closing = ws->close(1000, {});
    (void)co_await std::move(closing);
  }
}

}  // namespace zelk::http::detail
