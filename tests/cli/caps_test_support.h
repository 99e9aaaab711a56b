#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace zelk::cli::caps_test_support {

// Runs a coroutine to its end on an event loop of its own and returns its value.
template <class T>
T run_co(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> out;
  auto body = [](boost::asio::awaitable<T> a,
                 std::optional<T>& out) -> boost::asio::awaitable<void> {
    out.emplace(co_await std::move(a));
  };
  boost::asio::co_spawn(io, body(std::move(a), out), boost::asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace zelk::cli::caps_test_support
