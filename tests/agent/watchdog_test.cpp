/*
 * Drives the idle watchdog, the sweeper of finished tasks and the timeout settings, mostly without
 * waiting. The direct tests fill an in-memory task table, hand one pass a wall time and a steady
 * time of their choosing, and then look at what the pass wrote into the table. The wall time
 * decides how long a task has been quiet, the steady time how far apart heartbeats are. Only the
 * loop test runs in real time, on an io_context. The timeout settings belong to the whole process,
 * so the tests that change them either put them back or run in a process of their own.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/task_registry/timeout_overrides.h"
#include "agent/task_registry/watchdog.h"
#include "agent_fixtures.h"
#include "support/scoped_env.h"

namespace zelk::agent::task_registry {
namespace {

using fixtures::kT0;
using std::chrono::seconds;
using Mono = std::chrono::steady_clock::time_point;

// A task table in memory that records what the loops do to it.
class FakeTasks : public WatchedTasks {
 public:
  // Ids have to be distinct: a second add of the same id would replace the map entry but list the
  // id twice in order_.
  void add(WatchedTask t) {
    std::lock_guard lock(mutex_);
    order_.push_back(t.id);
    tasks_[t.id] = t;
  }
  // Returns a copy in the order of adding, not in the map's sorted order. The expected vectors
  // below rely on that order.
  std::vector<std::string> task_ids() const override {
    std::lock_guard lock(mutex_);
    return order_;
  }
  std::optional<WatchedTask> read(const std::string& id) const override {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return std::nullopt;
    return it->second;
  }
  bool contains(const std::string& id) const override { return read(id).has_value(); }
  // The write is conditional: the flag is checked again under the lock, so a task that stopped
  // streaming after the watchdog read it gives false and no record. The hook runs just before that
  // check with the mutex held, so it must work on the task it is given and not call back into the
  // table, which would lock the same mutex twice.
  bool mark_idle_if_streaming(const std::string& id, const std::string& reason) override {
    std::lock_guard lock(mutex_);
    if (before_write_) before_write_(tasks_[id]);
    if (!tasks_[id].streaming) return false;
    tasks_[id].streaming = false;
    idled.emplace_back(id, reason);
    return true;
  }
  // False means the task is finished and nothing was recorded.
  bool publish_heartbeat(const std::string& id, std::int64_t idle_for_ms) override {
    std::lock_guard lock(mutex_);
    if (tasks_[id].finished) return false;
    heartbeats.emplace_back(id, idle_for_ms);
    return true;
  }
  void remove(const std::string& id) override {
    std::lock_guard lock(mutex_);
    tasks_.erase(id);
    std::erase(order_, id);
  }
  void finish(const std::string& id, DateTime at) {
    std::lock_guard lock(mutex_);
    tasks_[id].finished = true;
    tasks_[id].last_update = at;
  }

  std::vector<std::pair<std::string, std::string>> idled;
  std::vector<std::pair<std::string, std::int64_t>> heartbeats;
  // Stands in for another thread changing the task between the watchdog's read and its write.
  // Empty means no interference.
  std::function<void(WatchedTask&)> before_write_;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> order_;
  std::map<std::string, WatchedTask> tasks_;
};

TEST(IdleWatchdog, QuietStreamingTasksBecomeIdleOthersNever) {
  FakeTasks tasks;
  // The values are id, finished, streaming, the time idleness is counted from, and the last
  // update. Only "quiet" is unfinished, streaming and past the 600 s threshold, at 601 s.
  tasks.add({"quiet", false, true, kT0 - seconds(601), kT0});
  tasks.add({"busy", false, true, kT0 - seconds(10), kT0});
  tasks.add({"running", false, false, kT0 - seconds(5000), kT0});
  tasks.add({"done", true, true, kT0 - seconds(5000), kT0});
  IdleWatchdog w;
  w.pass(tasks, 600, kT0, Mono{} + seconds(100));
  EXPECT_EQ(tasks.idled,
            (std::vector<std::pair<std::string, std::string>>{{"quiet", "no stdout 601s"}}));
  // Heartbeats do not depend on streaming or on the threshold: each unfinished task gets one on
  // its first pass, even the one just marked idle. The value is the idle time in milliseconds, so
  // 5000 s gives 5'000'000.
  EXPECT_EQ(tasks.heartbeats, (std::vector<std::pair<std::string, std::int64_t>>{
                                  {"quiet", 601'000}, {"busy", 10'000}, {"running", 5'000'000}}));
}

TEST(IdleWatchdog, ATaskThatSpokeMeanwhileIsLeftStreamingAndAnyThresholdApplies) {
  FakeTasks tasks;
  tasks.add({"t", false, true, kT0 - seconds(3), kT0});
  tasks.before_write_ = [](WatchedTask& t) { t.streaming = false; };  // output arrived
  IdleWatchdog w;
  // With threshold 0 the 3 s of silence are enough, so only the refused write keeps "t" out of the
  // idled list.
  w.pass(tasks, 0, kT0, Mono{} + seconds(100));
  EXPECT_TRUE(tasks.idled.empty());
  tasks.before_write_ = nullptr;
  // "t" is no longer streaming after the hook, which leaves "fresh" as the only candidate. Its
  // idle time would be -5 s but is reported as 0 s, and 0 still passes a threshold of -1.
  tasks.add({"fresh", false, true, kT0 + seconds(5), kT0});  // activity "in the future"
  w.pass(tasks, -1, kT0, Mono{} + seconds(200));
  EXPECT_EQ(tasks.idled,
            (std::vector<std::pair<std::string, std::string>>{{"fresh", "no stdout 0s"}}));
}

TEST(IdleWatchdog, HeartbeatsAreSpacedAndForgottenWithTheirTask) {
  FakeTasks tasks;
  tasks.add({"t", false, false, kT0, kT0});
  IdleWatchdog w;
  const Mono start = Mono{} + seconds(1000);
  // Seven passes 10 s apart, from 0 s to 60 s. Heartbeats fall at 0, 30 and 60 s, and the second
  // reports 30'000 ms because the task's activity stays at kT0.
  for (int pass = 0; pass <= 6; ++pass)
    w.pass(tasks, 600, kT0 + seconds(10 * pass), start + seconds(10 * pass));
  // At 0 s, then at the first pass 30 s or more after the previous one.
  EXPECT_EQ(tasks.heartbeats.size(), 3u);
  EXPECT_EQ(tasks.heartbeats[1].second, 30'000);
  // The steady time now lies before the last heartbeat at 60 s. The negative distance must count
  // as too soon, not wrap round to a huge one.
  w.pass(tasks, 600, kT0, start - seconds(1));  // a clock reading earlier than the entry
  EXPECT_EQ(tasks.heartbeats.size(), 3u);

  // The next pass comes 140 s after the last heartbeat, so the spacing alone would permit one; the
  // finished state prevents it. The spacing entry lives on while the table still lists the id and
  // goes at the first pass after the removal.
  tasks.finish("t", kT0);
  w.pass(tasks, 600, kT0 + seconds(200), start + seconds(200));
  EXPECT_EQ(tasks.heartbeats.size(), 3u);
  EXPECT_EQ(w.heartbeats().size(), 1u);
  tasks.remove("t");
  w.pass(tasks, 600, kT0 + seconds(210), start + seconds(210));
  EXPECT_TRUE(w.heartbeats().empty());
}

TEST(IdleWatchdog, TheThresholdIsReadFromTheEnvironment) {
  // The first entry spells out the pair type because the list's element type is deduced from it;
  // the others convert to it. Signed numbers are taken as they are, and a missing, empty or
  // non-numeric text gives 600.
  for (auto [text, want] : {std::pair<std::optional<std::string>, std::int64_t>{std::nullopt, 600},
                            {"30", 30},
                            {"-5", -5},
                            {"+7", 7},
                            {"x", 600},
                            {"", 600}}) {
    // Set anew in each round, so this threshold has to be read from the environment at every call,
    // unlike the timeout settings further down.
    test::ScopedEnv env("ZELK_BRIDGE_IDLE_SECS", text);
    EXPECT_EQ(idle_threshold_secs(), want);
  }
}

TEST(TaskSweeper, FinishedTasksGoFiveMinutesAfterTheirLastUpdate) {
  FakeTasks tasks;
  tasks.add({"recent", true, false, kT0, kT0 - seconds(299)});
  tasks.add({"exactly", true, false, kT0, kT0 - seconds(300)});
  tasks.add({"old", true, false, kT0, kT0 - seconds(301)});
  tasks.add({"live", false, false, kT0, kT0 - seconds(9999)});
  tasks.add({"future", true, false, kT0, kT0 + seconds(600)});
  // Only "old" goes, at 301 s. An age of exactly 300 s is still kept, an unfinished task stays
  // however old it is, and an update in the future gives a negative age.
  EXPECT_EQ(sweep_finished(tasks, kT0), 1u);
  EXPECT_EQ(tasks.task_ids(), (std::vector<std::string>{"recent", "exactly", "live", "future"}));
  // One millisecond later "exactly" is 300.001 s old and goes, so ages are not cut to whole
  // seconds before the comparison. "recent" is at 299.001 s and stays.
  EXPECT_EQ(sweep_finished(tasks, kT0 + std::chrono::milliseconds(1)), 1u);
}

TEST(TaskLoops, RunOncePerPeriodAfterTheFirst) {
  auto tasks = std::make_shared<FakeTasks>();
  tasks->add({"t", false, false, now_utc(), now_utc()});
  tasks->add({"gone", true, false, now_utc(), now_utc() - seconds(400)});
  boost::asio::io_context io;
  boost::asio::co_spawn(io, run_idle_watchdog(tasks, std::chrono::milliseconds(100)),
                        boost::asio::detached);
  boost::asio::co_spawn(io, run_task_sweeper(tasks, std::chrono::milliseconds(100)),
                        boost::asio::detached);
  // Half a period in, neither loop has done anything: each waits one period before its first pass.
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(tasks->heartbeats.empty());
  EXPECT_TRUE(tasks->contains("gone"));
  // The pending timers keep the context from running out of work, so it can be run again without a
  // restart. By about 200 ms a second pass may have happened too, but the 30 s spacing holds the
  // heartbeats at one.
  io.run_for(std::chrono::milliseconds(150));
  EXPECT_EQ(tasks->heartbeats.size(), 1u);
  EXPECT_FALSE(tasks->contains("gone"));
}

// The settings are the process's own and are taken from the environment at their first use.
// Run in a process of its own, started afresh, so that the first use is this one and what it
// changes ends with that process instead of reaching the tests after it (a bridged run obeys
// the bridge setting).
void replacing_one_setting_keeps_the_others() {
  // These must be in place before current_timeout_overrides() is first called, since later changes
  // of the environment are not picked up.
  test::ScopedEnv bridge("ZELK_BRIDGE_TIMEOUT_SECS", "120");
  test::ScopedEnv task("ZELK_TASK_TIMEOUT_SECS", std::nullopt);
  test::ScopedEnv ready("ZELK_DAEMON_READY_TIMEOUT_MS", "5000");
  EXPECT_EQ(TimeoutOverrides::from_env().bridge_timeout_secs, "120");
  const auto first = current_timeout_overrides();  // taken from the environment now
  EXPECT_EQ(first->bridge_timeout_secs, "120");
  EXPECT_EQ(first->task_timeout_secs, std::nullopt);

  // Any text is accepted here; whether it is a usable number matters only to the readers that
  // parse it.
  auto change = set_timeout_override("ZELK_TASK_TIMEOUT_SECS", "not even a number");
  // A failed ASSERT returns from the function, which works here because the helper returns void.
  ASSERT_TRUE(change);
  EXPECT_EQ(change->old_value, std::nullopt);
  EXPECT_EQ(change->new_value, "not even a number");
  auto now = current_timeout_overrides();
  EXPECT_EQ(now->task_timeout_secs, "not even a number");
  EXPECT_EQ(now->bridge_timeout_secs, "120");
  EXPECT_EQ(now->daemon_ready_timeout_ms, "5000");
  EXPECT_EQ(first->task_timeout_secs, std::nullopt);  // readers keep the value they loaded

  test::ScopedEnv later("ZELK_BRIDGE_TIMEOUT_SECS", "999");  // no effect after the first use
  EXPECT_EQ(set_timeout_override("ZELK_BRIDGE_TIMEOUT_SECS", "60")->old_value, "120");
  // An unknown name yields an empty result instead of a change.
  EXPECT_FALSE(set_timeout_override("ZELK_OTHER", "1"));
}

TEST(TimeoutOverrides, ReplacingOneSettingKeepsTheOthers) {
  // The flag holds for the whole process, so the old value is kept and put back for the tests that
  // follow.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not a fork of this one
  // The statement has to end the child itself. Exit code 0 stands for no failed expectation, and
  // the empty pattern accepts whatever was written to stderr.
  EXPECT_EXIT(
      {
        // The fresh process reports no results of its own: its failed expectations are written
        // where this process shows them.
        ::testing::TestPartResultArray failed;
        {
          ::testing::ScopedFakeTestPartResultReporter reporter(&failed);
          replacing_one_setting_keeps_the_others();
        }
        for (int i = 0; i < failed.size(); ++i) std::cerr << failed.GetTestPartResult(i) << '\n';
        std::_Exit(failed.size() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST(TimeoutOverrides, ReadersTakeTheCurrentPositiveNumber) {
  // Other tests in this process see the same settings, so the values found here are restored at
  // the end.
  const auto before = current_timeout_overrides();
  struct Case {
    std::optional<std::string> text;
    std::uint64_t task_secs;
    std::int64_t ready_ms;
  };
  // Each text is given to both settings. Zero, a missing text and a number too large for 64 bits
  // all fall back to the default passed by the caller: 1800 s for the task, 45000 ms for the
  // daemon.
  const Case cases[] = {{"900", 900, 900},
                        {"+7", 7, 7},
                        {"0", 1800, 45000},
                        {std::nullopt, 1800, 45000},
                        {"99999999999999999999999", 1800, 45000}};
  for (const auto& c : cases) {
    set_timeout_override("ZELK_TASK_TIMEOUT_SECS", c.text);
    set_timeout_override("ZELK_DAEMON_READY_TIMEOUT_MS", c.text);
    EXPECT_EQ(task_timeout_secs(1800), c.task_secs) << c.text.value_or("(none)");
    EXPECT_EQ(daemon_ready_timeout(std::chrono::milliseconds(45000)).count(), c.ready_ms)
        << c.text.value_or("(none)");
  }
  set_timeout_override("ZELK_TASK_TIMEOUT_SECS", before->task_timeout_secs);
  set_timeout_override("ZELK_DAEMON_READY_TIMEOUT_MS", before->daemon_ready_timeout_ms);
}

}  // namespace
}  // namespace zelk::agent::task_registry
