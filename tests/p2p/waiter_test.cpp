#include "p2p/detail/waiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace zelk::p2p::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Counts, in `gone`, the waiting coroutines destroyed without being woken.
struct GoneCounter {
  explicit GoneCounter(std::atomic<int>& g) : gone(&g) {}
  GoneCounter(GoneCounter&& o) noexcept : gone(std::exchange(o.gone, nullptr)) {}
  GoneCounter(const GoneCounter&) = delete;
  GoneCounter& operator=(const GoneCounter&) = delete;
  ~GoneCounter() {
    if (gone) gone->fetch_add(1);
  }
  std::atomic<int>* gone;
};

// Waits on `waiter` for ever: only the shutdown of the waiter's context ends it.
asio::awaitable<void> wait_for_ever(std::unique_ptr<Waiter> waiter, GoneCounter counter,
                                    std::atomic<int>& waiting) {
  waiting.fetch_add(1);
  for (;;) {
    auto woken = waiter->wait();
    if (!co_await std::move(woken)) break;
  }
  counter.gone = nullptr;  // ended otherwise than by the shutdown
}

bool wait_until(const std::atomic<int>& value, int wanted) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (value.load() < wanted) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Waiters made on one thread for two contexts, each run by a thread of its own, are listed
// with their own context: destroying one context ends exactly the waits on it, and the other
// context's waiters still hold their waits until it is destroyed in turn.
TEST(Waiter, WaitersOfTwoContextsMadeOnEitherThreadEndWithTheirOwnContext) {
  constexpr int kPerThread = 200;
  auto a = std::make_unique<asio::io_context>();
  auto b = std::make_unique<asio::io_context>();
  std::atomic<int> waiting{0};
  std::atomic<int> gone_a{0};
  std::atomic<int> gone_b{0};
  std::mutex listed_mutex;
  std::vector<Waiter*> waiters_of_b;  // alive until b is destroyed
  {
    auto guard_a = asio::make_work_guard(*a);
    auto guard_b = asio::make_work_guard(*b);
    std::thread run_a([&] { a->run(); });
    std::thread run_b([&] { b->run(); });
    // Each loop's thread makes waiters for both contexts, alternating, and starts each wait on
    // the waiter's own context.
    auto make_both = [&](asio::io_context& here) {
      asio::post(here, [&] {
        for (int i = 0; i < kPerThread; ++i) {
          asio::io_context& target = i % 2 == 0 ? *a : *b;
          auto waiter = std::make_unique<Waiter>(target.get_executor());
          GoneCounter counter(&target == a.get() ? gone_a : gone_b);
          if (&target == b.get()) {
            std::lock_guard lock(listed_mutex);
            waiters_of_b.push_back(waiter.get());
          }
          asio::co_spawn(target, wait_for_ever(std::move(waiter), std::move(counter), waiting),
                         asio::detached);
        }
      });
    };
    make_both(*a);
    make_both(*b);
    ASSERT_TRUE(wait_until(waiting, 2 * kPerThread));
    guard_a.reset();
    guard_b.reset();
    a->stop();
    b->stop();
    run_a.join();
    run_b.join();
  }
  EXPECT_EQ(gone_a.load(), 0);
  a.reset();
  EXPECT_EQ(gone_a.load(), kPerThread);
  EXPECT_EQ(gone_b.load(), 0);
  ASSERT_EQ(waiters_of_b.size(), static_cast<std::size_t>(kPerThread));
  int still_waiting = 0;
  for (Waiter* w : waiters_of_b) still_waiting += w->waiting();
  EXPECT_EQ(still_waiting, kPerThread);
  b.reset();
  EXPECT_EQ(gone_b.load(), kPerThread);
}

// A context made where an earlier one lay, on the same thread, gets waiters listed with itself,
// not with the earlier context's registry: its shutdown ends their waits.
TEST(Waiter, AContextMadeWhereAnEarlierOneLayListsItsOwnWaiters) {
  std::optional<asio::io_context> ctx;
  const void* first_place = nullptr;
  for (int round = 0; round < 20; ++round) {
    ctx.emplace();
    if (round == 0) first_place = &*ctx;
    ASSERT_EQ(static_cast<const void*>(&*ctx), first_place);
    std::atomic<int> waiting{0};
    std::atomic<int> gone{0};
    for (int i = 0; i < 3; ++i) {
      auto waiter = std::make_unique<Waiter>(ctx->get_executor());
      asio::co_spawn(*ctx, wait_for_ever(std::move(waiter), GoneCounter(gone), waiting),
                     asio::detached);
    }
    ctx->poll();
    ASSERT_EQ(waiting.load(), 3) << "round " << round;
    EXPECT_EQ(gone.load(), 0);
    ctx.reset();
    EXPECT_EQ(gone.load(), 3) << "round " << round;
  }
}

// A waiter woken from another part of its context resumes its coroutine, whichever thread made
// it; the woken waits end on their own and leave nothing for the shutdown.
TEST(Waiter, WaitersMadeOnAnotherContextsThreadAreWokenOnTheirOwn) {
  asio::io_context a;
  asio::io_context b;
  std::vector<std::unique_ptr<Waiter>> made;
  std::thread maker([&] {
    // Made on a thread that last looked up another context.
    Waiter first(a.get_executor());
    for (int i = 0; i < 4; ++i) made.push_back(std::make_unique<Waiter>(b.get_executor()));
  });
  maker.join();
  std::atomic<int> woken{0};
  for (auto& w : made) {
    Waiter* waiter = w.get();
    asio::co_spawn(
        b,
        [waiter, &woken]() -> asio::awaitable<void> {
          auto waiting = waiter->wait();
          if (co_await std::move(waiting)) woken.fetch_add(1);
        },
        asio::detached);
  }
  b.poll();
  for (auto& w : made) {
    ASSERT_TRUE(w->waiting());
    w->wake_later();
  }
  b.poll();
  EXPECT_EQ(woken.load(), 4);
}

