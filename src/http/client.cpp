/*
 * Sends HTTP/1.1 requests over plain or TLS connections, from coroutines or from blocking calls.
 * Each request runs on a strand: its URL and headers are checked, a connection is made or taken
 * over from the last request, the request is written and the response head read, and the body is
 * then either gathered or left as a stream. One deadline covers all of this, from name resolution
 * to the last piece of the body. A KeptConnection carries at most one idle connection between
 * requests and has no lock, so its requests must follow one another.
 */
#include "http/client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <mutex>
#include <span>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/version.h"
#include "http/detail/client_connect.h"

namespace zelk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace detail {

// Makes an operation return its error code as a value to test, where plain use_awaitable would
// throw.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Fixes an absolute end time, so the steps of a request share one limit: with 15 s, a connect that
// takes 4 s leaves 11 s for the rest. Without a limit, `at` stays empty and nothing expires.
Deadline Deadline::after(std::optional<std::chrono::milliseconds> limit) {
  Deadline d;
  if (limit) {
    d.at = Clock::now() + *limit;
    d.limit = *limit;
  }
  return d;
}

void Deadline::apply(PlainStream& stream) const {
  if (at)
    stream.expires_at(*at);
  else
    stream.expires_never();
}

std::string Deadline::timed_out_text() const {
  const auto ms = limit.count();
  // Whole seconds are shown as such: 15000 gives "15 s" and 1500 gives "1500 ms".
  if (ms % 1000 == 0) return "timed out after " + std::to_string(ms / 1000) + " s";
  return "timed out after " + std::to_string(ms) + " ms";
}

Result<std::shared_ptr<ssl::context>> make_tls_context(const std::optional<std::string>& ca_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);  // a machine without a CA bundle can still trust a CA file
  // This checks the certificate chain only; connect() adds the check that the certificate belongs
  // to the host.
  ctx->set_verify_mode(ssl::verify_peer);
  if (ca_file) {
    // The file's certificates are added to the default ones and do not replace them. The call sets
    // ec anew, so a failure of the default paths is not reported here.
    ctx->load_verify_file(*ca_file, ec);
    if (ec) return Error("load CA file " + *ca_file + ": " + ec.message(), Errc::invalid_data);
  }
  return ctx;
}

std::optional<std::string> bad_header_field(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    // A line break inside a value would end the field and turn the rest into further header lines.
    // The explicit length 3 keeps the NUL in the search set, as a plain literal would stop before
    // it.
    if (name.empty() || name.find_first_of(" \t\r\n:") != std::string::npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return name;
  }
  return std::nullopt;
}

void Connection::close() {
  // Moving a connection leaves both pointers null, so the former owner may still call close()
  // without touching the new owner's socket.
  if (!plain && !tls) return;  // handed on to the next request
  boost::system::error_code ignored;
  lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
  lowest().socket().close(ignored);
}

// Maps a stream error to the text and code callers see. The order counts: the named HTTP errors
// are tested before the test for their whole category, which would otherwise report an oversized
// or cut-off response as a malformed one.
Error io_error(const boost::system::error_code& ec, const Deadline& deadline, TlsStream* tls) {
  if (ec == beast::error::timeout) return Error(deadline.timed_out_text(), Errc::timed_out);
  if (ec == asio::error::connection_refused) return Error("connection refused", Errc::other);
  if (ec == asio::error::operation_aborted) return Error("cancelled", Errc::cancelled);
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
      ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
      ec == asio::error::connection_reset)
    return Error("connection closed early", Errc::unexpected_eof);
  if (ec == bhttp::error::body_limit) return Error("response too large", Errc::limit_exceeded);
  if (ec.category() ==
      bhttp::make_error_code(bhttp::error::bad_target).category())  // a malformed response
    return Error("bad response: " + ec.message(), Errc::invalid_data);
  std::string text = ec.message();
  if (ec.category() == asio::error::get_ssl_category()) {
    // "certificate verify failed (SSL routines)" -> the reason without the library.
    if (auto p = text.find(" ("); p != std::string::npos) text.resize(p);
    // The handshake error says only that verification failed; the verify result on the handle
    // gives the cause, such as an expired certificate.
    if (tls) {
      const long verify = SSL_get_verify_result(tls->native_handle());
      if (verify != X509_V_OK)
        text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    }
  } else if (!text.empty()) {
    // The text usually follows a prefix such as "resolve <host>: ", so it starts in lower case.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return Error(text);
}

