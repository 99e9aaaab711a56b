#include "net/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `rt` on a thread of the test until `body` (spawned on loop 0) ends; bounded by a
// watchdog that stops the runtime, so a hang fails the test instead of blocking it.
template <class Body>
bool run_until_done(Runtime& rt, Body body) {
  bool finished = false;
  asio::co_spawn(rt.executor(0), std::move(body), [&](std::exception_ptr e) {
    finished = !e;
    rt.stop();
  });
  std::thread runner([&] { rt.run(); });
  asio::io_context watchdog_io;
  asio::steady_timer watchdog(watchdog_io, 20s);
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (!ec) rt.stop();
  });
  std::thread watch([&] { watchdog_io.run(); });
  runner.join();
  watchdog.cancel();
  watch.join();
  return finished;
}

TEST(Runtime, RunsEachLoopOnAThreadOfItsOwnAndLoopZeroOnTheCaller) {
  for (unsigned n : {1u, 2u, 4u}) {
    Runtime rt(n);
    ASSERT_EQ(rt.size(), n);
    std::mutex mu;
    std::vector<std::thread::id> per_loop(n);
    std::thread::id caller;
    std::thread runner([&] {
      caller = std::this_thread::get_id();
      rt.run();
    });
    // Every loop answers a post, idle or not, on its own thread.
    std::vector<std::promise<void>> done(n);
    for (unsigned i = 0; i < n; ++i)
      asio::post(rt.executor(i), [&, i] {
        std::lock_guard lock(mu);
        per_loop[i] = std::this_thread::get_id();
        done[i].set_value();
      });
    for (auto& d : done) ASSERT_EQ(d.get_future().wait_for(10s), std::future_status::ready);
    rt.stop();
    runner.join();
    EXPECT_EQ(per_loop[0], caller) << n << " loops";
    EXPECT_EQ(std::set<std::thread::id>(per_loop.begin(), per_loop.end()).size(), n)
        << n << " loops";
  }
}

TEST(Runtime, ATaskStaysOnItsLoopWhateverItAwaits) {
  Runtime rt(3);
  std::vector<std::thread::id> steps;
  std::thread::id loop2;
  auto task = [&]() -> asio::awaitable<void> {
    loop2 = std::this_thread::get_id();
    // A timer and a strand of other loops: their completions come back to this task's loop.
    asio::steady_timer timer(rt.executor(1), 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    steps.push_back(std::this_thread::get_id());
    auto strand = asio::make_strand(rt.executor(0));
    co_await asio::post(strand, asio::use_awaitable);
    steps.push_back(std::this_thread::get_id());
    co_await asio::post(asio::use_awaitable);
    steps.push_back(std::this_thread::get_id());
  };
  auto body = [&]() -> asio::awaitable<void> {
    co_await asio::co_spawn(rt.executor(2), task(), asio::use_awaitable);
  };
  ASSERT_TRUE(run_until_done(rt, body()));
  ASSERT_EQ(steps.size(), 3u);
  for (const auto& id : steps) EXPECT_EQ(id, loop2);
}

TEST(Runtime, ConnectionsOfItsLoopsTakeTheOtherLoopsInTurn) {
  Runtime rt(3);
  asio::io_context foreign;
  auto loop0 = rt.executor(0);
  // Outside run(): every executor stays as it is.
  EXPECT_TRUE(connection_executor(loop0) == loop0);
  std::vector<asio::any_io_executor> picked;
  bool foreign_kept = false;
  auto body = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) picked.push_back(connection_executor(loop0));
    asio::any_io_executor f = foreign.get_executor();
    foreign_kept = connection_executor(f) == f;
    co_return;
  };
  ASSERT_TRUE(run_until_done(rt, body()));
  ASSERT_EQ(picked.size(), 4u);
  // Loop 0 keeps the program's own tasks: connections go to loops 1 and 2 in turn.
  EXPECT_TRUE(picked[0] == rt.executor(1) || picked[0] == rt.executor(2));
  EXPECT_FALSE(picked[0] == picked[1]);
  EXPECT_TRUE(picked[0] == picked[2]);
  EXPECT_TRUE(picked[1] == picked[3]);
  EXPECT_TRUE(foreign_kept);
}

// Only a loop itself runs its handlers one at a time on one thread of its own: a strand on it,
// an event loop of anyone else and a pool of threads are not loops. Two runtimes side by side
// both count, running or not.
TEST(Runtime, OnlyTheLoopsThemselvesAreRuntimeLoops) {
  asio::io_context foreign;
  asio::thread_pool pool(2);
  const asio::any_io_executor foreign_ex = foreign.get_executor();
  const asio::any_io_executor pool_ex = pool.get_executor();
  {
    Runtime a(2), b(1);
    for (const asio::any_io_executor& ex : {a.executor(0), a.executor(1), b.executor(0)})
      EXPECT_TRUE(is_runtime_loop(ex));
    EXPECT_FALSE(is_runtime_loop(asio::make_strand(a.executor(0))));
    bool inside = false;
    auto body = [&]() -> asio::awaitable<void> {
      inside = is_runtime_loop(a.executor(1)) && is_runtime_loop(b.executor(0));
      co_return;
    };
    ASSERT_TRUE(run_until_done(a, body()));
    EXPECT_TRUE(inside);
  }
  EXPECT_FALSE(is_runtime_loop(foreign_ex));
  EXPECT_FALSE(is_runtime_loop(pool_ex));
  EXPECT_FALSE(is_runtime_loop(asio::any_io_executor()));
  pool.join();
}

