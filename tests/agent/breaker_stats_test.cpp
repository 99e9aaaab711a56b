/*
 * Feeds call outcomes into CapStats and watches the CapBreaker attached to it move a cap between
 * available, degraded and evicted. The statistics record each outcome and pass it on to the
 * breaker, where rate-limit and transport failures count and other failures do not. An evicted cap
 * comes back through successful probes or calls. Tests that depend on timing pass their own times,
 * starting at kT0, so back-off is checked without waiting. The last tests use the statistics
 * alone: averages, percentiles, the ring of latest latency samples and the JSON form.
 */
#include <gtest/gtest.h>

#include "agent/breaker.h"
#include "agent/stats.h"
#include "agent_fixtures.h"
#include "codec/codec.h"
#include "support/log_capture.h"

namespace zelk::agent {
namespace {

using breaker::BreakerState;
using breaker::CapBreaker;
using breaker::FailureClass;
using std::chrono::seconds;

using fixtures::kT0;

// A node's statistics with its breaker attached, and the state of one cap.
struct Node {
  std::shared_ptr<CapBreaker> breaker = std::make_shared<CapBreaker>();
  stats::CapStats stats;
  Node() { stats.attach_breaker(breaker); }
  // Makes one call of 10 ms to "cap". The error text is passed on for a failure and dropped for a
  // success; the time stays at kT0 unless the test moves it.
  void call(bool ok, std::string_view error = "", DateTime at = kT0) {
    stats.note_outcome("cap", ok, 10, ok ? std::nullopt : std::optional(error), at);
  }
  // A cap the breaker has no entry for reads as a freshly built entry, so a missing entry cannot
  // be told apart here. Tests that care about that ask the breaker directly.
  BreakerState state() const {
    return breaker->entry("cap").value_or(breaker::BreakerEntry{}).state;
  }
};

TEST(Breaker, ClassifiesFailureTextsByPhrase) {
  struct Case {
    const char* text;
    FailureClass want;
  };
  // The phrases sit inside longer texts and in mixed case, so neither position nor case may
  // matter. A text without a known phrase, like "invalid input", falls to `other`, which the
  // breaker does not count.
  for (const Case& c : {Case{"Rate Limit hit", FailureClass::rate_limited},
                        Case{"HTTP 429", FailureClass::rate_limited},
                        Case{"INSUFFICIENT_QUOTA", FailureClass::rate_limited},
                        Case{"dial failure: no addresses", FailureClass::transport},
                        Case{"Connection refused (os error 111)", FailureClass::transport},
                        Case{"request timed out", FailureClass::transport},
                        Case{"invalid input", FailureClass::other}, Case{"", FailureClass::other}})
    EXPECT_EQ(breaker::classify_failure(c.text), c.want) << c.text;
}

TEST(Breaker, CountedFailuresDegradeThenEvict) {
  Node n;
  // Failures 1 to 3 degrade the cap, 4 to 6 leave it there, and the 7th evicts it. The spelling
  // changes between the groups to show that they count as one run.
  for (int i = 0; i < 3; ++i) n.call(false, "rate limit");
  EXPECT_EQ(n.state(), BreakerState::degraded);
  for (int i = 0; i < 3; ++i) n.call(false, "RATE LIMIT");
  EXPECT_EQ(n.state(), BreakerState::degraded);
  n.call(false, "Rate Limit");
  EXPECT_EQ(n.state(), BreakerState::evicted);
  // Eviction at kT0 sets the first probe five seconds later, and the message is asked for at kT0,
  // so the full 5 s remain.
  EXPECT_EQ(n.breaker->eviction_error("cap", kT0),
            "cap temporarily unavailable (evicted), next probe in 5s: cap");
}

// The statistics reach each cap's breaker entry with the id's hash worked out once for both
// tables: every cap moves only its own entry, and the breaker's own lookups find it.
TEST(Breaker, NotesThroughTheStatisticsReachEachCapsOwnEntry) {
  Node n;
  const std::string caps[] = {"cap", "a", "echo", "a-much-longer-cap-id-than-the-others"};
  // Seven rounds are just enough to evict a cap that fails each time. The caps take turns within a
  // round, so a note landing in the wrong entry would break a run or evict the wrong cap.
  for (int round = 0; round < 7; ++round) {
    for (const std::string& cap : caps) {
      const bool ok = cap != "echo";
      n.stats.note_outcome(cap, ok, 10, ok ? std::nullopt : std::optional<std::string_view>("429"),
                           kT0);
    }
  }
  for (const std::string& cap : caps) {
    const bool failing = cap == "echo";
    // The entry must exist before it is read through; a missing one ends the test instead of
    // dereferencing an empty optional.
    ASSERT_TRUE(n.breaker->entry(cap)) << cap;
    EXPECT_EQ(n.breaker->entry(cap)->state,
              failing ? BreakerState::evicted : BreakerState::available)
        << cap;
    EXPECT_EQ(n.breaker->eviction_error(cap, kT0).has_value(), failing) << cap;
    EXPECT_EQ(n.stats.snapshot().at(cap).total, 7u) << cap;
  }
}

TEST(Breaker, OtherFailuresNeverMoveIt) {
  Node n;
  // Twenty is far above the seven counted failures that evict, so a wrong classification could not
  // go unnoticed.
  for (int i = 0; i < 20; ++i) n.call(false, "invalid input");
  EXPECT_EQ(n.state(), BreakerState::available);
  // These failures are not even recorded in the breaker's window, so they cannot dilute or raise a
  // later failure rate. The statistics still count them.
  EXPECT_TRUE(n.breaker->entry("cap")->outcome_window.empty());
  EXPECT_EQ(n.stats.snapshot().at("cap").failure, 20u);
}

TEST(Breaker, FailureRateRuleNeedsASuccessInTheWindow) {
  Node n;
  // This one success is what lets the rate rule apply. Without it the same five failures would
  // leave the cap degraded, as the next test shows.
  n.call(true);
  // The state is kept after each failure and compared as one list, so a failing run shows the
  // whole path and not just the first difference.
  std::vector<BreakerState> after;
  for (int i = 0; i < 5; ++i) {
    n.call(false, "connection reset");
    after.push_back(n.state());
  }
  // 3rd failure: degraded; 4th: 4 of 5 failed is not above 0.8; 5th: 5 of 6 is.
  EXPECT_EQ(after, (std::vector<BreakerState>{BreakerState::available, BreakerState::available,
                                              BreakerState::degraded, BreakerState::degraded,
                                              BreakerState::evicted}));
}

// With no success in the window the failure rate is 1.0 from the first call on, yet it must not
// evict: failures 1 and 2 leave the cap available, 3 to 6 degraded, and the run of seven evicts.
TEST(Breaker, OnlyFailuresFromTheStartNeedSevenToEvict) {
  Node n;
  for (int i = 1; i <= 7; ++i) {
    n.call(false, "connection refused");
    const BreakerState want = i < 3   ? BreakerState::available
                              : i < 7 ? BreakerState::degraded
                                      : BreakerState::evicted;
    EXPECT_EQ(n.state(), want) << "after failure " << i;
  }
}

TEST(Breaker, SuccessWhileDegradedRestoresAtOnce) {
  Node n;
  test::LogCapture logs;
  for (int i = 0; i < 3; ++i) n.call(false, "timeout");
  ASSERT_EQ(n.state(), BreakerState::degraded);
  // One success is enough while degraded. An evicted cap needs two, as the probe test shows.
  n.call(true);
  auto moves = logs.with_message("cap lifecycle transition");
  // Four calls but two log events: outcomes that do not change the state log no transition.
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0].target, "zelk::breaker");
  EXPECT_EQ(moves[0].fields["from"], "available");
  EXPECT_EQ(moves[0].fields["to"], "degraded");
  EXPECT_EQ(moves[1].fields["from"], "degraded");
  EXPECT_EQ(moves[1].fields["to"], "available");
  EXPECT_EQ(n.state(), BreakerState::available);
  EXPECT_EQ(n.breaker->entry("cap")->consecutive_failures, 0u);
}

