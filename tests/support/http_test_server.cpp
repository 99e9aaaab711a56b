/*
 * Serves HTTP from a background thread and provides a client with a time limit for talking to it.
 * Each accepted socket gets a Connection, which alternates between read() and answer() and stays
 * alive through the shared pointer in its pending callback. Connections refer to the handler
 * stored in Impl, so Impl has to outlive their callbacks; the destructor ensures this by stopping
 * and joining the thread first.
 */
#include "support/http_test_server.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace zelk::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// One connection: read a request, answer it, and go on while the client keeps it alive.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const HttpTestServer::Handler& handler)
      : socket_(std::move(socket)), handler_(handler) {}

  void read() {
    // Each read needs a fresh message, but buffer_ is kept, since it may already hold the start of
    // the next request.
    request_ = {};
    http::async_read(socket_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->close();
                       self->answer();
                     });
  }

 private:
  void answer() {
    // The shared pointer, held by the completion callback, keeps the response alive until the
    // asynchronous write is over. The response is sent as returned, so the handler must set its
    // payload headers itself.
    auto res = std::make_shared<HttpResponse>(handler_(request_));
    const bool keep = res->keep_alive();
    http::async_write(socket_, *res,
                      [self = shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
                        if (ec || !keep) return self->close();
                        self->read();
                      });
  }

  void close() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  const HttpTestServer::Handler& handler_;
  beast::flat_buffer buffer_;
  HttpRequest request_;
};

}  // namespace

struct HttpTestServer::Impl {
  explicit Impl(Handler h) : handler(std::move(h)), acceptor(io) {}

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      std::make_shared<Connection>(std::move(socket), handler)->read();
      accept();
    });
  }

  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
};

HttpTestServer::HttpTestServer(Handler handler)
    : impl_(std::make_unique<Impl>(std::move(handler))) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->accept();
  // Started once the first accept is pending; with no work queued, run() would return at once.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpTestServer::~HttpTestServer() {
  // A handler call already in progress is not interrupted; join() waits for it to finish.
  impl_->io.stop();
  impl_->thread.join();
}

unsigned short HttpTestServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

HttpResponse http_request(unsigned short port, HttpRequest req, std::chrono::seconds limit) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  req.prepare_payload();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A HEAD response can announce a body length without sending a body; without this the parser
  // would wait for it.
  parser.skip(req.method() == http::verb::head);
  bool done = false;
  beast::error_code failure;
  http::async_write(socket, req, [&](beast::error_code ec, std::size_t) {
    if (ec) {
      failure = ec;
      done = true;
      return;
    }
    http::async_read(socket, buffer, parser, [&](beast::error_code ec2, std::size_t) {
      failure = ec2;
      done = true;
    });
  });
  io.run_for(limit);
  EXPECT_TRUE(done) << "no HTTP response within the time limit";
  EXPECT_FALSE(failure) << failure.message();
  if (!done || failure) return {};
  return parser.release();
}

HttpRequest make_request(http::verb method, std::string target,
                         std::vector<std::pair<std::string, std::string>> headers,
                         std::string body) {
  HttpRequest req(method, target, 11);
  req.set(http::field::host, "127.0.0.1");
  // Unlike set, insert keeps an earlier header of the same name, so repeated headers can be sent.
  for (auto& [name, value] : headers) req.insert(name, value);
  req.body() = std::move(body);
  return req;
}

}  // namespace zelk::test
