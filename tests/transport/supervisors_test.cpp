// The relay supervisor's table and the sticky redial schedule, on a clock the test moves.
#include <gtest/gtest.h>

#include "p2p/keys.h"
#include "support/log_capture.h"
#include "transport/detail/relay_supervisor.h"
#include "transport/detail/sticky.h"

namespace zelk::transport::node::detail {
namespace {

using namespace std::chrono_literals;

// Every call generates a new key pair, so a test that calls this twice holds two different relay
// or peer ids.
p2p::PeerId fresh_peer() {
  return p2p::Keypair::generate().peer_id();
}

// The port serves to tell two addresses of the same relay apart, while the /p2p/ tail carries the
// id that the supervisor's table is keyed by.
p2p::Multiaddr relay_addr(const p2p::PeerId& relay, int port = 4001) {
  return *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port) + "/p2p/" +
                                relay.to_string());
}

TEST(RelaySupervisor, TableKeepsTheFirstAddressOfEachRelay) {
  ::zelk::test::LogCapture logs;
  auto r = fresh_peer();
  auto plain = *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/4001");
  // Three addresses shrink to one row. Port 1 creates it, the plain address has no peer to key by
  // and is logged, and port 2 names a relay already present, so the row keeps port 1.
  RelaySupervisor sup({relay_addr(r, 1), plain, relay_addr(r, 2)});
  ASSERT_EQ(sup.table().size(), 1u);
  EXPECT_EQ(sup.table().at(r).bootstrap_addr, relay_addr(r, 1));
  auto warned = logs.with_message(
      "[relay-supervisor] skipping bootstrap addr without /p2p/<peer> tail: "
      "/ip4/127.0.0.1/tcp/4001");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "zelk_transport::node");
  EXPECT_EQ(warned[0].level, log::Level::warn);
}