asio::awaitable<Result<Connection>> connect(const Strand& strand, const Url& url,
                                            std::shared_ptr<ssl::context> tls,
                                            const Deadline& deadline) {
  tcp::resolver::results_type endpoints;
  boost::system::error_code addr_ec;
  const auto address = asio::ip::make_address(url.host, addr_ec);
  const bool is_ip = !addr_ec;
  // A literal address becomes a single endpoint and skips the resolver.
  if (is_ip) {
    endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, url.port), url.host,
                                                    std::to_string(url.port));
  } else {
    // Name resolution has no timer of its own: a timer on the strand cancels it.
    tcp::resolver resolver(strand);
    asio::steady_timer timer(strand);
    bool resolve_timed_out = false;
    if (deadline.at) {
      timer.expires_at(*deadline.at);
      timer.async_wait([&resolver, &resolve_timed_out](boost::system::error_code ec) {
        // A cancelled wait must return before it touches the captured locals, because connect()
        // may have left their scope by then.
        if (ec) return;
        resolve_timed_out = true;
        resolver.cancel();
      });
    }
    auto [rec, found] =
        co_await resolver.async_resolve(url.host, std::to_string(url.port), kAsTuple);
    timer.cancel();
    // Tested before the resolver's own error: the timer's cancel makes the lookup end as aborted,
    // which would otherwise be reported as "cancelled" and not as a timeout.
    if (resolve_timed_out) co_return Error(deadline.timed_out_text(), Errc::timed_out);
    if (rec) co_return Error("resolve " + url.host + ": " + io_error(rec, deadline).message());
    endpoints = std::move(found);
  }

  auto plain = std::make_unique<PlainStream>(strand);
  deadline.apply(*plain);
  // Tries the endpoints in turn until one connects, all within the one deadline.
  auto [cec, ep] = co_await plain->async_connect(endpoints, kAsTuple);
  if (cec) co_return io_error(cec, deadline);
  // Small writes go out at once and do not wait for earlier data to be acknowledged.
  plain->socket().set_option(tcp::no_delay(true));
  Connection conn;
  if (!url.secure()) {
    conn.plain = std::move(plain);
    co_return conn;
  }
  if (!tls) co_return Error("TLS is not set up for this client");
  conn.tls = std::make_unique<TlsStream>(std::move(*plain), *tls);
  // Held with the connection, so the context lasts as long as the stream, even after the client is
  // gone.
  conn.tls_context = tls;
  SSL* ssl_handle = conn.tls->native_handle();
  // The expected host has to be set before the handshake. Without it, a valid certificate issued
  // for any other host would pass. An address is compared with the certificate's address entries,
  // a name with its names, where "*" counts only as a whole label and not as part of one.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0);
    SSL_set_tlsext_host_name(ssl_handle, url.host.c_str());  // SNI, for names only
  }
  deadline.apply(conn.lowest());
  auto [hec] = co_await conn.tls->async_handshake(ssl::stream_base::client, kAsTuple);
  if (hec) {
    Error e = io_error(hec, deadline, conn.tls.get());
    // Only errors without a more specific code get the prefix; a timeout, a cancel or an early
    // close keeps its plain text.
    if (e.code() == Errc::other) e = std::move(e).context("TLS handshake");
    co_return e;
  }
  co_return conn;
}

}  // namespace detail

using detail::Connection;
using detail::Deadline;
using detail::Strand;

struct KeptConnection::State {
  std::optional<Connection> conn;
  std::string origin;            // the scheme, host and port it goes to
  std::optional<Strand> strand;  // where its streams run