TEST(Runtime, LoopZeroTakesTwoPlacedConnectionsAtATimeAndTheRestGoToTheOtherLoops) {
  Runtime rt(3);
  auto loop0 = rt.executor(0);
  std::shared_ptr<void> outside;
  // Outside run(): the executor stays as it is and nothing is held.
  EXPECT_TRUE(connection_executor(loop0, outside) == loop0);
  EXPECT_FALSE(outside);

  std::vector<asio::any_io_executor> picked;
  std::vector<std::shared_ptr<void>> holds(6);
  auto body = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) picked.push_back(connection_executor(loop0, holds[i]));
    // One of the two on loop 0 closes: the next connection takes its place, and the one after
    // that goes to the other loops again.
    holds[0].reset();
    picked.push_back(connection_executor(loop0, holds[4]));
    picked.push_back(connection_executor(loop0, holds[5]));
    co_return;
  };
  ASSERT_TRUE(run_until_done(rt, body()));
  ASSERT_EQ(picked.size(), 6u);
  EXPECT_TRUE(picked[0] == loop0);
  EXPECT_TRUE(picked[1] == loop0);
  EXPECT_TRUE(holds[1]);
  for (int i : {2, 3, 5}) {
    EXPECT_TRUE(picked[i] == rt.executor(1) || picked[i] == rt.executor(2)) << i;
    EXPECT_FALSE(holds[i]) << i;
  }
  EXPECT_FALSE(picked[2] == picked[3]);
  EXPECT_TRUE(picked[4] == loop0);
  EXPECT_TRUE(holds[4]);

  // A runtime of one loop has nowhere else to go.
  Runtime single(1);
  std::shared_ptr<void> hold;
  asio::any_io_executor only;
  auto one = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) only = connection_executor(single.executor(0), hold);
    co_return;
  };
  ASSERT_TRUE(run_until_done(single, one()));
  EXPECT_TRUE(only == single.executor(0));
}

// Two runtimes side by side in one process (two nodes of a test or a benchmark), started and
// ended in any order: each spreads the connections of its own loops while it runs, and only
// then; one that has ended and is gone plays no part.
TEST(Runtime, RuntimesSideBySideEachPlaceTheConnectionsOfTheirOwnLoops) {
  auto first = std::make_unique<Runtime>(3);
  Runtime second(3);
  // Started in this order: `first` runs before `second` does.
  auto start = [](Runtime& rt) {
    std::thread runner([&rt] { rt.run(); });
    std::promise<void> up;
    asio::post(rt.executor(0), [&] { up.set_value(); });
    EXPECT_EQ(up.get_future().wait_for(10s), std::future_status::ready);
    return runner;
  };
  auto spreads = [](Runtime& rt) {
    const asio::any_io_executor loop0 = rt.executor(0);
    const asio::any_io_executor picked = connection_executor(loop0);
    std::shared_ptr<void> hold;
    const asio::any_io_executor placed = connection_executor(loop0, hold);
    return (picked == rt.executor(1) || picked == rt.executor(2)) && placed == loop0 && hold;
  };
  std::thread run_first = start(*first);
  std::thread run_second = start(second);
  EXPECT_TRUE(spreads(*first));
  EXPECT_TRUE(spreads(second));

  // The one started first ends first and is destroyed; the other goes on spreading.
  first->stop();
  run_first.join();
  first.reset();
  EXPECT_TRUE(spreads(second));

  second.stop();
  run_second.join();
  const asio::any_io_executor loop0 = second.executor(0);
  std::shared_ptr<void> hold;
  EXPECT_TRUE(connection_executor(loop0) == loop0);
  EXPECT_TRUE(connection_executor(loop0, hold) == loop0);
  EXPECT_FALSE(hold);
}

// A task waiting on one loop may hold a timer of another: stopping drops every such task, and
// destroying the runtime runs their destructors without touching a destroyed loop.
TEST(Runtime, StoppingDropsTheWaitingTasksOfEveryLoop) {
  auto dropped = std::make_shared<std::atomic<int>>(0);
  {
    Runtime rt(3);
    struct Guard {
      std::shared_ptr<std::atomic<int>> count;
      ~Guard() { ++*count; }
    };
    auto waiter = [&rt, dropped](std::size_t timer_loop) -> asio::awaitable<void> {
      Guard guard{dropped};
      asio::steady_timer timer(rt.executor(timer_loop), 1h);
      co_await timer.async_wait(asio::use_awaitable);
    };
    auto body = [&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < 3; ++i)
        asio::co_spawn(rt.executor(i), waiter((i + 1) % 3), asio::detached);
      asio::steady_timer settle(rt.executor(0), 20ms);
      co_await settle.async_wait(asio::use_awaitable);
    };
    ASSERT_TRUE(run_until_done(rt, body()));
    EXPECT_EQ(dropped->load(), 0);
  }
  EXPECT_EQ(dropped->load(), 3);
}

