#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.h"
#include "http/message.h"

// The program's HTTP server: a Router of handlers and middleware, served by a Server on a
// listening socket as HTTP/1.1 (with WebSocket upgrade) and cleartext HTTP/2 on one port.
namespace zelk::http {

// A request handler. Runs on the connection's task; handlers of one router may run
// concurrently on several threads. It is handed the request to take (a function or lambda
// that takes a `Request` by value fits as well): each layer of a route passes the one request
// on by reference instead of moving it into a parameter of its own.
using Handler = std::function<boost::asio::awaitable<Response>(Request&&)>;
// The rest of the chain after a middleware: call it to go on, or answer without calling it.
using Next = Handler;
// A function of (request, next) in front of a handler. It may change the request before
// calling `next`, change the response after it, or answer by itself.
using Middleware = std::function<boost::asio::awaitable<Response>(Request, Next)>;

// A check that decides from the request alone: it gives the answer to return instead of
// calling the rest of the chain, or none to let the request go on. Unlike a middleware it
// needs no coroutine of its own, and the request goes on to the rest of the chain as it is.
using Guard = std::function<std::optional<Response>(const Request&)>;
// A change made to the answer of the rest of the chain: it gets that answer still to be
// awaited (the request already handed on) and gives the answer to return instead.
using Rewrite = std::function<boost::asio::awaitable<Response>(boost::asio::awaitable<Response>)>;

// An answer known before anything is awaited, as a handler gives it (a refusal of a guard or
// of a route that reads the request first).
boost::asio::awaitable<Response> answer_now(Response res);

// `handler` behind `middleware` (the first of the list is the outermost).
Handler wrap(Handler handler, Middleware middleware);
Handler wrap(Handler handler, std::vector<Middleware> middleware);
// `handler` behind a guard: the guard runs when the returned handler is called.
Handler wrap(Handler handler, Guard guard);
// `handler` with its answers passed through `rewrite`.
Handler wrap(Handler handler, Rewrite rewrite);

// Method and path routing.
//
// A pattern is "/" followed by "/"-separated segments; a segment `{name}` matches any one
// non-empty segment and hands its decoded text to the handler as `req.params[name]`, any
// other segment matches itself exactly (no case folding, no trailing "/" added or removed:
// "/ui" and "/ui/" are two patterns). A literal segment wins over a parameter at the same
// position. A malformed pattern, or a method registered twice for one pattern, is a
// programming error: the process stops with a message naming it.
//
// Answering: the path (never the query) picks the pattern; no pattern gives the fallback
// (404, empty body). A pattern without a route for the method gives 405 with an empty body and
// `Allow` listing the pattern's methods (a GET route lists GET and HEAD). HEAD is answered by
// the GET route when the pattern has no HEAD route; the server leaves the body out.
//
// Layers: `layer` wraps everything the router holds at that moment (every route, every 405
// answer and the fallback); routes added later are not wrapped. `merge` adds another router's
// routes with their own layers (its fallback is dropped).
class Router {
 public:
  Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  Router(const Router&);
  Router& operator=(const Router&);
  ~Router();

  Router& route(std::string_view method, std::string_view pattern, Handler handler);
  // The same with per-route middleware (first of the list outermost); nothing else of the
  // pattern is wrapped.
  Router& route(std::string_view method, std::string_view pattern, Handler handler,
                std::vector<Middleware> middleware);
  Router& get(std::string_view pattern, Handler handler) {
    return route("GET", pattern, std::move(handler));
  }
  Router& post(std::string_view pattern, Handler handler) {
    return route("POST", pattern, std::move(handler));
  }
  Router& put(std::string_view pattern, Handler handler) {
    return route("PUT", pattern, std::move(handler));
  }
  Router& del(std::string_view pattern, Handler handler) {
    return route("DELETE", pattern, std::move(handler));
  }

  // Wraps everything held so far in `middleware` (outside the layers added before).
  Router& layer(Middleware middleware);
  Router& layer(Guard guard);
  Router& layer(Rewrite rewrite);
  // Replaces the answer for unmatched paths (before any layer added afterwards).
  Router& fallback(Handler handler);
  // Adds the routes of `other`; a method of a pattern present in both stops the process.
  Router& merge(Router other);