  static std::string origin_of(const Url& url) {
    // The scheme is part of the origin, so a plain connection is not used for a TLS request to the
    // same host and port.
    return url.scheme + "://" + url.host + ":" + std::to_string(url.port);
  }

  // The kept connection, when it goes to the URL's server and is still open: the server has
  // not closed it (a read would see the end) nor sent anything unasked.
  std::optional<Connection> take(const Url& url) {
    std::optional<Connection> out = std::move(conn);
    // A moved-from optional still counts as filled, so it is emptied here. The slot is then empty
    // however take() ends, and a connection to another origin is dropped.
    conn.reset();
    if (!out || origin != origin_of(url)) return std::nullopt;
    char byte;
    // Looks for one byte without removing it or waiting. Zero means the server closed, a byte
    // means it sent something unasked, and only "would block" shows a quiet, open connection.
    const ssize_t n =
        ::recv(out->lowest().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return out;
    out->close();
    return std::nullopt;
  }

  // Forgets the strand as well, so the next request picks one on its own event loop.
  void drop() {
    if (conn) conn->close();
    conn.reset();
    strand.reset();
  }
};

KeptConnection::KeptConnection() : state_(std::make_unique<State>()) {}

KeptConnection::~KeptConnection() {
  state_->drop();
}

struct Client::Impl {
  ClientOptions options;
  std::shared_ptr<ssl::context> tls;  // made on first use unless a CA file was given
  std::once_flag tls_once;
  std::optional<Error> tls_error;

  // Requests that start at the same time build one context between them. The outcome is kept for
  // the client's lifetime, so a failure is returned again and not retried.
  Result<std::shared_ptr<ssl::context>> tls_context() {
    std::call_once(tls_once, [this] {
      // Client::create has already filled this in when a CA file was given.
      if (tls) return;
      auto made = detail::make_tls_context(options.ca_file);
      if (made)
        tls = std::move(*made);
      else
        tls_error = made.error();
    });
    if (tls_error) return *tls_error;
    return tls;
  }
};

namespace {

constexpr std::size_t kPieceSize = 16 * 1024;

// A response body read from its connection as it arrives.
class ResponseBody final : public BodySource, public std::enable_shared_from_this<ResponseBody> {
 public:
  // `keep`: the connection stays open at the end of the body, for reusable().
  ResponseBody(Strand strand, Connection conn, Deadline deadline, std::string what,
               bool keep = false)
      : strand_(std::move(strand)),
        conn_(std::move(conn)),
        deadline_(deadline),
        what_(std::move(what)),
        keep_(keep) {
    // The head may take up to 64 KiB. The parser sets no bound on the body: send_on_strand counts
    // the bytes itself, and a streamed body goes on for as long as it is read.
    parser_.header_limit(64 * 1024);
    parser_.body_limit(boost::none);
  }
  // Also covers a body given up half-read. After reusable() has handed the connection on, this
  // close does nothing.
  ~ResponseBody() override { conn_.close(); }

  bhttp::response_parser<bhttp::buffer_body>& parser() { return parser_; }
  beast::flat_buffer& buffer() { return buffer_; }
  Connection& connection() { return conn_; }
  const Deadline& deadline() const { return deadline_; }
  const std::string& what() const { return what_; }

  // The connection, once the whole response was read, when the next request may use it: the
  // response keeps the connection alive and nothing follows it.
  std::optional<Connection> reusable() {
    // Unread parts of this response, or bytes already buffered behind it, would be taken for the
    // start of the next answer, so any of them rules the connection out.
    if (!keep_ || failed_ || !parser_.is_done() || !parser_.keep_alive() || buffer_.size() != 0)
      return std::nullopt;
    return std::move(conn_);
  }

  asio::awaitable<Result<std::optional<std::string>>> next() override {
    // The read gets a shared pointer of its own, so the body outlives a caller that lets go of it
    // while the read is pending.
    return next_on(shared_from_this());
  }
  static asio::awaitable<Result<std::optional<std::string>>> next_on(
      std::shared_ptr<ResponseBody> self) {
    auto reading = self->read_piece();
    auto piece = co_await detail::on_strand(self->strand_, std::move(reading));
    co_return piece;
  }

