#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"

// The program's HTTP vocabulary: the requests and responses that the local API's handlers,
// its middleware and the HTTP client work with. Plain values; the wire engines (HTTP/1.1,
// HTTP/2, WebSocket) stay inside src/http.
namespace zelk::http {

// Header fields in the order they were added. Names keep their spelling; lookups ignore
// ASCII case. A name may occur several times.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or none.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const;
  // Replaces every value of the field with this one (added at the end when absent).
  void set(std::string_view name, std::string_view value);
  // Adds one more value of the field.
  void add(std::string_view name, std::string_view value);
  // Puts the values of each name together where the name's first value is, each name's values
  // and the names in the order they are now: how the fields of an HTTP/1.x request are kept
  // (each after the last value of its name that came before it). In O(n log n).
  void group_by_name();
  // Removes every value of the field; returns how many there were.
  std::size_t remove(std::string_view name);
  void clear() { fields_.clear(); }
  // Room for `n` fields in all, so that adding them allocates once.
  void reserve(std::size_t n) { fields_.reserve(n); }

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive comparison, as header names and tokens are compared.
bool iequals(std::string_view a, std::string_view b);

// HTTP versions as major * 10 + minor.
inline constexpr int kHttp10 = 10;
inline constexpr int kHttp11 = 11;
inline constexpr int kHttp2 = 20;

struct Request {
  std::string method = "GET";  // upper case as sent: "GET", "POST", ...
  std::string target = "/";    // as on the request line: path and query (absolute URL for a proxy)
  std::string path = "/";      // the target's path, still percent-encoded
  std::string query;           // the text after "?" (without it), empty when none
  Headers headers;
  std::string body;
  // The `{name}` segments of the matched route pattern, percent-decoded (filled by the Router).
  std::map<std::string, std::string, std::less<>> params;
  int version = kHttp11;
  std::string peer;  // remote address and port ("127.0.0.1:51234"), empty for a client request

  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
  // A path parameter, or none when the route has no such segment.
  std::optional<std::string_view> param(std::string_view name) const;

  // Sets `target` and splits it into `path` and `query`.
  void set_target(std::string_view target);
};

// A body produced piece by piece: server-sent events, chunked output, or a response body the
// HTTP client reads as it arrives. `next` yields the next piece (never empty), none at the
// end, or the failure that ended the body early. One reader at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> next() = 0;
};

// A BodySource made of a function that is called for every next piece.
std::shared_ptr<BodySource> body_from(
    std::function<boost::asio::awaitable<Result<std::optional<std::string>>>()> next);

// The writing end of a BodyPipe (below). Safe to use from any thread or executor.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Queues a piece (empty pieces are dropped); waits while the pipe is full. False when the
  // reader is gone (the client closed the connection, the server shut down): stop producing.
  virtual boost::asio::awaitable<bool> send(std::string piece) = 0;
  // Ends the body after what was queued. Dropping the last sink handle does the same.
  virtual void finish() = 0;
  // Ends the body with a failure: the connection is cut instead of ending the body cleanly.
  virtual void fail(Error error) = 0;
  // True once the reader is gone.
  virtual bool closed() const = 0;
};

struct BodyPipeOptions {
  std::size_t capacity = 64;  // pieces queued before `send` waits
  // When set, the reader yields this piece whenever nothing was sent for `idle` (the comment
  // line of server-sent events, ": keep-alive\n\n").
  std::optional<std::chrono::milliseconds> idle;
  std::string idle_piece = ": keep-alive\n\n";
};

// A bounded queue from a producer task to a streamed response body: the handler returns the
// source in its Response and hands the sink to the task it spawns.
struct BodyPipe {
  std::shared_ptr<BodySource> source;
  std::shared_ptr<BodySink> sink;
};
BodyPipe make_body_pipe(BodyPipeOptions options = {});

class WebSocket;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is this stream instead of `body`: sent as it is produced (chunked in
  // HTTP/1.1, DATA frames in HTTP/2), never buffered whole.
  std::shared_ptr<BodySource> stream;
  // When set (by websocket_upgrade of server.h), the server completes the WebSocket handshake
  // on the request's connection and runs this with the open socket.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocket>)> websocket;
  // Work of the request that its answer need not wait for: the object's destructor does it
  // once the last copy of this response is gone, which the server makes right after it has
  // handed the answer to the connection.
  std::shared_ptr<void> after_answer;

  Response() = default;
  explicit Response(int status_code) : status(status_code) {}

  // A response with this body and content type (none when empty).
  static Response text(int status, std::string body,
                       std::string_view content_type = "text/plain; charset=utf-8");
  // Content type application/json.
  static Response json(int status, std::string body);
  // {"error": message} as application/json.
  static Response json_error(int status, std::string_view message);
  // No body, no content type.
  static Response empty(int status) { return Response(status); }
};

// An open WebSocket connection. Messages are whole (fragments are joined), with
// the default message size limit. One reader and one writer at a time; `send` calls are
// serialised by the caller.
struct WsMessage {
  bool binary = false;
  std::string data;
};
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next message; an Error with code Errc::cancelled once the peer closed the socket
  // (cleanly or not) or the server is shutting down.
  virtual boost::asio::awaitable<Result<WsMessage>> receive() = 0;
  virtual boost::asio::awaitable<Result<void>> send_text(std::string text) = 0;
  virtual boost::asio::awaitable<Result<void>> send_binary(std::string data) = 0;
  // Sends a close frame with the code and reason and waits for the peer's close.
  virtual boost::asio::awaitable<Result<void>> close(int code = 1000, std::string reason = {}) = 0;
  // The handshake request (server side: headers, params, peer).
  virtual const Request& request() const = 0;
};

// The standard reason phrase of a status ("Not Found"), or "" for an unknown one.
std::string_view reason_phrase(int status);

// Percent-decodes one path segment or query component; none for a bad escape or a result
// that is not UTF-8. `plus_as_space` decodes "+" as a blank (form-encoded queries).
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space = false);

// The query's name=value pairs, decoded, in order (pairs that do not decode are skipped).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace zelk::http