TEST(RelaySupervisor, RefusedListensBackOffOneTwoFourUpToSixty) {
  auto r = fresh_peer();
  RelaySupervisor sup({relay_addr(r)});
  auto now = Clock::now();
  std::vector<std::uint32_t> retries;
  std::vector<std::int64_t> delays;
  ListenerId id = 1;
  // Each round goes from due to listening to refused, then moves the clock to next_attempt. Nine
  // rounds are enough to pass the cap: the delays double up to 32 s, the next doubling would give
  // 64 s but is cut to 60 s, and two more rounds show it staying there.
  for (int i = 0; i < 9; ++i) {
    auto due = sup.due(now);
    // The relay is due straight after construction, and later at exactly next_attempt, since the
    // previous round left the clock on that instant.
    ASSERT_EQ(due.size(), 1u) << i;
    sup.listen_issued(r, id, now);
    // An issued listen takes the relay off the due list at once, otherwise a second poll at the
    // same instant would start another listener.
    EXPECT_TRUE(sup.due(now).empty());
    sup.listen_refused(r, id, "connection refused", now);
    ++id;
    const auto& b = std::get<relay_state::Backoff>(sup.table().at(r).state);
    retries.push_back(b.retries);
    delays.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(b.next_attempt - now).count());
    // Looking half a second into the wait makes the remaining time differ from the full delay:
    // 1,000 - 500 = 500 ms in the first round, 59,500 ms from the seventh on.
    auto snap = sup.relay_status_snapshot(now + 500ms);
    auto status = std::get<relay_status::Backoff>(snap.at(0).status);
    EXPECT_EQ(status.retries, b.retries);
    EXPECT_EQ(status.last_error, "connection refused");
    EXPECT_EQ(status.next_attempt_in_ms, static_cast<std::uint64_t>(delays.back() * 1000 - 500));
    EXPECT_TRUE(sup.due(b.next_attempt - 1ms).empty());
    now = b.next_attempt;
  }
  EXPECT_EQ(retries, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(delays, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  // The last next_attempt lies five seconds back here. The remaining time stops at 0, where an
  // unsigned difference would wrap to a huge number.
  EXPECT_EQ(std::get<relay_status::Backoff>(sup.relay_status_snapshot(now + 5s).at(0).status)
                .next_attempt_in_ms,
            0u);
}

TEST(RelaySupervisor, UnconfirmedListenGoesStaleAfterSeventyFiveSeconds) {
  auto r = fresh_peer();
  RelaySupervisor sup({relay_addr(r)});
  auto now = Clock::now();
  sup.listen_issued(r, 7, now);
  auto snap = sup.relay_status_snapshot(now + 3s);
  auto l = std::get<relay_status::Listening>(snap.at(0).status);
  EXPECT_EQ(l.listening_since_ms, 3000u);
  EXPECT_EQ(l.listen_timeout_ms, 75000u);
  // The limit is inclusive: 74.999 s after the issue the listen still counts as pending, at 75 s
  // it is stale.
  EXPECT_TRUE(sup.stale(now + 74s + 999ms).empty());
  ASSERT_EQ(sup.stale(now + 75s).size(), 1u);
  // A time before the listen was issued counts as no time elapsed, not as a huge one.
  EXPECT_TRUE(sup.stale(now - 1s).empty());
  // A timed-out listen enters the same backoff state as a refused one, as the first failure in its
  // series.
  sup.relay_backoff(r, "listen timeout", now + 75s);
  auto b = std::get<relay_state::Backoff>(sup.table().at(r).state);
  EXPECT_EQ(b.retries, 1u);
  EXPECT_EQ(b.last_error, "listen timeout");
}

TEST(RelaySupervisor, CircuitAddressesConfirmAndLostListenersBackOff) {
  auto r = fresh_peer();
  auto other = fresh_peer();
  RelaySupervisor sup({relay_addr(r)});
  auto now = Clock::now();
  sup.listen_issued(r, 3, now);
  auto circuit = *p2p::Multiaddr::parse(relay_addr(r).to_string() + "/p2p-circuit");
  // The listener id is the right one, but the address is no circuit, so it confirms nothing and
  // names no relay.
  EXPECT_FALSE(sup.on_new_listen_addr(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/9"), 3, now));
  EXPECT_EQ(sup.on_new_listen_addr(circuit, 3, now + 1s), r);
  auto a = std::get<relay_state::Active>(sup.table().at(r).state);
  EXPECT_EQ(a.addr, circuit);
  // Active time counts from the confirmation at now + 1 s, not from the issue at now, hence 4 s -
  // 1 s = 3,000 ms.
  auto snap = std::get<relay_status::Active>(sup.relay_status_snapshot(now + 4s).at(0).status);
  EXPECT_EQ(snap.addr, circuit.to_string());
  EXPECT_EQ(snap.active_since_ms, 3000u);
  // A circuit through a relay outside the table is reported but changes nothing.
  auto foreign = *p2p::Multiaddr::parse(relay_addr(other).to_string() + "/p2p-circuit");
  EXPECT_EQ(sup.on_new_listen_addr(foreign, 4, now), other);
  EXPECT_FALSE(sup.on_listener_lost(99, "Ok(())", now));
  // The id given to listen_issued still leads back to the relay once it is active. The loss at now
  // + 5 s starts a new series with a 1 s delay, so the next attempt falls at now + 6 s.
  EXPECT_EQ(sup.on_listener_lost(3, "Err(relay gone)", now + 5s), r);
  auto b = std::get<relay_state::Backoff>(sup.table().at(r).state);
  EXPECT_EQ(b.retries, 1u);
  EXPECT_EQ(b.last_error, "Err(relay gone)");
  EXPECT_EQ(b.next_attempt, now + 6s);
}

TEST(StickyTable, RedialsAtDoublingDelaysThenDeclaresOffline) {
  StickyTable sticky;
  auto peer = fresh_peer();
  auto start = Clock::now();
  sticky.mark(peer, start);
  auto never = [](const p2p::PeerId&) { return false; };
  std::vector<int> redials;
  int offline_at = -1;
  // The waits between redials are 1, 2, 4, 8, 16, 30 and 30 s, so doubling stops at 30. After the
  // eighth redial at 91 s one more wait of 30 s ends at 121 s, where the peer is reported offline
  // instead of being dialled.
  for (int s = 0; s <= 200; ++s) {
    auto out = sticky.tick(start + std::chrono::seconds(s), never);
    if (!out.redial.empty()) redials.push_back(s);
    // Later reports would overwrite this value, so finding 121 at the end also shows that offline
    // is reported once and not at each following tick.
    if (!out.offline.empty()) offline_at = s;
  }
  EXPECT_EQ(redials, (std::vector<int>{0, 1, 3, 7, 15, 31, 61, 91}));
  EXPECT_EQ(offline_at, 121);
  EXPECT_TRUE(sticky.contains(peer));
  sticky.tick(start + 300s, never);  // exactly the lifetime: still kept
  EXPECT_TRUE(sticky.contains(peer));
  sticky.tick(start + 301s, never);
  EXPECT_FALSE(sticky.contains(peer));
}

TEST(StickyTable, ConnectionsKeepEntriesFreshAndClosesRedialAtOnce) {
  StickyTable sticky;
  auto peer = fresh_peer();
  auto start = Clock::now();
  sticky.mark(peer, start);
  auto connected = [](const p2p::PeerId&) { return true; };
  auto never = [](const p2p::PeerId&) { return false; };
  // The last of these ticks is 350 s after the mark, beyond the 300 s lifetime. The entry survives
  // because each tick that finds the peer connected renews it.
  for (int s = 0; s < 400; s += 50)
    EXPECT_TRUE(sticky.tick(start + std::chrono::seconds(s), connected).redial.empty());
  EXPECT_TRUE(sticky.contains(peer));
  auto t = start + 400s;
  EXPECT_EQ(sticky.tick(t, never).redial.size(), 1u);  // next_attempt was never moved on
  sticky.tick(t + 1s, never);                          // backoff now 4 s
  // The redial at t + 1 s had set the next one for t + 3 s. The close brings it forward to the
  // moment of closing.
  sticky.on_closed(peer, t + 2s);
  EXPECT_EQ(sticky.tick(t + 2s, never).redial.size(), 1u);  // redialled at the next tick
  // Offline, then reconnected: fresh again.
  for (int s = 3; s < 200; ++s) sticky.tick(t + std::chrono::seconds(s), never);
  EXPECT_TRUE(sticky.entries().at(peer).offline);
  sticky.on_connected(peer, t + 200s);
  const auto& e = sticky.entries().at(peer);
  EXPECT_FALSE(e.offline);
  EXPECT_EQ(e.attempts, 0u);
  // Reconnecting resets the whole schedule, so a later loss starts again from the shortest delay.
  EXPECT_EQ(e.backoff, StickyPolicy{}.initial_backoff);
}

TEST(BootstrapTargets, OnlyAddressesWithAPeer) {
  auto p = fresh_peer();
  auto targets =
      bootstrap_targets({*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/1"), relay_addr(p, 2)});
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].first, p);
  EXPECT_EQ(targets[0].second, relay_addr(p, 2));
}

}  // namespace
}  // namespace zelk::transport::node::detail