// A waiter stays listed with its context from its first wait on, and its end unlists it: one
// woken and then destroyed before the context shuts down is not touched by the shutdown (its
// memory, overwritten here, would be followed as a list link), and one woken and kept past the
// context's end is destroyed without touching the context's registry.
TEST(Waiter, WokenWaitersLeaveTheListWhenTheyEndAndSurviveTheirContext) {
  auto ctx = std::make_unique<asio::io_context>();
  alignas(Waiter) unsigned char place[sizeof(Waiter)];
  auto* gone_early = new (place) Waiter(ctx->get_executor());
  auto kept = std::make_unique<Waiter>(ctx->get_executor());
  std::atomic<int> woken{0};
  for (Waiter* w : {gone_early, kept.get()}) {
    asio::co_spawn(
        *ctx,
        [w, &woken]() -> asio::awaitable<void> {
          for (int i = 0; i < 3; ++i) {
            auto waiting = w->wait();
            if (co_await std::move(waiting)) woken.fetch_add(1);
          }
        },
        asio::detached);
  }
  // Three waits each, each woken in place.
  for (int i = 0; i < 3; ++i) {
    ctx->poll();
    ASSERT_TRUE(gone_early->waiting());
    ASSERT_TRUE(kept->waiting());
    gone_early->wake_now();
    kept->wake_now();
  }
  ctx->poll();
  EXPECT_EQ(woken.load(), 6);
  EXPECT_FALSE(kept->waiting());
  gone_early->~Waiter();
  std::memset(place, 0xab, sizeof place);
  // A waiter still waiting at the shutdown is ended by it as before.
  std::atomic<int> waiting{0};
  std::atomic<int> gone{0};
  asio::co_spawn(
      *ctx,
      wait_for_ever(std::make_unique<Waiter>(ctx->get_executor()), GoneCounter(gone), waiting),
      asio::detached);
  ctx->restart();
  ctx->poll();
  ASSERT_EQ(waiting.load(), 1);
  ctx.reset();
  EXPECT_EQ(gone.load(), 1);
  for (unsigned char byte : place) ASSERT_EQ(byte, 0xab);
  kept.reset();
}

// Waiters woken through a round in one turn resume together in the round's one posted turn,
// in the order they were woken; a waiter with nobody waiting is passed over, and a wake given
// while the round resumes its waiters goes to a turn of its own, after them.
TEST(WakeRound, WakesOfOneTurnResumeInOneLaterTurnInTheirOrder) {
  asio::io_context ctx;
  WakeRound round(ctx.get_executor());
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (int i = 0; i < 4; ++i) waiters.push_back(std::make_unique<Waiter>(ctx.get_executor()));
  Waiter idle(ctx.get_executor());
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          auto waiting = waiters[i]->wait();
          if (!co_await std::move(waiting)) co_return;
          order.push_back(i);
          if (i == 2) round.wake(*waiters[1]);  // woken from inside the round's turn
        },
        asio::detached);
  }
  ctx.poll();
  for (auto& w : waiters) ASSERT_TRUE(w->waiting());
  for (Waiter* w : {waiters[2].get(), &idle, waiters[0].get(), waiters[3].get()}) round.wake(*w);
  EXPECT_TRUE(order.empty());  // nothing resumes inside the wake
  EXPECT_FALSE(waiters[2]->waiting());
  ASSERT_EQ(ctx.poll_one(), 1u);
  EXPECT_EQ(order, (std::vector<int>{2, 0, 3}));
  ctx.poll();
  EXPECT_EQ(order, (std::vector<int>{2, 0, 3, 1}));
}

// A round whose turn never runs (its context destroyed first) destroys the coroutines it
// took from their waiters, as a dropped wake_later() does, whether or not the round itself is
// still there.
TEST(WakeRound, ARoundDroppedUnrunEndsItsWaitingCoroutines) {
  for (bool round_first : {false, true}) {
    SCOPED_TRACE(round_first ? "round gone first" : "context gone first");
    auto ctx = std::make_unique<asio::io_context>();
    auto round = std::make_unique<WakeRound>(ctx->get_executor());
    std::atomic<int> waiting{0};
    std::atomic<int> gone{0};
    std::vector<Waiter*> waiters;
    for (int i = 0; i < 3; ++i) {
      auto w = std::make_unique<Waiter>(ctx->get_executor());
      waiters.push_back(w.get());
      asio::co_spawn(*ctx, wait_for_ever(std::move(w), GoneCounter(gone), waiting), asio::detached);
    }
    ctx->poll();
    ASSERT_EQ(waiting.load(), 3);
    for (Waiter* w : waiters) round->wake(*w);
    if (round_first) round.reset();
    ctx.reset();
    EXPECT_EQ(gone.load(), 3);
  }
}

}  // namespace
}  // namespace zelk::p2p::detail