// A body spawned from a handler of its executor (the loop or a strand on it) starts inside the
// call, up to its first wait; one spawned from outside starts later, on the loop. Either way the
// rest of the body runs on the loop.
TEST(SpawnDetached, StartsTheBodyInsideTheCallOnlyFromInsideItsExecutor) {
  struct Case {
    const char* name;
    bool strand;
    bool from_inside;
  };
  for (const Case& c : {Case{"from a handler of the loop", false, true},
                        Case{"from a handler of a strand on the loop", true, true},
                        Case{"from outside the loop", false, false}}) {
    asio::io_context io;
    const asio::any_io_executor ex = c.strand ? asio::any_io_executor(asio::make_strand(io))
                                              : asio::any_io_executor(io.get_executor());
    bool returned = false, started_before_return = false, started_on_loop = false;
    bool resumed_on_loop = false;
    auto body = [&]() -> asio::awaitable<void> {
      started_before_return = !returned;
      started_on_loop = io.get_executor().running_in_this_thread();
      co_await asio::post(asio::use_awaitable);
      resumed_on_loop = io.get_executor().running_in_this_thread();
    };
    auto start = [&] {
      spawn_detached(ex, body());
      returned = true;
    };
    if (c.from_inside)
      asio::post(ex, start);
    else
      start();
    io.run();
    EXPECT_TRUE(returned) << c.name;
    EXPECT_EQ(started_before_return, c.from_inside) << c.name;
    EXPECT_TRUE(started_on_loop) << c.name;
    EXPECT_TRUE(resumed_on_loop) << c.name;
  }
}

// What spawn_detached saves over co_spawn: a body started from inside its loop that ends without
// waiting leaves nothing queued there (co_spawn would post its end), so the loop runs the test's
// own handler alone.
TEST(SpawnDetached, ABodyThatNeverWaitsLeavesNothingOnTheLoop) {
  asio::io_context io;
  bool ran = false;
  auto body = [&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  };
  asio::post(io, [&] { spawn_detached(io.get_executor(), body()); });
  EXPECT_EQ(io.run(), 1u);
  EXPECT_TRUE(ran);
}

// The loop's run() does not return while a spawned body waits, even on something the loop does
// not count as work of its own: here a wait the test resumes from another thread after a while.
TEST(SpawnDetached, KeepsTheLoopRunningWhileTheBodyWaits) {
  for (bool from_inside : {true, false}) {
    asio::io_context io;
    std::function<void()> resume;
    std::promise<void> parked;
    bool done = false;
    auto park = [&] {
      return asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [&](auto handler) {
            auto held = std::make_shared<decltype(handler)>(std::move(handler));
            resume = [held] { (*held)(); };
            parked.set_value();
          },
          asio::use_awaitable);
    };
    auto body = [&]() -> asio::awaitable<void> {
      co_await park();
      done = true;
    };
    std::thread resumer([&] {
      if (parked.get_future().wait_for(10s) != std::future_status::ready) return;
      std::this_thread::sleep_for(50ms);
      asio::post(io, [&] { resume(); });
    });
    if (from_inside)
      asio::post(io, [&] { spawn_detached(io.get_executor(), body()); });
    else
      spawn_detached(io.get_executor(), body());
    io.run();
    const bool done_when_run_returned = done;
    resumer.join();
    io.restart();
    io.run();
    EXPECT_TRUE(done_when_run_returned) << (from_inside ? "inside" : "outside");
  }
}

// What a body throws, at once or after a wait, stays out of the loop's run(), and the loop goes
// on with its other work.
TEST(SpawnDetached, DropsWhatTheBodyThrows) {
  struct Case {
    const char* name;
    bool from_inside;
    bool after_a_wait;
  };
  for (const Case& c :
       {Case{"from inside, at once", true, false}, Case{"from inside, after a wait", true, true},
        Case{"from outside, at once", false, false}}) {
    asio::io_context io;
    bool later_ran = false;
    auto body = [&]() -> asio::awaitable<void> {
      if (c.after_a_wait) co_await asio::post(asio::use_awaitable);
      throw std::runtime_error("body failed");
    };
    auto start = [&] {
      spawn_detached(io.get_executor(), body());
      asio::post(io, [&] { later_ran = true; });
    };
    if (c.from_inside)
      asio::post(io, start);
    else
      start();
    EXPECT_NO_THROW(io.run()) << c.name;
    EXPECT_TRUE(later_ran) << c.name;
  }
}

}  // namespace
}  // namespace zelk::net
