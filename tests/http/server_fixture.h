/*
 * Puts a real server and a blocking client on loopback inside the test process. TestServer binds a
 * port, hands the acceptor to serve() and runs the io_context on its own threads while the test
 * talks to the port; the outcome of serve() comes back through a future. RawClient exchanges plain
 * bytes and keeps what it has received, so tests can search for text across reads.
 */
#pragma once

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "http/server.h"

namespace zelk::http::test {

// A Server on 127.0.0.1 with a free port, run by an io_context on a thread of its own.
class TestServer {
 public:
  explicit TestServer(Router router, ServerOptions options = {}, int threads = 1)
      : server_(std::make_unique<Server>(std::move(router), options)) {
    boost::asio::ip::tcp::acceptor acceptor(io_);
    // Port 0 lets the system choose a free one, so tests can run side by side.
    const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen();
    // Children the tests start (curl) must not inherit the listening socket.
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    // Read before the acceptor is moved into serve().
    port_ = acceptor.local_endpoint().port();
    auto served = std::make_shared<std::promise<Result<void>>>();
    done_ = served->get_future();
    // Spawned before the threads start: run() returns at once on an io_context without work.
    boost::asio::co_spawn(io_, server_->serve(std::move(acceptor)),
                          [served](std::exception_ptr e, Result<void> r) {
                            if (e) r = Error("serve threw");
                            served->set_value(std::move(r));
                          });
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~TestServer() {
    if (!stopped_) {
      server_->shutdown(std::chrono::milliseconds(100));
      wait_served(std::chrono::seconds(5));
    }
    // Makes run() return even if work is left; the threads must be joined before the members they
    // use are destroyed.
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  Server& server() { return *server_; }
  boost::asio::io_context& io() { return io_; }

  // Whether serve() returned within the time, and then its outcome.
  std::optional<Result<void>> wait_served(std::chrono::milliseconds within) {
    // A future gives its value once, so the outcome is kept for later calls. An empty return means
    // serve() is still running, and the destructor will then shut the server down itself.
    if (!result_ && done_.wait_for(within) == std::future_status::ready) result_ = done_.get();
    if (result_) stopped_ = true;
    return result_;
  }

 private:
  boost::asio::io_context io_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::future<Result<void>> done_;
  std::optional<Result<void>> result_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

// A blocking TCP client for raw exchanges (its own io_context).
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  void send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  // Reads until `marker` appears in what was received (or the peer closes); returns all of it.
  std::string read_until(std::string_view marker) {
    // Searches everything received since the connection began, so a marker split over two reads is
    // found, and one that arrived earlier returns at once without reading.
    while (received_.find(marker) == std::string::npos) {
      char buf[4096];
      boost::system::error_code ec;
      const auto n = socket_.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      received_.append(buf, n);
    }
    return received_;
  }
  std::string read_to_end() {
    boost::system::error_code ec;
    while (!ec) {
      char buf[4096];
      const auto n = socket_.read_some(boost::asio::buffer(buf), ec);
      // On an error n is 0, so the last round appends nothing. The result includes what
      // read_until() had already collected.
      received_.append(buf, n);
    }
    return received_;
  }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  // Declared before the socket, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string received_;
};

}  // namespace zelk::http::test