TEST(Breaker, ProbesBackOffAndTwoSuccessesRecover) {
  Node n;
  for (int i = 0; i < 7; ++i) n.call(false, "timeout");
  ASSERT_EQ(n.state(), BreakerState::evicted);
  // The time of the next probe counts from the moment of eviction. A probe is due from exactly
  // that moment, not after it: nothing at 4 s, "cap" at 5 s.
  EXPECT_EQ(n.breaker->entry("cap")->next_probe_at, kT0 + seconds(5));
  EXPECT_TRUE(n.breaker->due_probes(kT0 + seconds(4)).empty());
  EXPECT_EQ(n.breaker->due_probes(kT0 + seconds(5)), std::vector<std::string>{"cap"});

  // Failed probes: next due in 30 s, 120 s, then 300 s for ever.
  DateTime now = kT0 + seconds(5);
  // Each failed probe is reported at the moment it was due and the clock then moves on by the new
  // wait. Probes fail at 5, 35, 155 and 455 s after kT0, and the loop ends at 755 s.
  for (seconds want : {seconds(30), seconds(120), seconds(300), seconds(300)}) {
    EXPECT_FALSE(n.breaker->report_probe("cap", false, now));
    EXPECT_EQ(n.breaker->entry("cap")->next_probe_at, now + want);
    now += want;
  }
  // A failing real call while evicted changes nothing.
  n.call(false, "timeout", now);
  // Still the four failed probes from the loop: real failures do not lengthen the back-off.
  EXPECT_EQ(n.breaker->entry("cap")->probe_failures, 4u);

  // One successful probe, then a successful call: recovered with an empty window.
  EXPECT_FALSE(n.breaker->report_probe("cap", true, now));
  EXPECT_EQ(n.state(), BreakerState::evicted);
  // A real call counts towards recovery just like a probe, so it supplies the second success.
  n.call(true, "", now);
  EXPECT_EQ(n.state(), BreakerState::available);
  // The window starts afresh, otherwise the failures that led to the eviction would weigh on the
  // recovered cap at once.
  EXPECT_TRUE(n.breaker->entry("cap")->outcome_window.empty());
  EXPECT_FALSE(n.breaker->eviction_error("cap"));
}

