// The node's periodic rounds: probing the caps the breaker evicted, and sweeping idle
// sessions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include "agent/breaker.h"
#include "agent/node.h"
#include "agent/session/session_store.h"
#include "agent_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::agent::node {
namespace {

using capability::ExecOutput;
using capability::ExecResult;
using capability::ExecuteError;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A cap that answers with a fixed outcome and keeps every input it was called with.
class ProbedCap : public capability::Capability {
 public:
  // The inputs sit behind a shared pointer because execute is const: it may still append to the
  // vector the pointer leads to, and inputs() reads the same vector afterwards.
  ProbedCap(std::string id, std::optional<ExecuteError> fail)
      : fail_(std::move(fail)), inputs_(std::make_shared<std::vector<json>>()) {
    d_.id = std::move(id);
    d_.short_description = "probed";
  }
  const protocol::CapabilityDescriptor& descriptor() const override { return d_; }
  boost::asio::awaitable<ExecResult> execute(json input) const override {
    // The input is kept before the outcome is chosen, so a cap set to fail records its call as
    // well.
    inputs_->push_back(std::move(input));
    if (fail_) co_return *fail_;
    co_return ExecOutput{"ok", {}, std::nullopt, std::nullopt, json::object()};
  }
  const std::vector<json>& inputs() const { return *inputs_; }

 private:
  protocol::CapabilityDescriptor d_;
  std::optional<ExecuteError> fail_;
  std::shared_ptr<std::vector<json>> inputs_;
};

// One round runs over a table of evicted caps, and the breaker's two probe counters are then read
// per cap. A result, an input error and an ordinary failure all count as a success, since the cap
// did answer. A rate limit, a transport failure and a cap that is no longer registered count as a
// failed probe.
TEST(ProbeRound, DueEvictedCapsAreCalledAndJudgedByTheirErrorsClass) {
  struct Case {
    const char* what;
    std::optional<ExecuteError> answer;  // none: a result
    bool registered;
    bool healthy;
  };
  const Case cases[] = {
      {"a result", std::nullopt, true, true},
      {"an input error", ExecuteError::input_invalid("prompt: unexpected member"), true, true},
      {"another failure", ExecuteError::failed("exit status 2"), true, true},
      {"a rate limit", ExecuteError::failed("429 rate limit exceeded"), true, false},
      {"a transport failure", ExecuteError::failed("connection refused"), true, false},
      {"no cap any more", std::nullopt, false, false},
  };
  auto breaker = std::make_shared<breaker::CapBreaker>();
  CapabilitySet caps;
  std::vector<std::shared_ptr<ProbedCap>> probed;
  // Evicted ten seconds ago: the first probe (after 5 s) is due.
  const DateTime evicted_at = now_utc() - seconds(10);
  for (const Case& c : cases) {
    // Seven transport failures in a row are enough to evict, which the assertion below confirms
    // before the case goes on.
    for (int i = 0; i < 7; ++i)
      breaker->note(c.what, false, breaker::FailureClass::transport, evicted_at);
    ASSERT_EQ(breaker->entry(c.what)->state, breaker::BreakerState::evicted) << c.what;
    // The cap is built even for the case that does not register it, so that probed[i] and cases[i]
    // keep naming the same case in the checking loop.
    probed.push_back(std::make_shared<ProbedCap>(c.what, c.answer));
    if (c.registered) caps.register_capability(probed.back());
  }
  // Evicted just now: its probe is not due yet.
  for (int i = 0; i < 7; ++i)
    breaker->note("fresh", false, breaker::FailureClass::transport, now_utc());
  auto fresh = std::make_shared<ProbedCap>("fresh", std::nullopt);
  caps.register_capability(fresh);

  boost::asio::io_context io;
  fixtures::run_co(io, probe_due_caps(breaker, caps));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto e = breaker->entry(c.what);
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->probe_successes, c.healthy ? 1u : 0u) << c.what;
    EXPECT_EQ(e->probe_failures, c.healthy ? 0u : 1u) << c.what;
    // The unregistered cap has no call to look at, yet its failed probe was counted above.
    if (c.registered) {
      ASSERT_EQ(probed[i]->inputs().size(), 1u) << c.what;
      EXPECT_EQ(probed[i]->inputs()[0], (json{{"prompt", "ping"}, {"__zelkProbe", true}}));
    }
  }
  EXPECT_TRUE(fresh->inputs().empty());
  // Both counters are unsigned, so a sum of zero means that neither moved.
  EXPECT_EQ(breaker->entry("fresh")->probe_failures + breaker->entry("fresh")->probe_successes, 0u);
}

TEST(SessionSweep, IdleBeyondTheTtlThenLeastRecentlyUsedBeyondTheLimit) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  session::SessionSettings settings;
  settings.ttl = milliseconds(60'000);
  settings.max_sessions = 2;
  // Ten is more than the five sessions the one peer opens, so the sweep's result rests on the ttl
  // and the total limit of two.
  settings.max_sessions_per_client = 10;
  session::SessionStore store(settings);
  const DateTime now = now_utc();
  // Idle for exactly the ttl, one millisecond more, and three live ones of different ages.
  const std::pair<const char*, milliseconds> sessions[] = {
      {"edge", milliseconds(60'000)}, {"stale", milliseconds(60'001)},
      {"old", milliseconds(30'000)},  {"mid", milliseconds(20'000)},
      {"new", milliseconds(10'000)},
  };
  for (const auto& [id, idle] : sessions) {
    ASSERT_TRUE(store.get_or_create(std::string_view(id), "peer", "cap")) << id;
    // The sessions are dated back from the same `now` that the sweep is given, so no clock reading
    // in between can blur the one millisecond between "edge" and "stale".
    store.get_mut(id)->last_used_at = now - idle;
  }
  // The stale session's workspace goes with it.
  const auto workspace =
      home.path() / ".zelk" / "agents" / "cap" / "callers" / "peer" / "sessions" / "stale";
  // The directory has to exist, with a file in it, or its absence after the sweep would prove
  // nothing.
  std::filesystem::create_directories(workspace);
  std::ofstream(workspace / "notes.txt") << "x";

  sweep_sessions(store, now);
  EXPECT_FALSE(std::filesystem::exists(workspace));
  std::set<std::string> left;
  store.for_each([&](const session::SessionContext& s) { left.insert(s.session_id); });
  // "stale" is past the ttl; of the four left, the two least recently used go.
  EXPECT_EQ(left, (std::set<std::string>{"mid", "new"}));

  // "mid" was idle for 20'000 ms at `now`, so 40'000 ms later it stands at exactly 60'000 and
  // stays. One millisecond more takes it past the ttl, while "new", at 50'001, remains.
  sweep_sessions(store, now + milliseconds(40'000));
  EXPECT_EQ(store.len(), 2u);
  sweep_sessions(store, now + milliseconds(40'001));
  EXPECT_EQ(store.len(), 1u);
}

}  // namespace
}  // namespace zelk::agent::node
