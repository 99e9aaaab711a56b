#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace zelk::test {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// A real HTTP/1.1 server on 127.0.0.1 (a free port) that answers every request with the
// handler, on a thread of its own; stopped when destroyed. Requests are served one at a
// time, so a handler needs no locking of its own.
class HttpTestServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit HttpTestServer(Handler handler);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  unsigned short port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends one request to 127.0.0.1:port over a new connection and reads the response;
// fails the test (and returns a default response) when nothing comes back within `limit`.
HttpResponse http_request(unsigned short port, HttpRequest req,
                          std::chrono::seconds limit = std::chrono::seconds(10));

// A request with the given method, target, headers and body (Host is set).
HttpRequest make_request(http::verb method, std::string target,
                         std::vector<std::pair<std::string, std::string>> headers = {},
                         std::string body = {});

}  // namespace zelk::test
