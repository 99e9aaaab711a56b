#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "http/message.h"

// The program's one HTTP client: HTTP/1.1 over TCP, or over TLS for https URLs.
namespace zelk::http {

struct ClientOptions {
  // The limit on a whole request: connecting, sending, and reading the response to its end
  // (a streamed body included). None: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // A PEM file of certificate authorities trusted beside the system's. The system's are
  // OpenSSL's defaults, so SSL_CERT_FILE and SSL_CERT_DIR apply as they do for OpenSSL.
  std::optional<std::string> ca_file;
  // The most bytes of a response body read whole (`send`); a larger body is an error.
  std::size_t body_limit = 64 * 1024 * 1024;
};

// A handle to a configured client; copies share one configuration and may be used from
// several tasks and threads at once. Every request opens its own connection, except those
// sent over a KeptConnection.
//
// A request is a Request whose `target` is the absolute URL ("https://host/path?q"); its
// method, headers and body are sent as they are (Host, User-Agent and Content-Length are
// added when missing). Any answer is a Response, whatever its status; failures to connect,
// send or read are Errors whose text names the request and the cause:
// "GET http://127.0.0.1:7878/health: connection refused",
// "POST http://127.0.0.1:9003/embed: timed out after 8 s".
class KeptConnection;

class Client {
 public:
  // A client with default options (no time limit, the system's certificate authorities).
  Client();
  // Fails when the CA file cannot be read.
  static Result<Client> create(ClientOptions options);

  const ClientOptions& options() const;

  // Sends the request and reads the response body whole (up to the body limit).
  boost::asio::awaitable<Result<Response>> send(Request request) const;
  // Sends the request and returns once the response head has arrived: the Response has its
  // status and headers, and `stream` yields the body in pieces as they arrive (chunked or
  // not). The connection stays open while the stream is held; the time limit still applies.
  boost::asio::awaitable<Result<Response>> open(Request request) const;

  // The same over `kept` (see KeptConnection): the request goes over the connection an earlier
  // request through `kept` left open, when there is one to the same server, else over a new
  // one, which stays open for the next request when the server keeps it.
  boost::asio::awaitable<Result<Response>> send(Request request, KeptConnection& kept) const;

  boost::asio::awaitable<Result<Response>> get(std::string url, Headers headers = {}) const;
  boost::asio::awaitable<Result<Response>> post(std::string url, std::string body,
                                                std::string content_type,
                                                Headers headers = {}) const;

  // The same for command-line code that runs no event loop of its own: each call runs its
  // own event loop until the request is done. Not for use on the daemon's runtime threads.
  Result<Response> send_blocking(Request request) const;
  Result<Response> get_blocking(std::string url, Headers headers = {}) const;
  Result<Response> post_blocking(std::string url, std::string body, std::string content_type,
                                 Headers headers = {}) const;
  // Sends the request and hands each piece of the body to `on_piece` as it arrives; returns
  // the response head (status and headers, no body) once the body ended, or once `on_piece`
  // returned false.
  Result<Response> stream_blocking(Request request,
                                   const std::function<bool(std::string_view)>& on_piece) const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// One connection kept open from one request to the next (HTTP/1.1 keep-alive), for a command
// that sends a few requests in a row to one server, such as the local daemon: each request
// through Client::send(request, kept) after the first saves a connection. Clients with other
// options may share it. A request goes over the kept connection only when it is to the same
// scheme, host and port, from the same event loop, and the server has neither closed it nor
// said it would; otherwise it connects as usual. When the server turns out to have closed the
// kept connection before answering a byte, the request is sent again once over a new one if it
// never reached the server, or if repeating it is harmless (GET, HEAD, OPTIONS, TRACE).
// One request at a time, and the KeptConnection must outlive the requests sent over it; the
// connection closes when the KeptConnection is destroyed, which must happen before the event
// loop it was used on is.
class KeptConnection {
 public:
  KeptConnection();
  ~KeptConnection();
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  struct State;

 private:
  friend class Client;
  std::unique_ptr<State> state_;
};

// A Request of the method to the absolute URL.
Request client_request(std::string method, std::string url, Headers headers = {},
                       std::string body = {});

}  // namespace zelk::http