TEST(Breaker, OverdueProbeReadsZeroSecondsAndRemovedEntriesAreGone) {
  Node n;
  for (int i = 0; i < 7; ++i) n.call(false, "unreachable");
  // The probe was due at 5 s and the question is asked at 60 s. The remaining time would be -55 s,
  // so it is held at zero.
  EXPECT_EQ(n.breaker->eviction_error("cap", kT0 + seconds(60)),
            "cap temporarily unavailable (evicted), next probe in 0s: cap");
  n.breaker->remove_entry("cap");
  EXPECT_FALSE(n.breaker->eviction_error("cap"));
  // There is no entry left to recover, so the report is refused.
  EXPECT_FALSE(n.breaker->report_probe("cap", true, kT0));
  n.call(false, "unreachable");
  // The seven earlier failures went with the entry. This failure is the first of a new run, and
  // one does not degrade.
  EXPECT_EQ(n.state(), BreakerState::available);
}

// The check for eviction skips its lookup while no cap is evicted: every way into and out of
// the evicted state (eviction, recovery, removal, of several caps in any order) keeps the
// answer of each form of the check the same as the entry's state.
TEST(Breaker, EvictionChecksFollowEveryCapInAndOutOfEviction) {
  Node n;
  // Sends the seven counted failures that evict a cap with no earlier successes in its window. On
  // a cap that is already evicted they change nothing.
  auto fail_until_evicted = [&](const std::string& cap) {
    for (int i = 0; i < 7; ++i) n.stats.note_outcome(cap, false, 10, "timeout", kT0);
  };
  // The two successful probes that end an eviction.
  auto recover = [&](const std::string& cap) {
    n.breaker->report_probe(cap, true, kT0);
    n.breaker->report_probe(cap, true, kT0);
  };
  // Compares all three forms of the check with the expected set: by the breaker's own clock, at a
  // given time, and with a hash worked out beforehand. That hash must come from hash_of, the map's
  // own function, or the lookup could miss the entry.
  auto expect_evicted = [&](std::initializer_list<std::string> evicted, const char* step) {
    // The list holds C strings; each is copied into a std::string because the search and the hash
    // need one.
    for (const std::string cap : {"a", "b", "c"}) {
      const bool want = std::find(evicted.begin(), evicted.end(), cap) != evicted.end();
      EXPECT_EQ(n.breaker->eviction_error(cap).has_value(), want) << step << ": " << cap;
      EXPECT_EQ(n.breaker->eviction_error(cap, kT0).has_value(), want) << step << ": " << cap;
      EXPECT_EQ(
          n.breaker
              ->eviction_error(cap, ShardedMap<std::string, breaker::BreakerEntry>::hash_of(cap))
              .has_value(),
          want)
          << step << ": " << cap;
    }
  };
  expect_evicted({}, "start");
  // Gives c an entry without evicting it, so that its removal below is the removal of an available
  // cap.
  n.stats.note_outcome("c", true, 10, std::nullopt, kT0);
  fail_until_evicted("a");
  fail_until_evicted("b");
  expect_evicted({"a", "b"}, "two evicted");
  fail_until_evicted("a");  // failures of an evicted cap are no second eviction
  recover("a");
  // One of two evictions has ended. The shortcut must stay off, or b would wrongly read as
  // available.
  expect_evicted({"b"}, "a recovered");
  // Must not be mistaken for the end of an eviction, which would make the check skip its lookup
  // while b is still evicted.
  n.breaker->remove_entry("c");  // an available cap's removal
  expect_evicted({"b"}, "c removed");
  fail_until_evicted("a");
  expect_evicted({"a", "b"}, "a evicted again");
  // Removal is the other way out of eviction. With a recovered right after, no cap is evicted and
  // the shortcut applies again.
  n.breaker->remove_entry("b");
  recover("a");
  expect_evicted({}, "b removed, a recovered");
  // An eviction after the shortcut came back must switch it off once more.
  fail_until_evicted("c");
  expect_evicted({"c"}, "c evicted");
}

