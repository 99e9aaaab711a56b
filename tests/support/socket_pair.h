#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "net/tcp_stream.h"

namespace zelk::test {

// Two ends of one real TCP connection on 127.0.0.1 and the io_context that drives them.
struct SocketPair {
  SocketPair();

  boost::asio::io_context io;
  std::unique_ptr<net::TcpStream> a;
  std::unique_ptr<net::TcpStream> b;

  // Runs both coroutines to completion, or until the time limit; fails the test on timeout.
  void run(boost::asio::awaitable<void> first, boost::asio::awaitable<void> second,
           std::chrono::seconds limit = std::chrono::seconds(20));
};

}  // namespace zelk::test
