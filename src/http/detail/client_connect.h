#pragma once

// Connections of the HTTP and WebSocket clients (inside src/http only: this header pulls in
// Asio and Beast).

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/result.h"
#include "http/message.h"
#include "http/url.h"

namespace zelk::http::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;
using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<PlainStream>;
using Clock = std::chrono::steady_clock;

// When a request must be done by, and the limit it came from (for the error text).
struct Deadline {
  std::optional<Clock::time_point> at;
  std::chrono::milliseconds limit{0};

  static Deadline after(std::optional<std::chrono::milliseconds> limit);
  // Arms the stream's timer for the operations that follow.
  void apply(PlainStream& stream) const;
  // "timed out after 3 s"
  std::string timed_out_text() const;
};

// The client side of TLS: the system's certificate authorities (OpenSSL's defaults) and,
// when given, the authorities of a PEM file; peers are verified.
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_context(
    const std::optional<std::string>& ca_file);

// The name of the first header field that cannot be sent as it is (a name that is no token, a
// value with a line break or NUL: it would forge other fields), or none.
std::optional<std::string> bad_header_field(const Headers& headers);

// An open connection, plain or TLS (exactly one of the two is set).
struct Connection {
  std::shared_ptr<boost::asio::ssl::context> tls_context;  // outlives `tls`
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<TlsStream> tls;

  PlainStream& lowest() { return tls ? boost::beast::get_lowest_layer(*tls) : *plain; }
  void close();
};

// Resolves and connects to the URL's host and port on the strand, with the TLS handshake
// (server name and host name verified) for https and wss. `tls` may be null for plain URLs.
// Errors carry the cause only ("connection refused", "timed out after 3 s", "TLS handshake:
// certificate verify failed (self-signed certificate)").
boost::asio::awaitable<Result<Connection>> connect(const Strand& strand, const Url& url,
                                                   std::shared_ptr<boost::asio::ssl::context> tls,
                                                   const Deadline& deadline);

// An I/O failure as error text: the deadline's text for a timeout, "connection refused",
// "connection closed early", else the system's message in lower case. With a TLS stream,
// verification failures say why.
Error io_error(const boost::system::error_code& ec, const Deadline& deadline,
               TlsStream* tls = nullptr);

// Runs the task on the strand and waits for its value there (the streams are not safe to
// use from two threads at once, and the caller's executor may be a pool of threads).
template <class T>
boost::asio::awaitable<T> on_strand(const Strand& strand, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  auto run = [&out, &task]() -> boost::asio::awaitable<void> {
    out.emplace(co_await std::move(task));
  };
  auto spawned = boost::asio::co_spawn(strand, run(), boost::asio::use_awaitable);
  co_await std::move(spawned);
  co_return std::move(*out);
}

}  // namespace zelk::http::detail