// Successes of a cap whose breaker entry is settled skip the breaker while nothing in it has
// changed since: after every step of each sequence (through the statistics, straight to the
// breaker, probes, removals, of two caps), the breaker holds exactly the entries that a breaker
// told of every call holds.
TEST(Breaker, SkippedSuccessesLeaveTheEntriesAsEveryNoteWould) {
  // direct_rate_limited, the probes and the removal go straight to the breaker, so the statistics
  // never see them and have to find out that the entry has changed.
  enum class Do {
    ok,
    rate_limited,
    other_failure,
    direct_rate_limited,
    probe_ok,
    probe_fail,
    remove
  };
  struct Step {
    Do what;
    const char* cap;
    int times;
  };
  struct Case {
    const char* name;
    breaker::BreakerSettings settings;
    std::vector<Step> steps;
  };
  // A window of 3 is outrun by the five opening successes of the two-cap case. A window of 0
  // covers the breaker that keeps no outcomes at all.
  breaker::BreakerSettings small;
  small.window_size = 3;
  breaker::BreakerSettings no_window;
  no_window.window_size = 0;
  const std::vector<Case> cases = {
      {"settled, then counted failures degrade and a success restores",
       {},
       {{Do::ok, "a", 12}, {Do::rate_limited, "a", 3}, {Do::ok, "a", 12}}},
      {"settled, then removed: a success makes the entry again",
       {},
       {{Do::ok, "a", 12}, {Do::remove, "a", 1}, {Do::ok, "a", 3}}},
      {"settled, then degraded by notes that bypass the statistics",
       {},
       {{Do::ok, "a", 12}, {Do::direct_rate_limited, "a", 3}, {Do::ok, "a", 2}}},
      {"settled, evicted, probed back",
       {},
       {{Do::ok, "a", 12},
        {Do::rate_limited, "a", 7},
        {Do::probe_fail, "a", 1},
        {Do::ok, "a", 1},
        {Do::probe_ok, "a", 1},
        {Do::ok, "a", 12}}},
      {"other failures between successes",
       {},
       {{Do::ok, "a", 12}, {Do::other_failure, "a", 2}, {Do::ok, "a", 3}}},
      {"two caps, one changing while the other is settled",
       small,
       {{Do::ok, "a", 5},
        {Do::ok, "b", 5},
        {Do::rate_limited, "b", 2},
        {Do::ok, "a", 2},
        {Do::remove, "b", 1},
        {Do::ok, "a", 1},
        {Do::ok, "b", 4},
        {Do::direct_rate_limited, "a", 1},
        {Do::ok, "a", 1}}},
      {"no window", no_window, {{Do::ok, "a", 3}, {Do::rate_limited, "a", 3}, {Do::ok, "a", 3}}},
  };
  // Compares every part of the entry that the breaker decides by, including counters and times, so
  // a skipped note shows before it has led to a different state. Two missing entries are the same;
  // one missing and one present are not.
  auto same = [](const std::optional<breaker::BreakerEntry>& got,
                 const std::optional<breaker::BreakerEntry>& want) {
    if (got.has_value() != want.has_value()) return false;
    if (!got) return true;
    return got->outcome_window == want->outcome_window &&
           got->consecutive_failures == want->consecutive_failures &&
           got->last_failure_at == want->last_failure_at &&
           got->next_probe_at == want->next_probe_at &&
           got->probe_failures == want->probe_failures &&
           got->probe_successes == want->probe_successes && got->state == want->state;
  };
  for (const Case& c : cases) {
    // This breaker hears of calls through the statistics, which may skip some. The object is
    // shared, so the steps below can also change it behind the statistics' back.
    auto b = std::make_shared<CapBreaker>(c.settings);
    stats::CapStats s;
    s.attach_breaker(b);
    CapBreaker told(c.settings);  // told of every call
    int step_no = 0;
    for (const Step& step : c.steps) {
      ++step_no;
      for (int i = 0; i < step.times; ++i) {
        switch (step.what) {
          case Do::ok:
            s.note_outcome(step.cap, true, 10, std::nullopt, kT0);
            told.note(step.cap, true, FailureClass::other, kT0);
            break;
          case Do::rate_limited:
            // The text "429" is classified as rate_limited on its way through the statistics, so
            // both breakers get the same failure class.
            s.note_outcome(step.cap, false, 10, "429", kT0);
            told.note(step.cap, false, FailureClass::rate_limited, kT0);
            break;
          case Do::other_failure:
            s.note_outcome(step.cap, false, 10, "invalid input", kT0);
            told.note(step.cap, false, FailureClass::other, kT0);
            break;
          case Do::direct_rate_limited:
            b->note(step.cap, false, FailureClass::rate_limited, kT0);
            told.note(step.cap, false, FailureClass::rate_limited, kT0);
            break;
          case Do::probe_ok:
          case Do::probe_fail:
            b->report_probe(step.cap, step.what == Do::probe_ok, kT0);
            told.report_probe(step.cap, step.what == Do::probe_ok, kT0);
            break;
          case Do::remove:
            b->remove_entry(step.cap);
            told.remove_entry(step.cap);
            break;
        }
        // Both caps are compared after each single call and not just after each step, so a wrong
        // skip is reported at the call where it happened, and a change to the wrong cap is seen
        // too.
        for (const char* cap : {"a", "b"})
          ASSERT_TRUE(same(b->entry(cap), told.entry(cap)))
              << c.name << ": step " << step_no << " call " << i + 1 << ", cap " << cap;
      }
    }
  }
}