  // Reads up to one piece on the strand.
  asio::awaitable<Result<std::optional<std::string>>> read_piece() {
    // A failure is final: later calls return the same error and do not touch the closed
    // connection.
    if (failed_) co_return *failed_;
    if (!piece_) {
      // A body of known length below a piece gets a buffer of its size: the usual answer is
      // a few hundred bytes, and a piece's worth of fresh memory costs a page or more.
      const auto length = parser_.content_length();
      // A length of 300 gives 300 bytes, 0 gives 1, and 100000 or an unknown length gives the full
      // 16384. The size is chosen on the first read and kept.
      piece_size_ = length && *length < kPieceSize ? std::max<std::size_t>(*length, 1) : kPieceSize;
      piece_ = std::make_unique_for_overwrite<char[]>(piece_size_);
    }
    const std::span<char> buf(piece_.get(), piece_size_);
    // Goes round again when a read brought no body bytes, for instance only chunk framing, so
    // callers do not get empty pieces.
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      // The parser moves this pointer and shrinks the size as it writes, so both are set back
      // before each read.
      body.data = buf.data();
      body.size = buf.size();
      deadline_.apply(conn_.lowest());
      boost::system::error_code ec;
      if (conn_.tls) {
        auto [e, n] =
            co_await bhttp::async_read_some(*conn_.tls, buffer_, parser_, detail::kAsTuple);
        ec = e;
      } else {
        auto [e, n] =
            co_await bhttp::async_read_some(*conn_.plain, buffer_, parser_, detail::kAsTuple);
        ec = e;
      }
      // This code only says the buffer is full. The bytes in it are returned as a piece, and the
      // next call offers the space again.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed_ = detail::io_error(ec, deadline_, conn_.tls.get()).context(what_);
        conn_.close();
        co_return *failed_;
      }
      // What the parser left unused is subtracted: 16384 offered and 16000 left means 384 bytes
      // arrived.
      const std::size_t got = buf.size() - parser_.get().body().size;
      if (got > 0) co_return std::optional<std::string>(std::string(buf.data(), got));
    }
    // An empty optional marks the end, in a call of its own after the last piece. A connection to
    // be kept stays open here for reusable().
    if (!keep_) conn_.close();
    co_return std::optional<std::string>();
  }

 private:
  Strand strand_;
  Connection conn_;
  Deadline deadline_;
  std::string what_;
  // Bytes read from the connection but not parsed yet. Reading the head can bring in the start of
  // the body, so the buffer must stay with its parser.
  beast::flat_buffer buffer_;
  bhttp::response_parser<bhttp::buffer_body> parser_;
  std::unique_ptr<char[]> piece_;  // where the parser writes the body, made on the first read
  std::size_t piece_size_ = 0;
  std::optional<Error> failed_;
  bool keep_ = false;
};

bool method_has_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Whether a request over a kept connection failed because the server had closed it before
// answering anything. A request that did not reach it goes again over a new connection; one
// that did goes again only when sending it twice does no harm, as the server may have acted
// on it before closing.
bool closed_before_answer(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted;
}

