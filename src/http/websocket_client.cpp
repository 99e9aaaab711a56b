/*
 * Opens client WebSockets over plain TCP or TLS and wraps them in the WebSocket interface.
 * connect_websocket makes a strand and runs connect_on_strand on it, which checks the URL and
 * headers, connects, and passes the plain or TLS stream to handshake. That performs the upgrade
 * and moves the stream into a ClientSocket. The socket keeps the same strand, and its reads,
 * writes and closes are run there, so callers on other threads do not touch the Beast stream
 * directly.
 */
#include "http/websocket_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/version.h"
#include "http/detail/client_connect.h"

namespace zelk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using detail::Deadline;
using detail::PlainStream;
using detail::Strand;
using detail::TlsStream;

namespace {

constexpr auto kWsAsTuple = asio::as_tuple(asio::use_awaitable);

// Sorts stream errors into two groups: a close frame, end of stream, a reset or a cancelled
// operation becomes Errc::cancelled, so callers can tell an ended connection from a real failure.
// Other errors go through io_error with an empty deadline, since no deadline applies once the
// socket is open.
Error ws_error(const boost::system::error_code& ec, const std::string& what) {
  if (ec == ws::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::operation_aborted)
    return Error(what + ": the WebSocket is closed", Errc::cancelled);
  return detail::io_error(ec, Deadline{}).context(what);
}

// Next is the layer under the WebSocket framing, PlainStream or TlsStream. Each operation has
// three steps: the public override takes a shared pointer to the socket, a static coroutine
// switches to the strand, and a "_here" coroutine does the work on the stream. The "_here"
// coroutines must run only on the strand.
template <class Next>
class ClientSocket final : public WebSocket,
                           public std::enable_shared_from_this<ClientSocket<Next>> {
 public:
  ClientSocket(Strand strand, std::unique_ptr<ws::stream<Next>> ws, Request request,
               std::shared_ptr<asio::ssl::context> tls_context)
      : strand_(std::move(strand)),
        tls_context_(std::move(tls_context)),
        ws_(std::move(ws)),
        request_(std::move(request)) {
    what_ = "WebSocket " + request_.target;
  }
  ~ClientSocket() override {
    // Closes the TCP socket at once, without a close frame; callers wanting a clean end must await
    // close() first.
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

  // Each call holds the socket until it is done, however the caller keeps its handle.
  asio::awaitable<Result<WsMessage>> receive() override { return receive_on(self()); }
  asio::awaitable<Result<void>> send_text(std::string text) override {
    return send_on(self(), std::move(text), false);
  }
  asio::awaitable<Result<void>> send_binary(std::string data) override {
    return send_on(self(), std::move(data), true);
  }
  asio::awaitable<Result<void>> close(int code, std::string reason) override {
    return close_on(self(), code, std::move(reason));
  }
  const Request& request() const override { return request_; }

 private:
  std::shared_ptr<ClientSocket> self() { return this->shared_from_this(); }

  // Static, with the pointer taken by value, so that the coroutine frame owns a reference until
  // the read ends. A member coroutine would keep only a raw this, which would dangle if the caller
  // dropped its handle while waiting.
  static asio::awaitable<Result<WsMessage>> receive_on(std::shared_ptr<ClientSocket> self) {
    auto task = self->receive_here();
    auto got = co_await detail::on_strand(self->strand_, std::move(task));
    co_return got;
  }
  static asio::awaitable<Result<void>> send_on(std::shared_ptr<ClientSocket> self, std::string data,
                                               bool binary) {
    auto task = self->send_here(std::move(data), binary);
    auto sent = co_await detail::on_strand(self->strand_, std::move(task));
    co_return sent;
  }
  static asio::awaitable<Result<void>> close_on(std::shared_ptr<ClientSocket> self, int code,
                                                std::string reason) {
    auto task = self->close_here(code, std::move(reason));
    auto closed = co_await detail::on_strand(self->strand_, std::move(task));
    co_return closed;
  }

  asio::awaitable<Result<WsMessage>> receive_here() {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_->async_read(buffer, kWsAsTuple);
    if (ec) co_return ws_error(ec, what_);
    WsMessage m;
    // got_text describes the message just read, so it is asked before another read can start.
    m.binary = !ws_->got_text();
    m.data = beast::buffers_to_string(buffer.data());
    co_return m;
  }
  asio::awaitable<Result<void>> send_here(std::string data, bool binary) {
    // The text or binary choice is a setting on the stream that applies to the next message, so it
    // is set before every write. Overlapping sends could change it for each other.
    ws_->binary(binary);
    // The buffer only points at data, which lives in this coroutine's frame until the write
    // completes.
    auto [ec, n] = co_await ws_->async_write(asio::buffer(data), kWsAsTuple);
    if (ec) co_return ws_error(ec, what_);
    co_return ok();
  }
  asio::awaitable<Result<void>> close_here(int code, std::string reason) {
    // Closing a socket that is already closed succeeds, so callers may call close() more than
    // once.
    if (!ws_->is_open()) co_return ok();
    ws::close_reason why(static_cast<ws::close_code>(code), reason);
    auto [ec] = co_await ws_->async_close(why, kWsAsTuple);
    // The peer may finish closing first; that is the wanted end state and counts as success.
    if (ec && ec != ws::error::closed) co_return ws_error(ec, what_);
    co_return ok();
  }

  Strand strand_;
  // Members are destroyed in reverse order, so this must stay declared above ws_.
  std::shared_ptr<asio::ssl::context> tls_context_;  // outlives the stream
  std::unique_ptr<ws::stream<Next>> ws_;
  Request request_;
  std::string what_;
};

// The url, options and deadline are references into the frame of connect_on_strand, which awaits
// this coroutine and so keeps them alive. The stream, request and TLS context are taken over by
// the new socket on success.
template <class Next>
asio::awaitable<Result<std::shared_ptr<WebSocket>>> handshake(
    Strand strand, Next next, const Url& url, Request request, const WebSocketOptions& options,
    const Deadline& deadline, std::shared_ptr<asio::ssl::context> tls_context) {
  auto stream = std::make_unique<ws::stream<Next>>(std::move(next));
  deadline.apply(beast::get_lowest_layer(*stream));
  stream->read_message_max(options.max_message_bytes);
  const Headers& headers = options.headers;
  stream->set_option(ws::stream_base::decorator([&headers](ws::request_type& req) {
    req.set(beast::http::field::user_agent, std::string("zelk/") + kVersion);
    // set replaces a field of the same name, so a User-Agent in the options overrides the default
    // above, and of two options with one name the last wins.
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  ws::response_type res;
  const std::string host = url.authority();
  auto [ec] = co_await stream->async_handshake(res, host, url.target, kWsAsTuple);
  const std::string what = "GET " + url.text();
  // Tested before the general error, because here the server did answer and its HTTP status in res
  // says more than the error code.
  if (ec == ws::error::upgrade_declined)
    co_return Error(what + ": the server refused the WebSocket upgrade with status " +
                    std::to_string(res.result_int()));
  TlsStream* tls = nullptr;
  // Stays null for a plain stream, which has no TLS layer to point at.
  if constexpr (std::is_same_v<Next, TlsStream>) tls = &stream->next_layer();
  if (ec) co_return detail::io_error(ec, deadline, tls).context(what);
  // From here on the WebSocket keeps its own time: no deadline, no idle limit.
  beast::get_lowest_layer(*stream).expires_never();
  ws::stream_base::timeout t = ws::stream_base::timeout::suggested(beast::role_type::client);
  // The opening handshake is over by now, so this limit governs the closing one: a peer that never
  // answers the close frame cannot hold close() for longer than 30 seconds.
  t.handshake_timeout = std::chrono::seconds(30);
  stream->set_option(t);
  std::shared_ptr<WebSocket> socket = std::make_shared<ClientSocket<Next>>(
      std::move(strand), std::move(stream), std::move(request), std::move(tls_context));
  co_return socket;
}

asio::awaitable<Result<std::shared_ptr<WebSocket>>> connect_on_strand(Strand strand,
                                                                      std::string text,
                                                                      WebSocketOptions options) {
  auto parsed = parse_url(text);
  if (!parsed) co_return parsed.error();
  const Url url = std::move(*parsed);
  const std::string what = "GET " + url.text();
  // parse_url also accepts http and https, so those are turned away here.
  if (url.scheme != "ws" && url.scheme != "wss")
    co_return Error("invalid URL \"" + text + "\": not a ws:// or wss:// URL", Errc::invalid_data);
  // Checked before any connection is made, so a bad header costs no network traffic.
  if (auto bad = detail::bad_header_field(options.headers))
    co_return Error(what + ": invalid header field \"" + *bad + "\"", Errc::invalid_data);
  std::shared_ptr<asio::ssl::context> tls;
  if (url.secure()) {
    auto made = detail::make_tls_context(options.ca_file);
    if (!made) co_return made.error().context(what);
    tls = std::move(*made);
  }
  // A single deadline is handed to both connect and handshake, so the timeout limits their total
  // and does not start again for the second step.
  const Deadline deadline = Deadline::after(options.handshake_timeout);
  auto connecting = detail::connect(strand, url, tls, deadline);
  Result<detail::Connection> conn = co_await std::move(connecting);
  if (!conn) co_return conn.error().context(what);
  Request request;
  request.method = "GET";
  request.target = url.text();
  request.headers = options.headers;
  if (conn->tls) {
    auto shaking = handshake<TlsStream>(strand, std::move(*conn->tls), url, std::move(request),
                                        options, deadline, conn->tls_context);
    auto socket = co_await std::move(shaking);
    co_return socket;
  }
  auto shaking = handshake<PlainStream>(strand, std::move(*conn->plain), url, std::move(request),
                                        options, deadline, nullptr);
  auto socket = co_await std::move(shaking);
  co_return socket;
}

}  // namespace

// Starts on the caller's executor and moves all the work to a fresh strand, which the returned
// socket goes on using.
asio::awaitable<Result<std::shared_ptr<WebSocket>>> connect_websocket(std::string url,
                                                                      WebSocketOptions options) {
  auto ex = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(ex);
  auto task = connect_on_strand(strand, std::move(url), std::move(options));
  auto socket = co_await detail::on_strand(strand, std::move(task));
  co_return socket;
}

}  // namespace zelk::http
