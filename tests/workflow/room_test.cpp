/*
 * Takes rooms through their life on disk: snapshots are saved, loaded and appended to, a lock lets
 * one driver at a time run a room, and the driver asks a fake delegator for each turn. Test and
 * driver share state through snapshot files, whose directory comes from an environment variable,
 * so a room is saved before it is driven, except where its absence is the point. The fake
 * delegator records its requests, which shows who was called, in what order and with what prompt.
 * Roster files are checked apart from this, in a directory of their own.
 */
#include "workflow/room.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "core/files.h"
#include "fake_delegator.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "workflow/engine.h"

namespace zelk::workflow::room {
namespace {

using testing::Behaviour;
using testing::FakeDelegator;

// Gives a test its own rooms directory for as long as the object lives. Member order matters: dir
// must be constructed first because the initializer of env reads it, and it is destroyed last.
struct Rooms {
  test::TempDir dir;
  test::ScopedEnv env{"ZELK_ROOMS_DIR", (dir / "rooms").string()};
};

// Builds a room in memory without touching the disk; it must be saved before posts can be appended
// or a driver can run it. The creation post takes sequence number 1 in round 0 and head_seq
// matches it, so the next appended post gets 2.
RoomSnapshot new_room(const std::string& id, std::vector<AgentRef> agents, std::uint32_t rounds,
                      std::optional<std::string> topic = {}) {
  RoomSnapshot s;
  s.id = id;
  s.spec.agents = std::move(agents);
  s.spec.max_rounds = rounds;
  s.spec.topic = topic;
  s.created_at = now_utc();
  s.updated_at = s.created_at;
  s.transcript.head_seq = 1;
  s.transcript.posts.push_back({1, 0, SystemAuthor{},
                                topic ? "room created — topic: " + *topic : "room created",
                                s.created_at});
  return s;
}

// Blocks until the driver is done, which is why the lambda may capture its arguments by reference.
// The result is the final status or the error that kept the driver from running.
std::variant<RoomStatus, engine::WorkflowError> drive(const std::string& id,
                                                      std::shared_ptr<FakeDelegator> d) {
  return testing::run_blocking<std::variant<RoomStatus, engine::WorkflowError>>(
      [&]() { return engine::run_room_driver(id, d); }, 1);
}

TEST(RoomStore, SnapshotFormLoadSaveAndPosts) {
  Rooms rooms;
  auto missing = RoomSnapshot::load("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "room not found: nope");
  // A failed load must not create the rooms directory as a side effect.
  EXPECT_FALSE(std::filesystem::exists(rooms.dir / "rooms"));
  EXPECT_EQ(append_post("nope", UserAuthor{}, "hi").error().message(), "room not found: nope");

  auto s = new_room("r1", {{"critic"}}, 2);
  s.status = RoomStatus::failed("no reply");
  ASSERT_TRUE(RoomSnapshot::save("r1", s));
  auto text = *read_file(snapshot_path("r1"));
  // A failed status is stored as a member named after the state with the reason as its value.
  // Unset optionals, here the driver pid and the topic, are left out of the text.
  EXPECT_NE(text.find("\"failed\": \"no reply\""), std::string::npos);
  EXPECT_EQ(text.find("driver_pid"), std::string::npos);
  EXPECT_EQ(text.find("topic"), std::string::npos);
  EXPECT_NE(text.find("\"max_rounds\": 2"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(debug(s.status), "Failed(\"no reply\")");

  auto seq = append_post("r1", AgentAuthor{"critic"}, "hello");
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, 2u);
  auto back = *RoomSnapshot::load("r1");
  EXPECT_EQ(back.transcript.head_seq, 2u);
  EXPECT_EQ(back.transcript.posts.back().author.name(), "critic");
  // Appending also refreshes updated_at, which may not lie before the time of the newest post.
  EXPECT_GE(*back.updated_at, back.transcript.posts.back().ts);

  // Defaults of a minimal snapshot, and the bare word "failed" refused.
  const std::string minimal =
      R"({"id":"m","spec":{"agents":[{"role":"x"}]},"status":"idle","created_at":"2026-01-05T09:30:00Z"})";
  auto m = codec::from_json<RoomSnapshot>(minimal);
  ASSERT_TRUE(m);
  // Absent max_rounds reads as 8, and an absent transcript starts at head_seq 0, one below a room
  // that has its creation post.
  EXPECT_EQ(m->spec.max_rounds, 8u);
  EXPECT_EQ(m->transcript.head_seq, 0u);
  auto bad = codec::from_json<RoomSnapshot>(
      R"({"id":"m","spec":{"agents":[]},"status":"failed","created_at":"2026-01-05T09:30:00Z"})");
  EXPECT_FALSE(bad);
}

TEST(RoomStore, DriverLockIsExclusiveAndVisibleToFlock) {
  Rooms rooms;
  auto first = lock_driver("r");
  ASSERT_TRUE(first && *first);
  // A lock held elsewhere is no error: the call succeeds with an empty inner value, even within
  // the same process. Callers must therefore test both layers.
  auto second = lock_driver("r");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // An outside process sees the lock held.
  const std::string probe =
      "flock -n " + (rooms.dir / "rooms" / "r" / "driver.lock").string() + " true";
  // With -n, flock gives up at once with a nonzero exit. The zero exit after the release shows
  // that it was the lock, and not a broken command, that made the first probe fail.
  EXPECT_NE(std::system(probe.c_str()), 0);
  (*first)->release();
  EXPECT_EQ(std::system(probe.c_str()), 0);
  auto third = lock_driver("r");
  ASSERT_TRUE(third && *third);
  EXPECT_FALSE(RoomSnapshot::load("r"));  // the lock alone makes no room
}

TEST(RoomStore, SpecChecksAndRosterFiles) {
  test::TempDir dir;
  RoomSpec none;
  // Both rules are broken here, and the missing agents are reported first.
  none.max_rounds = 0;
  EXPECT_EQ(none.validate().error().message(),
            "room spec invalid: room must have at least 1 agent");
  RoomSpec zero;
  zero.agents = {{"a"}};
  zero.max_rounds = 0;
  EXPECT_EQ(zero.validate().error().message(), "room spec invalid: max_rounds must be >= 1");

  struct Case {
    std::string file, text, want;  // want: agent count and rounds, or the error
  };
  // The extension picks the parser without regard to case, and all names without a JSON extension
  // here are read as YAML. That includes ".json", a dotfile whose extension is empty for
  // std::filesystem. YAML takes the plain scalar 42 as a role name, while JSON refuses the number
  // 42.
  const std::vector<Case> cases = {
      {"team.yaml", "agents:\n  - role: pm\n  - role: 42\n    pin: ~\nmax_rounds: 3\n", "2/3"},
      {"team.JSON", R"([[{"role":"a"}],3])", "1/3"},
      {"team.json", R"({"agents":[{"role":42}]})", "!encode: json: "},
      {"team", "", "!encode: yaml: missing field `agents`"},
      {".json", "---\n", "!encode: yaml: missing field `agents`"},
      {"pin.yml", "agents:\n  - role: a\n    pin: {peer_id: p}\n",
       "!encode: yaml: agents[0].pin: missing field `cap_id`"},
      {"dup.yaml", "agents: []\nagents: []\n", "!encode: yaml: duplicate field `agents`"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(dir / c.file, c.text));
    auto r = read_roster_file(dir / c.file);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r) << c.file;
      // Comparing just the start leaves the parser's own wording after the prefix free to vary.
      EXPECT_TRUE(r.error().message().starts_with(c.want.substr(1))) << r.error().message();
    } else {
      ASSERT_TRUE(r) << c.file << ": " << r.error().message();
      // max_rounds is optional in a roster; the dereference holds because both accepted files give
      // 3.
      EXPECT_EQ(std::to_string(r->agents.size()) + "/" + std::to_string(*r->max_rounds), c.want);
    }
  }
  auto missing = read_roster_file(dir / "absent.yaml");
  EXPECT_TRUE(missing.error().message().starts_with("io: "));
}

TEST(RoomDriver, RunsItsRoundsResolvesRolesAndCompletes) {
  Rooms rooms;
  ASSERT_TRUE(RoomSnapshot::save(
      "r", new_room("r", {{"pm", PeerCapPin{"p9", "pinned-cap"}}, {"dev"}, {"qa"}}, 2, "ship it")));
  auto d = std::make_shared<FakeDelegator>();
  auto result = drive("r", d);
  ASSERT_TRUE(std::holds_alternative<RoomStatus>(result));
  EXPECT_EQ(std::get<RoomStatus>(result).kind, RoomStatus::Kind::completed);
  auto s = *RoomSnapshot::load("r");
  // The stored round counts finished rounds, so it ends at 2, while the posts carry zero-based
  // rounds: posts 1 to 3 belong to round 0 and post 4 opens round 1.
  EXPECT_EQ(s.round, 2u);
  EXPECT_EQ(s.status.kind, RoomStatus::Kind::completed);
  EXPECT_FALSE(s.driver_pid);
  EXPECT_FALSE(std::filesystem::exists(driver_pid_path("r")));
  ASSERT_EQ(s.transcript.posts.size(), 8u);  // creation, six turns, completion
  EXPECT_EQ(s.transcript.posts[1].round, 0u);
  EXPECT_EQ(s.transcript.posts[4].round, 1u);
  EXPECT_EQ(s.transcript.posts.back().body, "room completed after 2 round(s)");
  EXPECT_EQ(s.spec.agents[1].resolved_cap_id, "cap-dev");

  ASSERT_EQ(d->requests.size(), 6u);
  const auto& first = d->requests[0];
  EXPECT_EQ(first.session_id, "room:r:agent:0");
  EXPECT_EQ(first.parent_task_id, "room:r");
  EXPECT_EQ(first.pinned, (std::pair<std::string, std::string>{"p9", "pinned-cap"}));
  // The number in brackets is the post's round, not its sequence number, which is 1 for the
  // creation post. The turn itself is shown one higher than the stored round, so round 0 reads as
  // round 1.
  EXPECT_EQ(first.input["prompt"],
            "# Room topic\nship it\n\n# Roster\n- pm\n- dev\n- qa\n\n# Transcript so far\n"
            "[0] system: room created — topic: ship it\n\n# Your turn (round 1 as `pm`)\n"
            "Reply once. Stay in character; do not impersonate the other agents.\n");
  // Unpinned agents avoid the caps of the other roles known so far, then keep their own.
  EXPECT_EQ(d->requests[2].different_from, (std::vector<std::string>{"pinned-cap", "cap-dev"}));
  // Request 4 is the second turn of dev (three turns in round one, then pm), now pinned to the
  // peer and cap that answered its first turn.
  EXPECT_EQ(d->requests[4].pinned, (std::pair<std::string, std::string>{"peer-1", "cap-dev"}));
}

TEST(RoomDriver, FailureKillAndSecondDriver) {
  Rooms rooms;
  ASSERT_TRUE(RoomSnapshot::save("f", new_room("f", {{"a"}, {"b"}, {"c"}}, 2)));
  auto d = std::make_shared<FakeDelegator>();
  // The line break in this error comes back as " | ", which keeps the failure reason and the post
  // on one line.
  d->roles["b"] = Behaviour{std::chrono::milliseconds(0), "line1\nline2"};
  auto failed = drive("f", d);
  EXPECT_EQ(debug(std::get<RoomStatus>(failed)), "Failed(\"agent b: transport: line1 | line2\")");
  auto s = *RoomSnapshot::load("f");
  // The round number stays 0 because the failed round never finished, and c is not asked once b
  // has failed, which leaves two requests.
  EXPECT_EQ(s.round, 0u);
  EXPECT_EQ(s.transcript.posts.back().body, "agent b: transport: line1 | line2");
  EXPECT_EQ(d->requests.size(), 2u);

  // A kill written while a turn is in flight stops the driver before the next call.
  ASSERT_TRUE(RoomSnapshot::save("k", new_room("k", {{"a"}, {"b"}}, 5)));
  auto slow = std::make_shared<FakeDelegator>();
  // The reply takes 300 ms and the kill is written after 100 ms, so it lands while the first turn
  // is still waiting.
  slow->roles["a"] = Behaviour{std::chrono::milliseconds(300)};
  std::thread killer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)update("k", [](RoomSnapshot& s) {
      s.status = {RoomStatus::Kind::killed, {}};
      return true;
    });
  });
  auto killed = drive("k", slow);
  killer.join();
  EXPECT_EQ(std::get<RoomStatus>(killed).kind, RoomStatus::Kind::killed);
  // Ten turns were possible (two agents, five rounds), yet b is never called, and the driver keeps
  // the killed status instead of writing its own over it.
  EXPECT_EQ(slow->requests.size(), 1u);
  EXPECT_EQ(RoomSnapshot::load("k")->status.kind, RoomStatus::Kind::killed);

  // A second driver finds the lock held and changes nothing.
  auto held = lock_driver("k");
  // The room is already killed, but the lock error comes back and not that status. The lock stays
  // held until the test ends.
  auto again = drive("k", slow);
  ASSERT_TRUE(std::holds_alternative<engine::WorkflowError>(again));
  EXPECT_EQ(std::get<engine::WorkflowError>(again).display(),
            "delegate error on node k: driver already running (flock held)");
  // No snapshot exists for this id, so the run stops at the step that records the driver's pid, as
  // the error text shows.
  auto none = drive("ghost", slow);
  EXPECT_EQ(std::get<engine::WorkflowError>(none).display(),
            "delegate error on node ghost: set pid: room not found: ghost");
}

}  // namespace
}  // namespace zelk::workflow::room
