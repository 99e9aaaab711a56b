/*
 * Tests a limiter that admits or refuses calls under a global and a per-peer limit. Calling admit
 * yields either a guard that holds one slot or an error, and the tests keep guards in a vector to
 * fill the limiter to a chosen level. Clearing, releasing or dropping those guards lowers the
 * in-flight counts that are read back. One test does the same from many threads, and the last one
 * checks the dispatch timer and its histogram.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "agent/dispatch/concurrency.h"
#include "core/metrics.h"
#include "p2p/keys.h"
#include "support/scoped_env.h"

namespace zelk::agent::dispatch {
namespace {

p2p::PeerId new_peer() {
  return p2p::Keypair::generate().peer_id();
}

// Copies the error out, so it outlives the temporary variant returned by admit. If the call was
// admitted, the result is nullopt and the guard inside that temporary gives its slot back at the
// end of the caller's expression.
std::optional<ConcurrencyLimitError> refusal(
    const std::variant<ClientSlotGuard, ConcurrencyLimitError>& r) {
  if (auto* e = std::get_if<ConcurrencyLimitError>(&r)) return *e;
  return std::nullopt;
}

TEST(Concurrency, DefaultsRefuseThe21stCallAndThe6thOfOnePeer) {
  test::ScopedEnv g("ZELK_MAX_CONCURRENT_TASKS", std::nullopt);
  test::ScopedEnv c("ZELK_MAX_CONCURRENT_TASKS_PER_CLIENT", std::nullopt);
  auto limiter = ConcurrencyLimiter::from_env();
  const p2p::PeerId busy = new_peer();
  std::vector<ClientSlotGuard> held;
  // std::get throws if admit refused, so a limit that bites too early fails the test here.
  for (int i = 0; i < 5; ++i) held.push_back(std::get<ClientSlotGuard>(limiter->admit(busy)));
  auto sixth = refusal(limiter->admit(busy));
  ASSERT_TRUE(sixth);
  EXPECT_EQ(sixth->display(), "too many concurrent requests from your node (5/5)");

  // Fifteen distinct peers take one slot each, so 5 + 15 = 20 fills the global limit while none of
  // them comes near its own limit of 5.
  for (int i = 0; i < 15; ++i)
    held.push_back(std::get<ClientSlotGuard>(limiter->admit(new_peer())));
  auto busy_node = refusal(limiter->admit(new_peer()));
  ASSERT_TRUE(busy_node);
  EXPECT_EQ(busy_node->display(), "server busy: global concurrency limit reached (20/20)");
  EXPECT_EQ(limiter->in_flight(), 20u);

  held.clear();
  EXPECT_EQ(limiter->in_flight(), 0u);
  EXPECT_EQ(limiter->in_flight_of(busy), 0u);  // the entry stays, at zero
  EXPECT_FALSE(refusal(limiter->admit(busy)));
}

TEST(Concurrency, FarFromLimitsWhileEachCountIsAtMostHalfItsLimit) {
  struct Case {
    std::size_t global_max, per_client_max;
    int mine, others;  // slots held by the peer asked about, and by other peers
    bool far;
  };
  // A limit of 0 means no limit and never counts as near. With a per-peer limit of 5, 2 slots are
  // far (4 <= 5) and 3 are not (6 > 5); with a global limit of 20, 3 + 7 = 10 is still far and 3 +
  // 8 = 11 is not.
  for (const Case& c : {Case{0, 0, 40, 40, true}, Case{20, 5, 0, 0, true}, Case{20, 5, 2, 0, true},
                        Case{20, 5, 3, 0, false}, Case{20, 0, 3, 7, true}, Case{20, 0, 3, 8, false},
                        Case{0, 4, 2, 30, true}, Case{0, 4, 3, 0, false}}) {
    auto limiter = ConcurrencyLimiter::create(c.global_max, c.per_client_max);
    const p2p::PeerId peer = new_peer();
    std::vector<ClientSlotGuard> held;
    for (int i = 0; i < c.mine; ++i)
      held.push_back(std::get<ClientSlotGuard>(limiter->admit(peer)));
    for (int i = 0; i < c.others; ++i)
      held.push_back(std::get<ClientSlotGuard>(limiter->admit(new_peer())));
    EXPECT_EQ(limiter->far_from_limits(peer), c.far)
        << c.global_max << "/" << c.per_client_max << " mine " << c.mine << " others " << c.others;
  }
}

TEST(Concurrency, SettingsParseUnsignedNumbersWithDefaults) {
  struct Case {
    std::optional<std::string> text;
    std::size_t want;
  };
  // A leading plus is accepted and 0 is kept as a real value. A minus sign, a leading space,
  // letters, empty text or a number too big for 64 bits all fall back to the default of 20.
  for (const Case& c :
       {Case{"0", 0}, Case{"+7", 7}, Case{"-1", 20}, Case{"", 20}, Case{"abc", 20},
        Case{"99999999999999999999999", 20}, Case{" 5", 20}, Case{std::nullopt, 20}}) {
    test::ScopedEnv g("ZELK_MAX_CONCURRENT_TASKS", c.text);
    EXPECT_EQ(ConcurrencyLimiter::from_env()->global_max(), c.want) << c.text.value_or("<unset>");
  }
  test::ScopedEnv off("ZELK_MAX_CONCURRENT_TASKS", "0");
  test::ScopedEnv off_client("ZELK_MAX_CONCURRENT_TASKS_PER_CLIENT", "0");
  auto unlimited = ConcurrencyLimiter::from_env();
  const auto peer = new_peer();
  std::vector<ClientSlotGuard> held;
  // 500 is far above both defaults, so this passes only if 0 switches off both limits.
  for (int i = 0; i < 500; ++i) held.push_back(std::get<ClientSlotGuard>(unlimited->admit(peer)));
  EXPECT_EQ(unlimited->in_flight(), 500u);
}

TEST(Concurrency, AGuardReleasesItsSlotOnce) {
  auto limiter = ConcurrencyLimiter::create(2, 2);
  const auto peer = new_peer();
  auto first = std::get<ClientSlotGuard>(limiter->admit(peer));
  auto second = std::get<ClientSlotGuard>(limiter->admit(peer));
  first.release();
  // The second release must do nothing: if it counted again, it would free the slot still held by
  // the other guard and the count would read 0.
  first.release();
  EXPECT_EQ(limiter->in_flight(), 1u);
  ClientSlotGuard moved = std::move(second);
  second.release();  // the moved-from guard has nothing to give back
  EXPECT_EQ(limiter->in_flight(), 1u);
  moved.release();
  EXPECT_EQ(limiter->in_flight(), 0u);
  EXPECT_EQ(limiter->in_flight_of(peer), 0u);
}

// Many callers at once, each call ending normally, failing or cancelled (its guard dropped
// early): the limits hold throughout and every slot comes back.
TEST(Concurrency, ManyConcurrentCallsNeverPassTheLimitsAndLeakNoSlot) {
  // Five peers with three slots each could want 15, more than the global 8, so either limit can be
  // the one that refuses.
  auto limiter = ConcurrencyLimiter::create(8, 3);
  std::vector<p2p::PeerId> peers;
  for (int i = 0; i < 5; ++i) peers.push_back(new_peer());
  std::atomic<std::size_t> peak{0}, admitted{0}, refused{0};
  std::vector<std::thread> threads;
  // While one peer holds its three slots, its own calls are refused for certain.
  std::vector<ClientSlotGuard> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::get<ClientSlotGuard>(limiter->admit(peers[0])));
  EXPECT_TRUE(refusal(limiter->admit(peers[0])));
  held.clear();
  for (int t = 0; t < 12; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 400; ++i) {
        const auto& peer = peers[rng() % peers.size()];
        auto r = limiter->admit(peer);
        if (auto* guard = std::get_if<ClientSlotGuard>(&r)) {
          ++admitted;
          std::size_t now = limiter->in_flight();
          // Raises peak without a lock. A failed exchange reloads p, so with now at 7 and another
          // thread storing 8 first, p becomes 8 and the loop ends.
          for (std::size_t p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
          }
          EXPECT_LE(limiter->in_flight_of(peer).value(), 3u);
          switch (rng() % 3) {
            case 0:  // finished: the handler releases after answering
              std::this_thread::sleep_for(std::chrono::microseconds(50));
              guard->release();
              break;
            case 1:  // failed: released when the guard goes out of scope
              break;
            default: {  // cancelled: the guard moves into a task that is dropped
              ClientSlotGuard task_owned = std::move(*guard);
            }
          }
        } else {
          ++refused;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 8u);
  // Each attempt adds to exactly one of the two counters, so the sum is 4800 however the threads
  // interleave.
  EXPECT_EQ(admitted.load() + refused.load(), 12u * 400u);
  EXPECT_EQ(limiter->in_flight(), 0u);
  for (const auto& p : peers) EXPECT_EQ(limiter->in_flight_of(p).value_or(0), 0u);
}

TEST(Concurrency, DispatchDurationIsObservedPerCap) {
  DispatchTimer timer{"echo", std::chrono::steady_clock::now()};
  // An end before the start gives 0, not a negative duration.
  EXPECT_EQ(dispatch_seconds(timer, timer.start - std::chrono::seconds(1)), 0);
  EXPECT_DOUBLE_EQ(dispatch_seconds(timer, timer.start + std::chrono::milliseconds(1500)), 1.5);
  auto registry = std::make_shared<metrics::Registry>();
  auto previous = metrics::install(registry);
  observe_dispatch_duration(timer);
  // The earlier registry goes back before any assertion that could leave the test early, so later
  // tests don't record into this one.
  metrics::install(previous);
  auto h = registry->histogram_value("zelk_dispatch_duration_seconds", {{"cap_id", "echo"}});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->count, 1u);
  EXPECT_EQ(SessionLimitError{}.display(), "per-client session limit reached");
}

}  // namespace
}  // namespace zelk::agent::dispatch