TEST(Stats, WithoutABreakerOnlyFiguresChange) {
  stats::CapStats s;
  // Ten counted failures would evict a cap if a breaker were attached. Here they must simply be
  // added up.
  for (int i = 0; i < 10; ++i) s.note_outcome("cap", false, 5, "rate limit");
  EXPECT_EQ(s.breaker(), nullptr);
  EXPECT_EQ(s.snapshot().at("cap").total, 10u);
}

TEST(Stats, AveragesPercentilesAndSampleRing) {
  stats::CapStats s;
  s.note_outcome("a", true, 100, std::nullopt, kT0);
  EXPECT_EQ(s.snapshot().at("a").avg_latency_ms, 100);
  s.note_outcome("a", false, 200, "boom", kT0);
  auto a = s.snapshot().at("a");
  // The average leans on its past instead of being the plain mean of 150: 0.8 * 100 + 0.2 * 200 =
  // 120. The first sample was taken as it is.
  EXPECT_DOUBLE_EQ(a.avg_latency_ms, 120);
  EXPECT_EQ(a.p50_latency_ms, 200u);  // samples 100, 200: index round(0.5) = 1
  EXPECT_EQ(a.p99_latency_ms, 200u);
  EXPECT_EQ(a.last_error, "boom");
  s.note_outcome("a", true, 50, std::nullopt, kT0);
  EXPECT_EQ(s.snapshot().at("a").last_error, "boom");  // a success keeps it
  // A failure without a text clears the stored error, so last_error describes the latest failure
  // and not the latest text.
  s.note_outcome("a", false, 50, std::nullopt, kT0);
  EXPECT_EQ(s.snapshot().at("a").last_error, std::nullopt);

  // Latencies run from 1 to 257, one more than the ring holds. The positions below come from 127.5
  // and 252.45, rounded to the nearest index.
  for (std::uint64_t i = 0; i < 257; ++i) s.note_outcome("b", true, i + 1, std::nullopt, kT0);
  auto b = s.snapshot().at("b");
  ASSERT_EQ(b.latency_samples.size(), 256u);
  EXPECT_EQ(b.latency_samples.front(), 2u);  // the first sample went
  EXPECT_EQ(b.p50_latency_ms, 130u);         // index round(255 * 0.5) = 128 of 2..257
  EXPECT_EQ(b.p99_latency_ms, 254u);         // index round(255 * 0.99) = 252
}

