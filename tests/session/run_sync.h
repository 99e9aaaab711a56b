#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace zelk::test {

// Runs one coroutine to its end on an event loop of its own and returns its result.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        T value = co_await std::move(task);
        out = std::move(value);
      },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace zelk::test