// PUT and DELETE are not in the list, so they are not sent again once the whole request was
// written.
bool safe_to_repeat(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// Connects, sends the request and reads the response head, on the strand.

// Connects (or takes the connection `kept` holds), sends the request and reads the response
// head, on the strand. With `kept`, the connection is asked to stay open.
asio::awaitable<Result<Response>> open_on_strand(Strand strand, Client::Impl* impl, Request request,
                                                 KeptConnection::State* kept = nullptr) {
  // Put in front of the errors below, so a message names the request it belongs to.
  const std::string what = request.method + " " + request.target;
  auto parsed = parse_url(request.target);
  if (!parsed) co_return parsed.error().context(what);
  const Url url = std::move(*parsed);
  // The checks on the headers and the method come before any connection is opened.
  if (auto bad = detail::bad_header_field(request.headers))
    co_return Error(what + ": invalid header field \"" + *bad + "\"", Errc::invalid_data);
  if (request.method.empty() || request.method.find_first_of(" \t\r\n") != std::string::npos)
    co_return Error(what + ": invalid method", Errc::invalid_data);

  std::shared_ptr<ssl::context> tls;
  if (url.secure()) {
    auto ctx = impl->tls_context();
    if (!ctx) co_return ctx.error().context(what);
    tls = *ctx;
  }
  const Deadline deadline = Deadline::after(impl->options.timeout);
  std::optional<Connection> reused;
  if (kept) {
    // take() compares the URL with the old origin, so it must run before the origin is
    // overwritten. The strand is noted for the next request, which has to run where this
    // connection's streams do.
    reused = kept->take(url);
    kept->origin = KeptConnection::State::origin_of(url);
    kept->strand = strand;
  }

  bhttp::request<bhttp::string_body> req;
  const bhttp::verb verb = bhttp::string_to_verb(request.method);
  // A method the library does not know is written as the caller spelled it.
  if (verb == bhttp::verb::unknown)
    req.method_string(request.method);
  else
    req.method(verb);
  req.target(url.target);
  req.version(11);
  // Inserting, where set() would replace, lets a field that occurs several times go out several
  // times. The defaults below fill in only what the caller left out.
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  if (!request.headers.contains("Host")) req.set(bhttp::field::host, url.authority());
  if (!request.headers.contains("User-Agent"))
    req.set(bhttp::field::user_agent, std::string("zelk/") + kVersion);
  // HTTP/1.1 connections stay open unless told otherwise. Without a place to keep this one, the
  // server is asked to close it.
  if (!kept) req.set(bhttp::field::connection, "close");
  req.body() = std::move(request.body);
  // Sets Content-Length. A POST with an empty body still announces a length of 0, while a GET
  // without a body announces none.
  if (!req.body().empty() || method_has_body(request.method)) req.prepare_payload();

  // Runs at most twice: only a reused connection leads to a second round, and `reused` is empty by
  // then, so that round connects afresh. The request is left whole for writing again.
  for (;;) {
    const bool reusing = reused.has_value();
    Connection conn;
    if (reusing) {
      conn = std::move(*reused);
      reused.reset();
    } else {
      auto connecting = detail::connect(strand, url, tls, deadline);
      Result<Connection> made = co_await std::move(connecting);
      if (!made) co_return made.error().context(what);
      conn = std::move(*made);
    }

    // Created before the request is written, so its destructor closes the connection on each early
    // exit below.
    auto body =
        std::make_shared<ResponseBody>(strand, std::move(conn), deadline, what, kept != nullptr);
    Connection& c = body->connection();
    // A reused connection still carries the deadline of its previous request.
    deadline.apply(c.lowest());
    boost::system::error_code ec;
    if (c.tls) {
      auto [e, n] = co_await bhttp::async_write(*c.tls, req, detail::kAsTuple);
      ec = e;
    } else {
      auto [e, n] = co_await bhttp::async_write(*c.plain, req, detail::kAsTuple);
      ec = e;
    }
    // A request that was not fully written is repeated whatever its method; after a full write the
    // stricter test below applies.
    if (ec && reusing && closed_before_answer(ec)) continue;
    if (ec) co_return detail::io_error(ec, deadline, c.tls.get()).context(what);
    // A HEAD response may announce a length but carries no body. Unless told so before the head is
    // parsed, the parser would wait for bytes that do not come.
    if (request.method == "HEAD") body->parser().skip(true);
    if (c.tls) {
      auto [e, n] = co_await bhttp::async_read_header(*c.tls, body->buffer(), body->parser(),
                                                      detail::kAsTuple);
      ec = e;
    } else {
      auto [e, n] = co_await bhttp::async_read_header(*c.plain, body->buffer(), body->parser(),
                                                      detail::kAsTuple);
      ec = e;
    }
    // One byte of an answer is enough to rule out a repeat, as the server was then already
    // responding.
    if (ec && reusing && !body->parser().got_some() && closed_before_answer(ec) &&
        safe_to_repeat(request.method))
      continue;
    if (ec) co_return detail::io_error(ec, deadline, c.tls.get()).context(what);

    Response response(static_cast<int>(body->parser().get().result_int()));
    for (const auto& field : body->parser().get())
      response.headers.add(field.name_string(), field.value());
    response.stream = body;
    co_return response;
  }
}

// Sends the request and reads the whole response, on the strand; with `kept`, a connection
// the response leaves open is kept for the next request.
asio::awaitable<Result<Response>> send_on_strand(Strand strand, Client::Impl* impl, Request request,
                                                 KeptConnection::State* kept = nullptr) {
  auto opening = open_on_strand(strand, impl, std::move(request), kept);
  Result<Response> opened = co_await std::move(opening);
  if (!opened) co_return opened;
  Response response = std::move(*opened);
  // The cast holds because open_on_strand puts nothing but a ResponseBody in the stream.
  auto body = std::static_pointer_cast<ResponseBody>(std::move(response.stream));
  response.stream.reset();
  for (;;) {
    // Reads directly, without next(), because this coroutine already runs on the body's strand.
    auto reading = body->read_piece();
    auto piece = co_await std::move(reading);
    if (!piece) co_return piece.error();
    if (!*piece) break;
    // Checked before the piece is added, so the body does not grow past the limit. With a limit of
    // 100 and 90 bytes held, a piece of 10 passes and one of 11 fails.
    if (response.body.size() + (*piece)->size() > impl->options.body_limit)
      co_return Error(body->what() + ": response body exceeds " +
                          std::to_string(impl->options.body_limit) + " bytes",
                      Errc::limit_exceeded);
    response.body += **piece;
  }
  // Reached only after the whole body was read. A connection that cannot be used again leaves the
  // slot empty.
  if (kept) kept->conn = body->reusable();
  co_return response;
}

// Runs one client coroutine on an event loop of its own until it is done.
template <class T>
T run_blocking(std::function<asio::awaitable<T>()> make) {
  asio::io_context io;
  std::optional<T> out;
  // The coroutine uses the lambda's captures after the call has returned, so the lambda stays a
  // named local until the loop ends.
  auto run = [&]() -> asio::awaitable<void> {
    auto task = make();
    out.emplace(co_await std::move(task));
  };
  // An exception from the coroutine leaves through io.run() and reaches the blocking caller, so
  // the result below is read only when it was set.
  asio::co_spawn(io, run(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*out);
}

}  // namespace

Client::Client() : impl_(std::make_shared<Impl>()) {}

Result<Client> Client::create(ClientOptions options) {
  auto impl = std::make_shared<Impl>();
  if (options.ca_file) {
    // Loading the CA file here makes a bad one fail at creation and not at the first request.
    auto ctx = detail::make_tls_context(options.ca_file);
    if (!ctx) return ctx.error();
    impl->tls = std::move(*ctx);
  }
  impl->options = std::move(options);
  return Client(std::move(impl));
}

const ClientOptions& Client::options() const {
  return impl_->options;
}

// The public calls are plain functions that hand the client's shared state to coroutines by
// value: a call made on a temporary Client stays valid until it is awaited.
namespace {

asio::awaitable<Result<Response>> send_with(std::shared_ptr<Client::Impl> impl, Request request) {
  auto ex = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(ex);
  // The coroutine below gets a bare pointer; the shared pointer in this frame keeps the client's
  // state alive until it is done.
  auto task = send_on_strand(strand, impl.get(), std::move(request));
  auto result = co_await detail::on_strand(strand, std::move(task));
  co_return result;
}

// On the kept connection's strand when it runs on this event loop (its streams belong to that
// strand), else on a new one, leaving behind a connection of another loop.
asio::awaitable<Result<Response>> send_kept_with(std::shared_ptr<Client::Impl> impl,
                                                 KeptConnection::State* kept, Request request) {
  auto ex = co_await asio::this_coro::executor;
  // Dropping clears the strand too, so the next line makes a new one on this loop.
  if (kept->strand && kept->strand->get_inner_executor() != ex) kept->drop();
  Strand strand = kept->strand ? *kept->strand : asio::make_strand(ex);
  auto task = send_on_strand(strand, impl.get(), std::move(request), kept);
  auto result = co_await detail::on_strand(strand, std::move(task));
  co_return result;
}

asio::awaitable<Result<Response>> open_with(std::shared_ptr<Client::Impl> impl, Request request) {
  auto ex = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(ex);
  // The shared state is needed only until the head is read: the body that goes out with the
  // response holds its own connection and deadline.
  auto task = open_on_strand(strand, impl.get(), std::move(request));
  auto result = co_await detail::on_strand(strand, std::move(task));
  co_return result;
}

}  // namespace

asio::awaitable<Result<Response>> Client::send(Request request) const {
  return send_with(impl_, std::move(request));
}

asio::awaitable<Result<Response>> Client::send(Request request, KeptConnection& kept) const {
  // Only a bare pointer is passed on, so the KeptConnection must outlive the awaited call.
  return send_kept_with(impl_, kept.state_.get(), std::move(request));
}

asio::awaitable<Result<Response>> Client::open(Request request) const {
  return open_with(impl_, std::move(request));
}

asio::awaitable<Result<Response>> Client::get(std::string url, Headers headers) const {
  return send_with(impl_, client_request("GET", std::move(url), std::move(headers)));
}

asio::awaitable<Result<Response>> Client::post(std::string url, std::string body,
                                               std::string content_type, Headers headers) const {
  // An empty content type leaves the caller's headers as they are.
  if (!content_type.empty()) headers.set("Content-Type", content_type);
  return send_with(impl_,
                   client_request("POST", std::move(url), std::move(headers), std::move(body)));
}

Result<Response> Client::send_blocking(Request request) const {
  // Holds the calling thread until the response is complete, so it does not belong on a thread
  // that runs an event loop.
  return run_blocking<Result<Response>>([&]() { return send(std::move(request)); });
}

Result<Response> Client::get_blocking(std::string url, Headers headers) const {
  return send_blocking(client_request("GET", std::move(url), std::move(headers)));
}

Result<Response> Client::post_blocking(std::string url, std::string body, std::string content_type,
                                       Headers headers) const {
  if (!content_type.empty()) headers.set("Content-Type", content_type);
  return send_blocking(client_request("POST", std::move(url), std::move(headers), std::move(body)));
}

// Hands the body over piece by piece on the calling thread. When on_piece returns false, reading
// stops and the call still succeeds; the returned response has the status and headers but no body.
// The client's body limit is not applied here.
Result<Response> Client::stream_blocking(
    Request request, const std::function<bool(std::string_view)>& on_piece) const {
  auto streaming = [&]() -> asio::awaitable<Result<Response>> {
    auto opening = open(std::move(request));
    Result<Response> opened = co_await std::move(opening);
    if (!opened) co_return opened;
    // The stream is taken out of the response because it belongs to the local event loop, which is
    // gone when this call returns.
    std::shared_ptr<BodySource> body = std::move(opened->stream);
    opened->stream.reset();
    for (;;) {
      auto reading = body->next();
      auto piece = co_await std::move(reading);
      if (!piece) co_return piece.error();
      if (!*piece || !on_piece(**piece)) break;
    }
    co_return opened;
  };
  return run_blocking<Result<Response>>(streaming);
}

Request client_request(std::string method, std::string url, Headers headers, std::string body) {
  Request req;
  req.method = std::move(method);
  // The target holds the full URL here; open_on_strand splits it and sends only the part meant for
  // the server.
  req.target = std::move(url);
  req.headers = std::move(headers);
  req.body = std::move(body);
  return req;
}

}  // namespace zelk::http
