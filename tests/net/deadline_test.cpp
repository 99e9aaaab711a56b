#include "net/deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace zelk::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The work under a deadline: answers "done" after `takes`; a work that heeds cancellation
// answers "cancelled" as soon as it is cancelled instead.
asio::awaitable<std::string> work(std::chrono::milliseconds takes, bool heeds_cancel) {
  if (!heeds_cancel)
    co_await asio::this_coro::reset_cancellation_state(
        [](asio::cancellation_type) { return asio::cancellation_type::none; });
  auto ex = co_await asio::this_coro::executor;
  if (takes == 0ms) co_return "done";  // ends without giving up the thread
  asio::steady_timer t(ex, takes);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec ? "cancelled" : "done";
}

// Runs `body` on a fresh io_context until it ends (bounded: a hang fails the test).
template <class T>
T run(asio::awaitable<T> body) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(body), asio::use_future);
  io.run_for(10s);
  EXPECT_EQ(f.wait_for(0s), std::future_status::ready) << "the test body hung";
  return f.get();
}

struct Case {
  const char* name;
  std::chrono::milliseconds limit;
  std::chrono::milliseconds takes;
  bool heeds_cancel;
  std::optional<std::chrono::milliseconds> stop_after;  // the second trigger
  std::optional<std::string> value;
  Cut cut;
};

TEST(Deadline, RaceRules) {
  const Case cases[] = {
      // The answer comes well before the deadline.
      {"answer before", 2000ms, 10ms, true, std::nullopt, "done", Cut::none},
      // The answer is there at once, with the deadline already due: the work's end comes first
      // on the executor, so the answer counts.
      {"answer just before", 0ms, 0ms, true, std::nullopt, "done", Cut::none},
      // The deadline cuts a work that heeds it: its own outcome of the cut comes with it.
      {"deadline cuts", 10ms, 5000ms, true, std::nullopt, "cancelled", Cut::deadline},
      // A work that does not heed the cut still answers, after the deadline: both are told.
      {"answer just after", 5ms, 50ms, false, std::nullopt, "done", Cut::deadline},
      // The second trigger cuts before the deadline.
      {"stopped", 5000ms, 5000ms, true, 10ms, "cancelled", Cut::stopped},
      // The first cut wins: a stop after the deadline changes nothing.
      {"deadline then stop", 5ms, 100ms, false, 30ms, "done", Cut::deadline},
      // A stop after the answer changes nothing.
      {"stop after answer", 5000ms, 0ms, true, 10ms, "done", Cut::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = [&]() -> asio::awaitable<Bounded<std::string>> {
      auto ex = co_await asio::this_coro::executor;
      Deadline deadline(ex, c.limit);
      asio::steady_timer stopper(ex);
      if (c.stop_after) {
        stopper.expires_after(*c.stop_after);
        stopper.async_wait([&deadline](boost::system::error_code ec) {
          if (!ec) deadline.stop();
        });
      }
      auto running = deadline.run(work(c.takes, c.heeds_cancel));
      Bounded<std::string> out = co_await std::move(running);
      if (c.stop_after) {
        // Let a late stop come, then read the cut again: it must not change.
        asio::steady_timer pause(ex, *c.stop_after + 20ms);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      out.cut = deadline.cut();
      co_return out;
    };
    Bounded<std::string> out = run(body());
    EXPECT_EQ(out.value, c.value);
    EXPECT_EQ(out.cut, c.cut);
  }
}

TEST(Deadline, StopBeforeRunNeverStartsTheWork) {
  bool started = false;
  auto body = [&]() -> asio::awaitable<Bounded<int>> {
    auto ex = co_await asio::this_coro::executor;
    Deadline deadline(ex, 5s);
    deadline.stop();
    auto job = [&]() -> asio::awaitable<int> {
      started = true;
      co_return 1;
    };
    auto running = deadline.run(job());
    co_return co_await std::move(running);
  };
  Bounded<int> out = run(body());
  EXPECT_FALSE(started);
  EXPECT_FALSE(out.value);
  EXPECT_EQ(out.cut, Cut::stopped);
}

TEST(Deadline, ExpiryActionRunsWhileArmedEvenAfterTheWorkEnded) {
  auto body = []() -> asio::awaitable<std::pair<int, int>> {
    auto ex = co_await asio::this_coro::executor;
    int fired_armed = 0, fired_disarmed = 0;
    {
      Deadline deadline(ex, 10ms);
      deadline.on_expiry([&] { ++fired_armed; });
      auto running = deadline.run(work(0ms, true));
      Bounded<std::string> out = co_await std::move(running);
      EXPECT_EQ(out.cut, Cut::none);
      asio::steady_timer wait(ex, 40ms);
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(deadline.cut(), Cut::none);  // the work had ended: no cut
    }
    {
      auto deadline = std::make_unique<Deadline>(ex, 10ms);
      deadline->on_expiry([&] { ++fired_disarmed; });
      deadline.reset();  // disarmed before it passes
      asio::steady_timer wait(ex, 40ms);
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return std::pair{fired_armed, fired_disarmed};
  };
  auto [armed, disarmed] = run(body());
  EXPECT_EQ(armed, 1);
  EXPECT_EQ(disarmed, 0);
}

TEST(Deadline, WhatTheWorkThrowsComesOut) {
  auto body = []() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    Deadline deadline(ex, 5s);
    auto job = []() -> asio::awaitable<int> {
      throw std::runtime_error("boom");
      co_return 0;
    };
    try {
      auto running = deadline.run(job());
      (void)co_await std::move(running);
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what()) == "boom";
    }
    co_return false;
  };
  EXPECT_TRUE(run(body()));
}

}  // namespace
}  // namespace zelk::net