// The samples stay the latest 256, oldest first, however often the ring has turned over.
TEST(Stats, SamplesKeepTheLatestInTheirOrder) {
  struct Case {
    const char* name;
    std::uint64_t calls;
  };
  const Case cases[] = {
      {"one", 1},
      {"not full", 255},
      {"just full", 256},
      {"one over", 257},
      {"part way round", 256 + 130},
      {"round twice", 512},
      {"round twice and one", 513},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stats::CapStats s;
    // Each latency equals the number of its call, so the samples show by their values which calls
    // were kept and in what order.
    for (std::uint64_t i = 1; i <= c.calls; ++i) s.note_outcome("cap", true, i, std::nullopt, kT0);
    std::vector<std::uint64_t> want;
    // Starts at the oldest call that still fits: 257 calls leave 2 to 257, 386 leave 131 to 386,
    // 513 leave 258 to 513. Up to 256 calls nothing is dropped and the list starts at 1.
    for (std::uint64_t i = c.calls > 256 ? c.calls - 255 : 1; i <= c.calls; ++i) want.push_back(i);
    const auto got = s.snapshot().at("cap");
    EXPECT_EQ(got.latency_samples, want);
    // The total goes on counting past the size of the ring.
    EXPECT_EQ(got.total, c.calls);
  }
}

TEST(Stats, SnapshotJsonLeavesOutAbsentFigures) {
  stats::CapStatsSnapshot empty;
  EXPECT_EQ(codec::to_json(empty), R"({"total":0,"success":0,"failure":0,"avgLatencyMs":0.0})");
  stats::CapStatsSnapshot full;
  full.total = 2;
  full.success = 1;
  full.failure = 1;
  // JSON has no way to write NaN, so the average appears as null, while an unset percentile is
  // left out altogether.
  full.avg_latency_ms = std::nan("");
  full.p50_latency_ms = 10;
  full.p99_latency_ms = 30;
  // The samples serve the percentiles and do not appear in the expected text.
  full.latency_samples = {10, 30};
  full.last_invoked_at = kT0 + std::chrono::milliseconds(120);
  full.last_error = "x";
  EXPECT_EQ(codec::to_json(full),
            R"({"total":2,"success":1,"failure":1,"avgLatencyMs":null,"p50LatencyMs":10,)"
            R"("p99LatencyMs":30,"lastInvokedAt":"2023-11-14T22:13:20.120Z","lastError":"x"})");
}

TEST(Stats, SandboxLevelTexts) {
  EXPECT_EQ(stats::parse_sandbox_level("l2").value(), stats::SandboxLevel::l2);
  EXPECT_EQ(stats::parse_sandbox_level("L0").value(), stats::SandboxLevel::l0);
  // The text is upper-cased before it is looked up, which is why "l2" is accepted and the message
  // names L4 rather than l4.
  auto bad = stats::parse_sandbox_level("l4");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown sandboxLevel L4; expected L0/L1/L2/L3");
}

}  // namespace
}  // namespace zelk::agent
