/*
 * Connects two TCP streams over loopback and drives one coroutine for each side on their shared
 * io_context, with a time limit. The constructor must have filled both ends before the pair is
 * run.
 */
#include "support/socket_pair.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zelk::test {

namespace tcp = boost::asio::ip;

SocketPair::SocketPair() {
  tcp::tcp::acceptor acceptor(io, {tcp::make_address("127.0.0.1"), 0});
  tcp::tcp::socket client(io);
  // The blocking connect can finish before accept is called, because the listening socket queues
  // the connection in its backlog.
  client.connect(acceptor.local_endpoint());
  tcp::tcp::socket server = acceptor.accept();
  a = std::make_unique<net::TcpStream>(std::move(client));
  b = std::make_unique<net::TcpStream>(std::move(server));
}

void SocketPair::run(boost::asio::awaitable<void> first, boost::asio::awaitable<void> second,
                     std::chrono::seconds limit) {
  io.restart();  // a pair may be run more than once
  int done = 0;
  auto on_done = [&](std::exception_ptr e) {
    ++done;
    // Rethrowing here carries a coroutine's exception out of run_for to the caller of run.
    if (e) std::rethrow_exception(e);
  };
  boost::asio::co_spawn(io, std::move(first), on_done);
  boost::asio::co_spawn(io, std::move(second), on_done);
  io.run_for(limit);
  EXPECT_EQ(done, 2) << "socket pair coroutines did not finish in time";
}

}  // namespace zelk::test
