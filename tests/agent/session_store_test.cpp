/*
 * Checks how the session store creates, reuses, expires, limits and lists sessions, and how its
 * settings are read from the environment. The tests reach the store through a small wrapper whose
 * clock reads a field, so a test sets the time, calls the store and then looks at a copy of the
 * session. Creation comes first in each sequence, because touching or editing an id the store does
 * not hold adds nothing. One test leaves the wrapper out and loads its session from a JSON file
 * under the real clock, and the last one creates sessions from several threads.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/session/session_store.h"
#include "agent_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::agent::session {
namespace {

using fixtures::kT0;
using std::chrono::milliseconds;
using std::chrono::minutes;

// A store whose clock the test moves.
struct Store {
  // Read again at each clock call, so an assignment moves time for the very next store call.
  DateTime now = kT0;
  SessionStore store;
  explicit Store(SessionSettings s = {}) : store(std::move(s)) {
    // The lambda holds this object's address. A copied or moved Store would keep reading the `now`
    // of the object it came from, so each one stays where it was built.
    store.clock = [this] { return now; };
  }
  // Splits the two uses in the tests: `s->` reaches the store, while `s.now` sets the wrapper's
  // time.
  SessionStore* operator->() { return &store; }
};

// Leaves max_sessions at its default, so a refusal in these tests comes from the per-client limit.
// The default of 30 minutes is what the time steps below are measured against.
SessionSettings limits(std::uint64_t per_client, milliseconds ttl = minutes(30)) {
  SessionSettings s;
  s.max_sessions_per_client = per_client;
  s.ttl = ttl;
  return s;
}

TEST(SessionStore, SettingsComeFromTheEnvironment) {
  // A leading plus sign is accepted, while the negative count below is not used and leaves 200 in
  // place.
  test::ScopedEnv ttl("ZELK_SESSION_TTL_MS", "+5000");
  test::ScopedEnv max("ZELK_MAX_SESSIONS", "-3");
  // Zero is taken as a real limit rather than as unset, and an empty path further down counts as
  // no path.
  test::ScopedEnv per("ZELK_MAX_SESSIONS_PER_CLIENT", "0");
  test::ScopedEnv path("ZELK_SESSIONS_PATH", "");
  auto s = SessionSettings::from_env();
  EXPECT_EQ(s.ttl, milliseconds(5000));
  EXPECT_EQ(s.max_sessions, 200u);
  EXPECT_EQ(s.max_sessions_per_client, 0u);
  EXPECT_EQ(s.sessions_path, std::nullopt);
  test::ScopedEnv set("ZELK_SESSIONS_PATH", "/x/s.json");
  EXPECT_EQ(SessionSettings::from_env().sessions_path, std::filesystem::path("/x/s.json"));
  // The environment still says /x/s.json here, so this shows that the argument wins over the
  // variable.
  EXPECT_EQ(SessionSettings::from_env("/y/zelk.db").sessions_path,
            std::filesystem::path("/y/zelk.db"));
}

TEST(SessionStore, CreatesUnderTheGivenIdOrAFreshUuid) {
  Store s;
  // A caller's id is taken as it stands, with no check that it looks like a UUID.
  auto named = s->get_or_create("not-a-uuid", "peerA", "echo");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->session_id, "not-a-uuid");
  EXPECT_EQ(named->created_at, kT0);
  EXPECT_EQ(named->turn_count, 0u);
  auto fresh = s->get_or_create(std::nullopt, "peerA", "echo");
  ASSERT_TRUE(fresh);
  // The fixed 4 and the [89ab] position are the version and variant digits of a random UUID, and
  // upper case hex would not match.
  EXPECT_TRUE(std::regex_match(
      fresh->session_id,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(s->len(), 2u);
}

TEST(SessionStore, AnyCallerNamingALiveSessionGetsIt) {
  Store s;
  s->get_or_create("s1", "peerA", "echo");
  s.now = kT0 + minutes(5);
  // The id alone decides the match. The stored peer and capability stay those of the creator, and
  // just the last use moves forward.
  auto other = s->get_or_create("s1", "peerB", "chat");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->client_peer_id, "peerA");
  EXPECT_EQ(other->capability_id, "echo");
  EXPECT_EQ(other->created_at, kT0);
  EXPECT_EQ(other->last_used_at, kT0 + minutes(5));
}

TEST(SessionStore, ExpiredSessionsAreRecreatedAndCountAgainstTheLimit) {
  Store s(limits(2));
  s->get_or_create("a", "peerA", "echo");
  s->get_or_create("b", "peerA", "echo");
  {
    // Leaves marks that must not survive recreation: the 7 turns and the directory have to be gone
    // once peerB takes over the id.
    auto touched = s->get_mut("b");
    touched->turn_count = 7;
    touched->cap_cwd = "/w";
  }
  // The age equals the ttl of 30 minutes exactly, so the boundary itself already counts as
  // expired.
  s.now = kT0 + minutes(30);                             // both expired now
  EXPECT_FALSE(s->get_or_create("a", "peerA", "echo"));  // "a" still counts
  // A fresh id fails too: the expired "a" and "b" still fill peerA's 2 places although neither is
  // live.
  EXPECT_FALSE(s->get_or_create(std::nullopt, "peerA", "echo"));
  auto other = s->get_or_create("b", "peerB", "echo");  // peerB holds none
  ASSERT_TRUE(other);
  EXPECT_EQ(other->client_peer_id, "peerB");
  EXPECT_EQ(other->turn_count, 0u);
  EXPECT_EQ(other->cap_cwd, std::nullopt);
  EXPECT_EQ(other->created_at, s.now);
}

TEST(SessionStore, NoNewSessionsAtALimitOfZeroButReuseWorks) {
  test::TempDir dir;
  SessionSettings settings = limits(0);
  settings.sessions_path = dir / "sessions.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before load reads it. The times come from the real clock because the store below keeps its
  // own; kT0 would be long past the ttl.
  std::ofstream(dir / "sessions.json")
      << R"([{"sessionId":"kept","clientPeerId":"peerA","capabilityId":"echo","createdAt":")"
      << format_rfc3339(now_utc()) << R"(","lastUsedAt":")" << format_rfc3339(now_utc())
      << R"("}])";
  SessionStore s(settings);
  s.load();
  EXPECT_FALSE(s.get_or_create("x", "peerA", "echo"));
  EXPECT_FALSE(s.get_or_create(std::nullopt, "peerB", "echo"));
  // The limit is checked for creation alone, so a session already held is handed out even at a
  // limit of 0.
  auto reused = s.get_or_create("kept", "peerA", "echo");
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->session_id, "kept");
  EXPECT_EQ(s.len(), 1u);
}

TEST(SessionStore, ATtlOfZeroRecreatesEveryNamedSession) {
  Store s(limits(10, milliseconds(0)));
  s->get_or_create("s", "peerA", "echo");
  // get_mut reaches the session although it is already expired at age 0, which lets the test mark
  // it before it is recreated.
  s->get_mut("s")->turn_count = 3;
  // Age 0 is not below a ttl of 0, so the named session is built anew and the count goes from 3
  // back to 0.
  EXPECT_EQ(s->get_or_create("s", "peerA", "echo")->turn_count, 0u);
  s.now = kT0 + milliseconds(1);
  EXPECT_FALSE(s->find_for_caller("peerA", "echo"));
}

TEST(SessionStore, FindForCallerPicksTheMostRecentLiveSessionOfThatClientAndCap) {
  Store s;
  s->get_or_create("old", "peerA", "echo");
  s.now = kT0 + minutes(1);
  s->get_or_create("new", "peerA", "echo");
  // These two share the newest time with "new" but differ in one key each, so a search that
  // ignored the capability or the peer could return them.
  s->get_or_create("other-cap", "peerA", "chat");
  s->get_or_create("other-peer", "peerB", "echo");
  EXPECT_EQ(s->find_for_caller("peerA", "echo"), "new");
  s.now = kT0 + minutes(2);
  // A user turn adds nothing to the count but still refreshes the last use, which puts "old" at
  // minute 2 ahead of "new" at minute 1.
  s->touch_turn("old", "user", nullptr);
  EXPECT_EQ(s->find_for_caller("peerA", "echo"), "old");
  // The last uses were at minutes 2 and 1, so the ages are 38 and 39 minutes, both past 30.
  s.now = kT0 + minutes(40);
  EXPECT_FALSE(s->find_for_caller("peerA", "echo"));
  EXPECT_FALSE(s->find_for_caller("peera", "echo"));
}

TEST(SessionStore, OnlyAssistantTurnsCountAndTheCountSaturates) {
  Store s;
  s->get_or_create("s", "p", "c");
  s.now = kT0 + minutes(1);
  // The role is compared with its case, so of these four turns just the two lower case "assistant"
  // ones count.
  for (const char* role : {"user", "Assistant", "assistant", "assistant"})
    s->touch_turn("s", role, nlohmann::json{{"text", "hi"}});
  auto got = s->get_cloned("s");
  EXPECT_EQ(got->turn_count, 2u);
  EXPECT_EQ(got->last_used_at, s.now);
  EXPECT_TRUE(got->history.empty());
  // This is the largest 32-bit value; a plain increment would wrap to 0, so the count has to stop
  // here.
  s->get_mut("s")->turn_count = 4294967295u;
  s->touch_turn("s", "assistant", nullptr);
  EXPECT_EQ(s->get_cloned("s")->turn_count, 4294967295u);
  s->touch_turn("unknown", "assistant", nullptr);
  EXPECT_EQ(s->len(), 1u);
}

// The call's view of get_or_create: the same session, limit and touch, handing back only its
// id, the tool's session id and the answered turns.
TEST(SessionStore, TheCallsViewFindsCreatesAndRefusesAsTheFullCopyDoes) {
  Store s(limits(2));
  auto made = s->get_or_create_ref("s", "peerA", "echo");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->session_id, "s");
  EXPECT_FALSE(made->external_session_id);
  EXPECT_EQ(made->turn_count, 0u);
  EXPECT_EQ(s->get_cloned("s")->client_peer_id, "peerA");

  s->touch_turn("s", "assistant", nullptr);
  s->set_external_session_id("s", "ext-1");
  s.now = kT0 + minutes(1);
  auto again = s->get_or_create_ref("s", "peerB", "other");  // any caller naming it gets it
  ASSERT_TRUE(again);
  EXPECT_EQ(again->session_id, "s");
  EXPECT_EQ(again->external_session_id, "ext-1");
  EXPECT_EQ(again->turn_count, 1u);
  EXPECT_EQ(s->get_cloned("s")->last_used_at, kT0 + minutes(1));

  // With "s" this is peerA's second session. The use of "s" by peerB did not move it to peerB's
  // account, so the next request meets the limit of 2.
  auto fresh = s->get_or_create_ref(std::nullopt, "peerA", "echo");
  ASSERT_TRUE(fresh);
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(fresh->session_id.size(), 36u);
  EXPECT_FALSE(s->get_or_create_ref(std::nullopt, "peerA", "echo"));  // peerA holds two

  // Each view carries its id's hash, with which the call reaches the same session again.
  for (const auto* ref : {&*made, &*again, &*fresh}) {
    SCOPED_TRACE(ref->session_id);
    // The hash is handed back to get_mut together with the id, so it has to be the one the map
    // itself computes for that id.
    EXPECT_EQ(ref->id_hash, SessionStore::Map::hash_of(ref->session_id));
    auto g = s->get_mut(ref->session_id, ref->id_hash);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->session_id, ref->session_id);
  }
}

TEST(SessionStore, ToolSessionIdAndWorkingDirectory) {
  Store s;
  s->get_or_create("s", "p", "c");
  s.now = kT0 + minutes(1);
  // A changed tool id counts as a use and moves last_used_at to minute 1.
  s->set_external_session_id("s", "ext-1");
  EXPECT_EQ(s->get_cloned("s")->external_session_id, "ext-1");
  EXPECT_EQ(s->get_cloned("s")->last_used_at, kT0 + minutes(1));
  s.now = kT0 + minutes(2);
  s->set_external_session_id("s", "ext-1");  // the same id: not even a touch
  EXPECT_EQ(s->get_cloned("s")->last_used_at, kT0 + minutes(1));

  s->set_cap_cwd("s", "/work/one");
  // The first directory stays: a later one is ignored, and neither call refreshes the last use,
  // which remains at minute 1 while the clock stands at 2.
  s->set_cap_cwd("s", "/work/two");
  s->set_cap_cwd("absent", "/x");
  EXPECT_EQ(s->get_cloned("s")->cap_cwd, "/work/one");
  EXPECT_EQ(s->get_cloned("s")->last_used_at, kT0 + minutes(1));
  s->get_or_create("t", "p", "c");
  // The literal is split because "d" is a hex digit and would otherwise be read as part of the
  // escape. The byte 0xff is not valid UTF-8 and is stored as the replacement character, EF BF BD.
  s->set_cap_cwd("t", std::filesystem::path("/bad\xff"
                                            "dir"));
  EXPECT_EQ(s->get_cloned("t")->cap_cwd,
            "/bad\xEF\xBF\xBD"
            "dir");
}

TEST(SessionStore, CountsListingAndRemoval) {
  Store s;
  s->get_or_create("a", "peerA", "echo");
  s->get_or_create("b", "peerA", "chat");
  s->get_or_create("c", "peerB", "echo");
  s->get_mut("a")->inflight_task_ids = {"t1", "t2"};
  s->remove_inflight_task("a", "t1");
  s->remove_inflight_task("zz", "t2");
  EXPECT_EQ(s->get_cloned("a")->inflight_task_ids, std::set<std::string>{"t2"});
  auto counts = s->counts_by_client();
  EXPECT_EQ(counts["peerA"], 2u);
  EXPECT_EQ(counts["peerB"], 1u);

  s.now = kT0 + minutes(60);  // expired sessions are still listed
  auto listing = s->listing();
  ASSERT_EQ(listing.size(), 3u);
  // Looks for "a" by its id, so the test does not depend on the order of the listing.
  for (const auto& o : listing) {
    if (o["sessionId"] != "a") continue;
    // Keys come out in alphabetical order because the JSON object is sorted. The task "t2" still
    // running in this session does not show in its row.
    EXPECT_EQ(
        o.dump(),
        R"({"capabilityId":"echo","clientPeerId":"peerA","createdAt":"2023-11-14T22:13:20Z",)"
        R"("historyLen":0,"lastUsedAt":"2023-11-14T22:13:20Z","sessionId":"a","turnCount":0})");
  }

  auto removed = s->remove("a");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->first, "a");
  EXPECT_FALSE(s->remove("a"));
  EXPECT_EQ(s->len(), 2u);
}

// Concurrent creations for one client never pass its limit together.
// The running tasks of a session come and go through nodes the thread keeps: a reused node
// files the new id, never the old one, an id filed twice is there once, and removing a task
// that is not there changes nothing.
TEST(SessionStore, RunningTasksComeAndGoByIdThroughReusedNodes) {
  Store s;
  ASSERT_TRUE(s->get_or_create("s1", "peerA", "echo"));
  // Copies the set while the guard is held and lets the guard go on return, so the checks work on
  // a snapshot.
  auto running = [&] {
    auto g = s->get("s1");
    return g->inflight_task_ids;
  };
  const std::string long_id(300, 'x');  // more than an id needs: freed, not kept
  // Later rounds file ids after earlier ones were removed, which is when a kept node can be used
  // again.
  for (int round = 0; round < 3; ++round) {
    for (const std::string& id : {std::string("task-a"), std::string("task-b"), long_id}) {
      auto g = s->get_mut("s1");
      add_inflight_task(*g, id);
    }
    {
      auto g = s->get_mut("s1");
      add_inflight_task(*g, "task-b");
    }
    EXPECT_EQ(running(), (std::set<std::string>{"task-a", "task-b", long_id}));
    s->remove_inflight_task("s1", "task-a");
    s->remove_inflight_task("s1", "task-z");
    s->remove_inflight_task("no-such-session", "task-b");
    EXPECT_EQ(running(), (std::set<std::string>{"task-b", long_id}));
    {
      auto g = s->get_mut("s1");
      add_inflight_task(*g, "task-c");
      // drop_inflight_task works on a session already held through a guard, whereas
      // remove_inflight_task takes the session id and finds it itself.
      drop_inflight_task(*g, long_id);
    }
    EXPECT_EQ(running(), (std::set<std::string>{"task-b", "task-c"}));
    {
      auto g = s->get_mut("s1");
      drop_inflight_task(*g, "task-b");
      drop_inflight_task(*g, "task-c");
    }
    EXPECT_TRUE(running().empty());
  }
}

// The 8 threads make 160 attempts and exactly 5 may succeed. If the count and the insert were
// separate steps, two threads could both see 4 and leave 6 sessions. The clock field is only read
// while the threads run, so it must not be moved here.
TEST(SessionStore, ConcurrentCreationsKeepThePerClientLimit) {
  Store s(limits(5));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) s->get_or_create(std::nullopt, "peerA", "echo");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(s->counts_by_client()["peerA"], 5u);
}

}  // namespace
}  // namespace zelk::agent::session
