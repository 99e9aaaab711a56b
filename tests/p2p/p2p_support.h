#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/host.h"
#include "p2p/multiaddr.h"

// gtest's ASSERT_* return from a plain function; coroutines need co_return.
#define CO_ASSERT_TRUE(cond)                     \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "Assertion failed: " #cond; \
    co_return;                                   \
  } else                                         \
    (void)0
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
// A Result that must hold a value; prints the error otherwise.
#define CO_ASSERT_OK(result)                                            \
  if (!(result)) {                                                      \
    ADD_FAILURE() << #result " failed: " << (result).error().message(); \
    co_return;                                                          \
  } else                                                                \
    (void)0
#define CO_ASSERT_EQ(a, b) \
  if (!((a) == (b))) {     \
    EXPECT_EQ(a, b);       \
    co_return;             \
  } else                   \
    (void)0

namespace zelk::p2p::test {

// Runs one coroutine on io until it finishes, failing the test if it takes longer than
// `limit`. Other work on io keeps running only while the coroutine does.
inline void run_until_done(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(done) << "coroutine did not finish within " << limit.count() << " ms";
  if (failure) std::rethrow_exception(failure);
}

// Runs io until it has no work left, at most `limit`; true when it ran dry.
inline bool runs_dry(boost::asio::io_context& io,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  io.restart();
  auto start = std::chrono::steady_clock::now();
  io.run_for(limit);
  return io.stopped() && std::chrono::steady_clock::now() - start < limit;
}

inline Multiaddr loopback_any_port() {
  return *Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
}

}  // namespace zelk::p2p::test