  // Routes and answers one request (the server calls this; tests may too).
  boost::asio::awaitable<Response> handle(Request req) const;

  // The methods routed for a pattern written exactly as registered (for tests and listings).
  std::vector<std::string> methods(std::string_view pattern) const;
  std::size_t route_count() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Server-sent events.
//
// One event in the wire form: "event: {event}\n" when an event name is given, "id: {id}\n"
// when given, one "data: " line per line of `data`, then a blank line.
std::string sse_event(std::string_view data, std::string_view event = {}, std::string_view id = {});
// A comment line (": text\n\n"), e.g. a keep-alive.
std::string sse_comment(std::string_view text);
// A 200 event-stream response (content type text/event-stream, no caching) whose body is
// `events`, each piece already in the wire form above.
Response sse_response(std::shared_ptr<BodySource> events);
// The common case: a pipe whose sink the handler's producer task writes events to, a
// keep-alive comment whenever nothing was sent for `keep_alive`, and the response to return.
struct SseStream {
  Response response;
  std::shared_ptr<BodySink> sink;
};
SseStream sse_stream(std::optional<std::chrono::milliseconds> keep_alive = std::chrono::seconds(15),
                     std::size_t capacity = 64);

// WebSocket (the socket itself is declared in message.h).
//
// True when the request asks for a WebSocket upgrade (GET with Upgrade: websocket).
bool is_websocket_upgrade(const Request& req);
// The handler's answer to an upgrade request: the server completes the handshake and runs
// `session` with the open socket; the connection ends when `session` returns. For a request
// that is no upgrade request (or arrived over HTTP/2) the answer is 426 Upgrade Required.
Response websocket_upgrade(
    const Request& req,
    std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocket>)> session);

// CORS as the gateway routes need it: any origin, method and request header, no credentials.
// OPTIONS is answered by the layer (200, empty body, the three Allow headers "*"); every other
// response gets Access-Control-Allow-Origin "*". Both carry Vary: Origin,
// Access-Control-Request-Method, Access-Control-Request-Headers.
Middleware permissive_cors();

struct ServerOptions {
  // Largest request body read before the handler runs; a longer one gets 413.
  std::size_t body_limit = 2'097'152;
  // Largest request head (request line and headers) in HTTP/1.1; a larger one gets 431.
  std::size_t header_limit = 16 * 1024;
  // An HTTP/1.1 connection idle this long between requests is closed.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // A request head or body that takes longer than this to arrive ends the connection.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
  // On the program's runtime: a connection runs on loop 0 (the program's own tasks) while at
  // most one other connection of this kind is open there, else on the other loops in turn
  // (net::Runtime::place_connection). For a server whose handlers mostly wait on tasks of
  // loop 0, so that a lone client's requests need no hop to another thread. Off: the other
  // loops in turn.
  bool home_loop_first = false;
};

// Serves a Router on a listening socket. Each connection runs on its own task: HTTP/1.1 with
// keep-alive and protocol upgrade (WebSocket, and "Upgrade: h2c"), or HTTP/2 when it opens
// with the HTTP/2 connection preface (prior knowledge).
class Server {
 public:
  explicit Server(Router router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves until shut down and every connection has ended. The acceptor must be
  // listening already; connections run on its executor. Fails only when accepting fails for
  // a reason other than the shutdown.
  boost::asio::awaitable<Result<void>> serve(boost::asio::ip::tcp::acceptor acceptor);

  // Graceful shutdown, callable from any thread, once or more: closes the listening socket at
  // once (new connections are refused), asks every connection to close after the request it
  // is serving (HTTP/2: GOAWAY), and lets streamed responses and WebSockets run until they end.
  // After `grace`, whatever is still open is closed. `serve` returns when the last connection
  // has ended.
  void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds::max());

  // Open connections (for tests and status).
  std::size_t connection_count() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelk::http
