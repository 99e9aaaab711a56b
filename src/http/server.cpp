// The HTTP/1.1 side of the server (Beast's request parser) and the accept loop, connection
// registry and graceful shutdown shared by every engine.

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <set>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/detail/rfc7230.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "core/encoding.h"
#include "http/server_detail.h"
#include "net/runtime.h"

namespace zelk::http {

using namespace std::literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace detail {

void ConnectionSlot::install(std::function<void()> graceful, std::function<void()> force) {
  bool g, f;
  {
    std::lock_guard lock(mu_);
    on_graceful_ = graceful;
    on_force_ = force;
    g = graceful_;
    f = force_;
  }
  if (f)
    force();
  else if (g)
    graceful();
}

void ConnectionSlot::request_graceful() {
  std::function<void()> action;
  {
    std::lock_guard lock(mu_);
    graceful_ = true;
    action = on_graceful_;
  }
  if (action) action();
}

void ConnectionSlot::request_force() {
  std::function<void()> action;
  {
    std::lock_guard lock(mu_);
    force_ = true;
    action = on_force_;
  }
  if (action) action();
}

bool ConnectionSlot::graceful_requested() const {
  std::lock_guard lock(mu_);
  return graceful_ || force_;
}

asio::awaitable<Response> dispatch(const ServerCore& core, Request req) {
  Response res;
  try {
    auto op = core.router.handle(std::move(req));
    res = co_await std::move(op);
  } catch (const std::exception&) {
    res = Response::text(500, "Internal Server Error");
  }
  co_return res;
}

asio::awaitable<Piece> next_piece(std::shared_ptr<BodySource> source) {
  Piece piece;
  try {
    auto op = source->next();
    piece.value = co_await std::move(op);
  } catch (const std::exception& e) {
    piece.value = Error(std::string("streamed body: ") + e.what());
  }
  co_return piece;
}

bool response_header_allowed(std::string_view name, std::string_view value) {
  // Each byte is compared with the few that break a header line, one pass over the text (a
  // search for any of a set looks the set up again for every byte).
  if (name.empty()) return false;
  for (const char c : name)
    if (c == ':' || c == '\r' || c == '\n' || c == '\0' || c == ' ') return false;
  for (const char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  for (std::string_view framing : {"content-length", "transfer-encoding", "connection",
                                   "keep-alive", "upgrade", "te", "trailer"})
    if (iequals(name, framing)) return false;
  return true;
}

}  // namespace detail

namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

bool no_body_status(int status) {
  return status < 200 || status == 204 || status == 304;
}

// The status line and header block of a response in HTTP/1.x, written over `head` (whose
// room is kept: a connection writes each answer's head into the one text).
void write_head(std::string& head, int version, const Response& res, std::string_view framing,
                bool close) {
  head.clear();
  head.reserve(256);
  head += version == kHttp10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char status[16];
  head.append(status, static_cast<std::size_t>(
                          std::to_chars(status, status + sizeof status, res.status).ptr - status));
  head += ' ';
  head += reason_phrase(res.status);
  head += "\r\n";
  for (const auto& [name, value] : res.headers) {
    if (!detail::response_header_allowed(name, value)) continue;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  head += framing;
  if (close)
    head += "Connection: close\r\n";
  else if (version == kHttp10)
    head += "Connection: keep-alive\r\n";
  head += "\r\n";
}

std::string response_head(int version, const Response& res, std::string_view framing, bool close) {
  std::string head;
  write_head(head, version, res, framing, close);
  return head;
}

// Whether the header's comma-separated list holds the token (ASCII case ignored).
bool has_token(std::optional<std::string_view> list, std::string_view token) {
  if (!list) return false;
  std::string_view rest = *list;
  while (true) {
    const auto comma = rest.find(',');
    auto item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// The decoded HTTP2-Settings of a request that asks to upgrade to h2c, or none.
std::optional<std::string> h2c_upgrade_settings(const Request& req) {
  if (req.version != kHttp11 || !has_token(req.headers.get("Upgrade"), "h2c")) return std::nullopt;
  const auto connection = req.headers.get("Connection");
  if (!has_token(connection, "Upgrade") || !has_token(connection, "HTTP2-Settings"))
    return std::nullopt;
  const auto all = req.headers.get_all("HTTP2-Settings");
  if (all.size() != 1) return std::nullopt;
  auto bytes = base64url_decode(all.front());
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Keeps a descriptor out of child processes: a child that inherited the listening socket
// would keep the port open (and queue connections nobody accepts) after shutdown, and one
// that inherited a connection would keep it from closing. One call: close-on-exec is the only
// descriptor flag there is, so there is nothing to read first and keep.
void close_on_exec(int fd) {
  ::ioctl(fd, FIOCLEX);
}

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// The executor a connection's handlers run on, one at a time: a loop of the runtime as it is
// (its one thread already keeps them apart), else a strand on `ex`. A strand on an event
// loop's own executor type fits inside an any_io_executor, so the copies every awaited
// operation and work guard make of it allocate nothing (a strand on an any_io_executor does
// not fit, and each copy went to the heap).
asio::any_io_executor one_at_a_time(asio::any_io_executor ex) {
  if (net::is_runtime_loop(ex)) return ex;
  if (const auto* loop = ex.target<asio::io_context::executor_type>())
    return asio::make_strand(*loop);
  return asio::make_strand(std::move(ex));
}

// Feeds the parser, whose head is complete, the body bytes already in `buffer` (consumed as
// they are parsed), as the asynchronous read would: an error of the body, or none when the
// body is complete or needs more bytes from the socket.
template <class Parser>
boost::system::error_code take_buffered_body(Parser& parser, beast::flat_buffer& buffer) {
  boost::system::error_code ec;
  while (!parser.is_done() && buffer.size() > 0) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == beast::http::error::need_more) return {};
    if (ec) return ec;
    if (used == 0) break;
  }
  return {};
}

// Beast's HTTP/1.x request grammar, limits and errors, with what it reads written straight into
// a Request: the method, the target, each field as Beast's own message would keep it (value
// trimmed, a repeated name's values together in arrival order: grouped once the header is
// complete) and the body as its string body would take it. No message of Beast's own in
// between, whose fields took one allocation each and were then copied again.
class RequestParser final : public beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  // The version as the request line gave it (major * 10 + minor).
  int version() const { return version_; }
  // Whether the connection stays open after this request, as Beast's message decides it from
  // the first Connection field.
  bool keep_alive() const {
    const auto connection = req_.headers.get("Connection");
    if (version_ < 11)
      return connection && beast::http::token_list(*connection).exists("keep-alive");
    return !connection || !beast::http::token_list(*connection).exists("close");
  }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::core::string_view;

  static std::string_view view(string_view s) { return {s.data(), s.size()}; }

  void on_request_impl(beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override {
    req_.method.assign(method.data(), method.size());
    req_.set_target(view(target));
    version_ = version;
    req_.headers.reserve(8);
    ec = {};
  }
  void on_response_impl(int, string_view, int, error_code& ec) override { ec = {}; }
  void on_field_impl(beast::http::field, string_view name, string_view value,
                     error_code& ec) override {
    constexpr std::size_t kMax = std::numeric_limits<std::uint16_t>::max();
    if (name.size() + 2 > kMax) throw std::length_error("field name too large");
    if (value.size() + 2 > kMax) throw std::length_error("field value too large");
    req_.headers.add(view(name), view(beast::http::detail::trim(value)));
    ec = {};
  }
  void on_header_impl(error_code& ec) override {
    req_.headers.group_by_name();
    ec = {};
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    ec = {};
    if (!length) return;
    if (*length > req_.body.max_size()) {
      ec = beast::http::error::buffer_overflow;
      return;
    }
    req_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  std::size_t take(string_view piece, error_code& ec) {
    ec = {};
    if (piece.size() > req_.body.max_size() - req_.body.size()) {
      ec = beast::http::error::buffer_overflow;
      return 0;
    }
    req_.body.append(piece.data(), piece.size());
    return piece.size();
  }

  Request& req_;
  int version_ = 11;
};

// State of one HTTP/1.1 connection that the shutdown actions reach (on the connection's strand).
struct H1State {
  beast::tcp_stream* stream = nullptr;  // null once the connection is done or handed over
  bool busy = false;                    // a request is being read, handled or answered
  bool stopping = false;
  bool forced = false;
  asio::cancellation_signal cancel;  // a streamed body's pending piece
};

// Sends what the socket takes at once without waiting: the bytes sent, or none when the
// connection failed.
std::optional<std::size_t> send_now(beast::tcp_stream& stream, std::string_view a,
                                    std::string_view b) {
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = b.empty() ? 1 : 2;
  while (true) {
    const ssize_t n = ::sendmsg(stream.socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::nullopt;
  }
}

// Writes what is left of a then b after the first `sent` bytes went out, asynchronously.
asio::awaitable<bool> write_rest(beast::tcp_stream& stream, std::string_view a, std::string_view b,
                                 std::size_t sent) {
  const std::size_t skip_a = std::min(sent, a.size());
  a.remove_prefix(skip_a);
  sent -= skip_a;
  b.remove_prefix(std::min(sent, b.size()));
  if (a.empty() && b.empty()) co_return true;
  std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()),
                                         asio::buffer(b.data(), b.size())};
  auto [ec, n] = co_await asio::async_write(stream, bufs, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Writes a then b. An answer usually fits the socket's send buffer whole: it goes out at once,
// without an asynchronous write and the trip through the event loop its completion costs;
// whatever the socket does not take yet is written asynchronously.
asio::awaitable<bool> write_all(beast::tcp_stream& stream, std::string_view a,
                                std::string_view b = {}) {
  const auto sent = send_now(stream, a, b);
  if (!sent) co_return false;
  if (*sent == a.size() + b.size()) co_return true;
  auto rest = write_rest(stream, a, b, *sent);
  co_return co_await std::move(rest);
}

asio::awaitable<void> write_refusal(beast::tcp_stream& stream, int status) {
  Response res = Response::text(status, std::string(reason_phrase(status)));
  const std::string head = response_head(
      kHttp11, res, "Content-Length: " + std::to_string(res.body.size()) + "\r\n", true);
  stream.expires_after(std::chrono::seconds(5));
  co_await write_all(stream, head, res.body);
}

// Ends our side after a refusal and reads (and drops) what the client still sends for a
// moment: closing with unread bytes would reset the connection, and the client could lose
// the refusal before reading it.
asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16384> sink;
  std::size_t dropped = 0;
  while (dropped < 8 * 1024 * 1024) {
    auto [rec, n] =
        co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    dropped += n;
  }
}

// Whether `res` goes out whole at once (head and body known): anything but a streamed body
// that is sent.
bool known_whole(const Response& res, bool head_only) {
  return !res.stream || head_only || no_body_status(res.status);
}

// Writes the head of an answer known whole (known_whole) into `head`: the body to send after
// it is res.body, or nothing for HEAD and a status without a body.
std::string_view write_whole_head(std::string& head, int version, bool head_only,
                                  const Response& res, bool close) {
  // "Content-Length: <n>\r\n" written in place: a text of its own would go to the heap.
  char length_line[48] = "Content-Length: ";
  std::string_view framing;
  if (!no_body_status(res.status) && !res.stream) {
    constexpr std::size_t kName = sizeof "Content-Length: " - 1;
    char* end =
        std::to_chars(length_line + kName, length_line + sizeof length_line - 2, res.body.size())
            .ptr;
    *end++ = '\r';
    *end++ = '\n';
    framing = std::string_view(length_line, static_cast<std::size_t>(end - length_line));
  }
  write_head(head, version, res, framing, close);
  const bool send_body = !head_only && !no_body_status(res.status);
  return send_body ? std::string_view(res.body) : ""sv;
}

// Writes `res`, whose body is streamed, in HTTP/1.x. False when the connection must end (write
// failure, a stream that failed, or a body that could not be framed).
asio::awaitable<bool> write_streamed(beast::tcp_stream& stream, H1State& st, int version,
                                     Response& res, bool close,
                                     std::chrono::milliseconds write_timeout) {
  stream.expires_after(write_timeout);
  // Chunked in HTTP/1.1; in HTTP/1.0 the end of the connection ends it.
  const bool chunked = version != kHttp10;
  const std::string head = response_head(
      version, res, chunked ? "Transfer-Encoding: chunked\r\n" : "", close || !chunked);
  if (!co_await write_all(stream, head)) co_return false;
  auto source = std::move(res.stream);
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    stream.expires_never();
    if (st.forced) co_return false;
    auto pull = asio::co_spawn(ex, detail::next_piece(source),
                               asio::bind_cancellation_slot(st.cancel.slot(), asio::use_awaitable));
    Result<std::optional<std::string>> piece = Error("streamed body: failed");
    try {
      auto got = co_await std::move(pull);
      piece = std::move(got.value);
    } catch (const std::exception& e) {
      piece = Error(std::string("streamed body: ") + e.what());
    }
    if (!piece) co_return false;  // cut the connection: the client sees an incomplete body
    stream.expires_after(write_timeout);
    if (!*piece) {
      if (chunked) co_return co_await write_all(stream, "0\r\n\r\n");
      co_return false;
    }
    const std::string& data = **piece;
    if (data.empty()) continue;
    if (chunked) {
      char size[24];
      const int len = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      std::string frame;
      frame.reserve(static_cast<std::size_t>(len) + data.size() + 2);
      frame.append(size, static_cast<std::size_t>(len)).append(data).append("\r\n");
      if (!co_await write_all(stream, frame)) co_return false;
    } else if (!co_await write_all(stream, data)) {
      co_return false;
    }
  }
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  std::shared_ptr<detail::ServerCore> core;

  mutable std::mutex mu;
  bool stopping = false;
  std::set<std::shared_ptr<detail::ConnectionSlot>> slots;
  std::function<void()> close_acceptor;
  std::optional<asio::any_io_executor> strand;

  void add(const std::shared_ptr<detail::ConnectionSlot>& slot) {
    bool stop;
    {
      std::lock_guard lock(mu);
      slots.insert(slot);
      stop = stopping;
    }
    if (stop) slot->request_graceful();
  }
  void remove(const std::shared_ptr<detail::ConnectionSlot>& slot) {
    std::lock_guard lock(mu);
    slots.erase(slot);
  }
  std::size_t count() const {
    std::lock_guard lock(mu);
    return slots.size();
  }

  asio::awaitable<void> serve_h1(std::shared_ptr<detail::ConnectionSlot> slot, tcp::socket socket,
                                 std::string peer);
  // `placement` holds the connection's place on the runtime until it ends.
  static asio::awaitable<void> run_connection(std::shared_ptr<Impl> self,
                                              std::shared_ptr<detail::ConnectionSlot> slot,
                                              tcp::socket socket, std::string peer,
                                              std::shared_ptr<void> placement);
  asio::awaitable<Result<void>> accept_loop(std::shared_ptr<tcp::acceptor> acceptor);
};

asio::awaitable<void> Server::Impl::run_connection(std::shared_ptr<Impl> self,
                                                   std::shared_ptr<detail::ConnectionSlot> slot,
                                                   tcp::socket socket, std::string peer,
                                                   std::shared_ptr<void> placement) {
  try {
    auto serving = self->serve_h1(slot, std::move(socket), std::move(peer));
    co_await std::move(serving);
  } catch (const std::exception&) {
  }
  self->remove(slot);
  placement.reset();
}

asio::awaitable<void> Server::Impl::serve_h1(std::shared_ptr<detail::ConnectionSlot> slot,
                                             tcp::socket socket, std::string peer) {
  const auto& opts = core->options;
  auto ex = socket.get_executor();
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  auto st = std::make_shared<H1State>();
  st->stream = &stream;
  std::weak_ptr<detail::ConnectionSlot> weak_slot = slot;

  slot->install(
      [st, ex] {
        asio::post(ex, [st] {
          st->stopping = true;
          if (st->stream && !st->busy) {
            boost::system::error_code ec;
            st->stream->socket().cancel(ec);
          }
        });
      },
      [st, ex, weak_slot] {
        asio::post(ex, [st, weak_slot] {
          st->stopping = true;
          st->forced = true;
          if (st->stream) {
            boost::system::error_code ec;
            st->stream->socket().close(ec);
          }
          st->cancel.emit(asio::cancellation_type::terminal);
          if (auto held = weak_slot.lock()) held->cancel.emit(asio::cancellation_type::terminal);
        });
      });
  struct Detach {
    std::shared_ptr<H1State> st;
    ~Detach() { st->stream = nullptr; }
  } detach{st};

  // The first bytes decide the protocol: the HTTP/2 preface, or an HTTP/1.x request.
  stream.expires_after(opts.read_timeout);
  while (buffer.size() < kH2Preface.size()) {
    const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (!kH2Preface.starts_with(seen)) break;
    auto [ec, n] =
        co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    buffer.commit(n);
  }
  {
    const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (seen.starts_with(kH2Preface)) {
      st->stream = nullptr;
      stream.expires_never();
      auto h2 = detail::serve_h2(core, slot, stream.release_socket(), std::string(seen), peer);
      co_await std::move(h2);
      co_return;
    }
  }

  bool first = true;
  bool client_closed = false;  // the client ended the connection between requests
  std::string head;            // each answer's head, in the room of the one before
  while (!st->stopping) {
    namespace bhttp = beast::http;
    Request req;
    RequestParser parser(req);
    parser.header_limit(static_cast<std::uint32_t>(opts.header_limit));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_after(first ? opts.read_timeout : opts.idle_timeout);
    first = false;
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser,
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec) {
      client_closed = ec == bhttp::error::end_of_stream || ec == asio::error::eof;
      if (ec == bhttp::error::header_limit) {
        co_await write_refusal(stream, 431);
      } else if (ec != bhttp::error::end_of_stream && ec != asio::error::operation_aborted &&
                 ec != beast::error::timeout && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && buffer.size() > 0) {
        co_await write_refusal(stream, 400);
      }
      break;
    }
    st->busy = true;
    stream.expires_after(opts.read_timeout);
    const int version = parser.version() == 10 ? kHttp10 : kHttp11;

    const auto length = parser.content_length();
    if (length && *length > opts.body_limit) {
      co_await write_refusal(stream, 413);
      co_await linger_close(stream);
      break;
    }
    if (!parser.is_done() && version == kHttp11 &&
        iequals(req.headers.get("Expect").value_or(""), "100-continue")) {
      if (!co_await write_all(stream, "HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    parser.body_limit(opts.body_limit);
    // A body that came with its head is parsed here: the asynchronous read would find it
    // complete and still go once through the event loop before it resumed this task.
    boost::system::error_code bec = take_buffered_body(parser, buffer);
    if (!bec && !parser.is_done()) {
      auto [rec, rn] =
          co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      bec = rec;
    }
    if (bec == bhttp::error::body_limit) {
      co_await write_refusal(stream, 413);
      co_await linger_close(stream);
      break;
    }
    if (bec) break;
    stream.expires_never();

    req.version = version;
    req.peer = peer;
    const bool keep_alive = parser.keep_alive();
    const bool head_only = req.method == "HEAD";

    // "Upgrade: h2c": answer 101 and go on in HTTP/2, this request being stream 1.
    if (auto settings = h2c_upgrade_settings(req)) {
      if (!co_await write_all(stream,
                              "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                              "Upgrade: h2c\r\n\r\n"))
        break;
      st->stream = nullptr;
      const std::string rest(static_cast<const char*>(buffer.data().data()), buffer.size());
      detail::H2Upgrade upgrade{std::move(req), std::move(*settings)};
      auto h2 =
          detail::serve_h2(core, slot, stream.release_socket(), rest, peer, std::move(upgrade));
      co_await std::move(h2);
      co_return;
    }
    std::optional<Request> upgrade_request;
    if (is_websocket_upgrade(req)) upgrade_request = req;

    // The handler runs on this task: a forced close cancels it through the slot's signal,
    // which is bound to the task. It is awaited here, as dispatch would, without a coroutine of
    // its own in between: a handler that fails (a forced close included) answers 500.
    Response res;
    try {
      auto handling = core->router.handle(std::move(req));
      res = co_await std::move(handling);
    } catch (const std::exception&) {
      res = Response::text(500, "Internal Server Error");
    }
    if (st->forced) break;

    if (res.websocket) {
      if (upgrade_request) {
        st->stream = nullptr;
        auto ws = detail::serve_websocket(slot, stream.release_socket(),
                                          std::move(*upgrade_request), std::move(res.websocket));
        co_await std::move(ws);
        co_return;
      }
      res = Response::text(426, "Upgrade Required");
      res.headers.set("Upgrade", "websocket");
    }
    if (res.status == 101) res = Response::text(500, "Internal Server Error");

    bool close = !keep_alive || st->stopping;
    if (auto c = res.headers.get("Connection"); c && iequals(*c, "close")) close = true;
    if (known_whole(res, head_only)) {
      // Sent here when the socket takes it whole, as it usually does: no coroutine of a writer
      // in between. Only a rest the socket does not take yet waits for an asynchronous write.
      const std::string_view body = write_whole_head(head, version, head_only, res, close);
      const auto sent = send_now(stream, head, body);
      if (!sent) break;
      if (*sent < head.size() + body.size()) {
        stream.expires_after(opts.read_timeout);
        auto rest = write_rest(stream, head, body, *sent);
        if (!co_await std::move(rest)) break;
      }
    } else {
      auto writing = write_streamed(stream, *st, version, res, close, opts.read_timeout);
      if (!co_await std::move(writing)) break;
    }
    st->busy = false;
    if (close) break;
  }
  boost::system::error_code ec;
  // After the client's own end the close alone ends ours.
  if (!client_closed) stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

asio::awaitable<Result<void>> Server::Impl::accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
  auto strand = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(mu);
    this->strand = strand;
    close_acceptor = [acceptor, strand] {
      asio::post(strand, [acceptor] {
        boost::system::error_code ec;
        acceptor->close(ec);
      });
    };
    if (stopping) {
      boost::system::error_code ec;
      acceptor->close(ec);
    }
  }
  auto self = shared_from_this();
  Result<void> outcome;
  while (true) {
    // Each connection gets a loop of the runtime (the acceptor's own executor outside it).
    std::shared_ptr<void> placement;
    asio::any_io_executor conn_ex =
        one_at_a_time(core->options.home_loop_first
                          ? net::connection_executor(acceptor->get_executor(), placement)
                          : net::connection_executor(acceptor->get_executor()));
    // The accept itself gives the client's address (no later look-up).
    tcp::endpoint remote;
    auto [ec, socket] =
        co_await acceptor->async_accept(conn_ex, remote, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        std::lock_guard lock(mu);
        if (stopping) break;
      }
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        asio::steady_timer pause(strand, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      outcome = Error("accept: " + ec.message());
      break;
    }
    close_on_exec(socket.native_handle());
    boost::system::error_code nd;
    socket.set_option(tcp::no_delay(true), nd);
    auto slot = std::make_shared<detail::ConnectionSlot>();
    add(slot);
    // The completion keeps the slot, and so the bound signal, until the task is done with it.
    auto cancel_slot = slot->cancel.slot();
    asio::co_spawn(
        conn_ex,
        run_connection(self, slot, std::move(socket), endpoint_text(remote), std::move(placement)),
        asio::bind_cancellation_slot(cancel_slot, [slot](std::exception_ptr) {}));
  }
  {
    std::lock_guard lock(mu);
    close_acceptor = nullptr;
  }
  boost::system::error_code cec;
  acceptor->close(cec);
  if (!outcome) co_return outcome;
  // Serving ends with the last connection.
  asio::steady_timer wait(strand);
  while (count() > 0) {
    wait.expires_after(std::chrono::milliseconds(20));
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return outcome;
}

Server::Server(Router router, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->core = std::make_shared<detail::ServerCore>(
      detail::ServerCore{std::move(router), std::move(options)});
}

Server::~Server() = default;

asio::awaitable<Result<void>> Server::serve(tcp::acceptor acceptor) {
  auto impl = impl_;
  asio::any_io_executor strand = asio::make_strand(acceptor.get_executor());
  if (acceptor.is_open()) close_on_exec(acceptor.native_handle());
  auto shared = std::make_shared<tcp::acceptor>(std::move(acceptor));
  auto op = asio::co_spawn(strand, impl->accept_loop(shared), asio::use_awaitable);
  Result<void> outcome = co_await std::move(op);
  co_return outcome;
}

void Server::shutdown(std::chrono::milliseconds grace) {
  std::function<void()> close;
  std::vector<std::shared_ptr<detail::ConnectionSlot>> open;
  std::optional<asio::any_io_executor> strand;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    close = impl_->close_acceptor;
    open.assign(impl_->slots.begin(), impl_->slots.end());
    strand = impl_->strand;
  }
  if (close) close();
  for (auto& slot : open) slot->request_graceful();
  if (grace == std::chrono::milliseconds::max() || !strand) return;
  auto timer = std::make_shared<asio::steady_timer>(*strand, grace);
  std::weak_ptr<Impl> weak = impl_;
  timer->async_wait([timer, weak](boost::system::error_code) {
    auto impl = weak.lock();
    if (!impl) return;
    std::vector<std::shared_ptr<detail::ConnectionSlot>> still;
    {
      std::lock_guard lock(impl->mu);
      still.assign(impl->slots.begin(), impl->slots.end());
    }
    for (auto& slot : still) slot->request_force();
  });
}

std::size_t Server::connection_count() const {
  return impl_->count();
}

}  // namespace zelk::http
