#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "p2p/detail/async.h"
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

// Waits (polling every 10 ms) until pred holds, at most `limit`; returns whether it did. Name
// the predicate before co_awaiting this (a lambda written inside the co_await expression has
// its captures destroyed twice by g++ 12).
inline boost::asio::awaitable<bool> eventually(std::function<bool()> pred,
                                               std::chrono::milliseconds limit) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    boost::asio::steady_timer t(ex, std::chrono::milliseconds(10));
    co_await t.async_wait(detail::kAsTuple);
  }
  co_return true;
}

inline boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(detail::kAsTuple);
}

inline Multiaddr loopback_any_port() {
  return *Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
}

inline std::string hex(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

// Everything a host reported, for tests to look at.
struct EventLog {
  std::deque<HostEvent> events;

  // Reads the host's events until it stops; `on_event` may act on one (answer a request).
  boost::asio::awaitable<void> collect(Host host, std::function<void(HostEvent&)> on_event = {}) {
    for (;;) {
      auto ev = co_await host.next_event();
      if (!ev) co_return;
      if (on_event) on_event(*ev);
      events.push_back(std::move(*ev));
    }
  }

  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }

  // Waits (polling) until an event of type T satisfying pred has arrived.
  template <class T>
  boost::asio::awaitable<std::optional<T>> wait_for(
      std::function<bool(const T&)> pred,
      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    auto ex = co_await boost::asio::this_coro::executor;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& e : events)
        if (auto* t = std::get_if<T>(&e); t && pred(*t)) co_return *t;
      boost::asio::steady_timer tick(ex, std::chrono::milliseconds(5));
      co_await tick.async_wait(detail::kAsTuple);
    }
    co_return std::nullopt;
  }
};

}  // namespace zelk::p2p::test
