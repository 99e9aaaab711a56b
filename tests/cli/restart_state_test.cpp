// The restart outcome and strategy of a self-update as the status body and the state file
// hold them, and the release guard's narrower view of the same outcome.
#include <gtest/gtest.h>

#include "cli/auto_update/auto_update.h"
#include "cli/cmds/ship.h"
#include "codec/codec.h"

namespace zelk::cli {
namespace {

using auto_update::RestartStrategy;
using auto_update::RestartVerifyOutcome;

// The status body's restart members, as the admin API writes them.
struct RestartMembers {
  // Signed, so a time below zero is written as it stands: the -5 used further down comes out as
  // -5.
  std::optional<std::int64_t> last_restart_at_ms;
  std::optional<RestartStrategy> last_restart_strategy;
  // Plain text rather than an enum, so this struct sets no limit on which states can appear.
  std::optional<std::string> restart_dispatch_state;
  std::optional<RestartVerifyOutcome> last_restart_verify;
};
ZELK_CODEC(RestartMembers);
using codec::field;
// The order of this list is the order of the keys in the output. The tests compare whole strings,
// so moving a field here breaks them. With `write_null`, an empty optional still gets its key,
// with null as the value.
ZELK_DEFINE_STRUCT(
    RestartMembers, "RestartMembers",
    field("last_restart_at_ms", &RestartMembers::last_restart_at_ms).write_null(),
    field("last_restart_strategy", &RestartMembers::last_restart_strategy).write_null(),
    field("restart_dispatch_state", &RestartMembers::restart_dispatch_state).write_null(),
    field("last_restart_verify", &RestartMembers::last_restart_verify).write_null());

// Compares complete JSON texts, which fixes key order, spacing and the nulls together. It goes
// from one set member, to an empty holder, to a holder with all four members set.
TEST(RestartVerifyOutcome, EveryMemberWrittenAbsentOnesAsNull) {
  // Only `ok` is set; the other seven members stay empty and must each appear as null, not drop
  // out.
  RestartVerifyOutcome only_ok;
  only_ok.ok = true;
  EXPECT_EQ(codec::to_json(only_ok),
            R"({"supervisor_pid":null,"listen_pid":null,"listen_pid_command":null,)"
            R"("supervisor_program":null,"agent_version_observed":null,"peer_id_observed":null,)"
            R"("ok":true,"reason":null})");
  EXPECT_EQ(codec::to_json(RestartMembers{}),
            R"({"last_restart_at_ms":null,"last_restart_strategy":null,)"
            R"("restart_dispatch_state":null,"last_restart_verify":null})");

  // Filled in declaration order: time, strategy, dispatch state, outcome. The last one is a
  // default outcome but a present one, so the output has an object there instead of null, with
  // `ok` false.
  RestartMembers full{-5, RestartStrategy{auto_update::SystemctlRestart{"zelk.service", "user"}},
                      "verified", RestartVerifyOutcome{}};
  // 4294967295 is 2^32 - 1, the largest u32. Passing through a signed 32-bit type would turn it
  // into -1.
  full.last_restart_verify->supervisor_pid = 4294967295u;
  full.last_restart_verify->listen_pid_command = "zelk serve";
  EXPECT_EQ(codec::to_json(full),
            R"({"last_restart_at_ms":-5,"last_restart_strategy":{"kind":"systemctl_restart",)"
            R"("unit":"zelk.service","scope":"user"},"restart_dispatch_state":"verified",)"
            R"("last_restart_verify":{"supervisor_pid":4294967295,"listen_pid":null,)"
            R"("listen_pid_command":"zelk serve","supervisor_program":null,)"
            R"("agent_version_observed":null,"peer_id_observed":null,"ok":false,"reason":null}})");
  // Goes through the pretty writer, so the reader must also cope with its layout. Only the nested
  // outcome is compared with the one that was written.
  EXPECT_EQ(
      *codec::from_json<RestartMembers>(codec::to_json_pretty(full)).value().last_restart_verify,
      *full.last_restart_verify);
}

// Covers what the reader forgives (unknown keys, absent optionals, a null outcome) and then what
// it refuses, with the exact message and column.
TEST(RestartVerifyOutcome, ReadingFromTheStateFile) {
  // `future` is not a member of the outcome. It must be skipped, array value included, so that a
  // state file with extra keys stays readable.
  auto only_ok = codec::from_json<RestartVerifyOutcome>(R"({"ok":true,"future":[1]})");
  ASSERT_TRUE(only_ok);
  EXPECT_TRUE(only_ok->ok);
  EXPECT_FALSE(only_ok->listen_pid);
  // Two layers: the outer result says whether parsing worked, the inner optional whether there is
  // an outcome. For null the parse succeeds and the optional is empty.
  auto absent = codec::from_json<std::optional<RestartVerifyOutcome>>("null");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  struct Case {
    const char* json;
    const char* error;
  };
  // The column is where reading stopped. `{"reason":"x"}` has 14 characters and the absent `ok` is
  // noticed at the closing brace, hence column 14; for `-1` it is the last digit, column 26.
  // 4294967296 is one above the u32 limit and must be refused, not wrapped to 0.
  for (Case c : {
           Case{R"({"reason":"x"})", "missing field `ok` at line 1 column 14"},
           Case{R"({"ok":true,"listen_pid":-1})",
                "invalid value: integer `-1`, expected u32 at line 1 column 26"},
           Case{R"({"ok":true,"listen_pid":4294967296})",
                "invalid value: integer `4294967296`, expected u32 at line 1 column 34"},
           Case{R"([null,null,null,null,null,null,true])",
                "invalid length 7, expected struct RestartVerifyOutcome with 8 elements at line 1 "
                "column 36"},
           Case{"5",
                "invalid type: integer `5`, expected struct RestartVerifyOutcome at line 1 column "
                "1"},
       }) {
    // Read as an optional, yet the messages name the struct itself: the optional only handles null
    // and passes the inner error on unchanged.
    auto r = codec::from_json<std::optional<RestartVerifyOutcome>>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
  // An array is accepted as well, its elements taken in member order with `ok` seventh. All eight
  // must be there: the object form may leave out `reason`, but here it needs its null.
  EXPECT_TRUE(
      codec::from_json<RestartVerifyOutcome>(R"([null,null,null,null,null,null,true,null])"));
}

TEST(RestartStrategy, KindFirstThenTheVariantsMembers) {
  struct Case {
    RestartStrategy strategy;
    const char* json;
  };
  // Variants without members write `kind` alone, while an empty string member such as `exe_path`
  // is still written as "".
  const Case cases[] = {
      {auto_update::LaunchctlKickstart{"gui/501/zelk"},
       R"({"kind":"launchctl_kickstart","domain":"gui/501/zelk"})"},
      {auto_update::SystemctlRestart{"u", "system"},
       R"({"kind":"systemctl_restart","unit":"u","scope":"system"})"},
      {auto_update::SpawnDetachFallback{}, R"({"kind":"spawn_detach_fallback"})"},
      {auto_update::ManualOnly{}, R"({"kind":"manual_only"})"},
      {auto_update::NoOp{}, R"({"kind":"no_op"})"},
      {auto_update::WinswRestart{"zelk", ""},
       R"({"kind":"winsw_restart","service_name":"zelk","exe_path":""})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codec::to_json(c.strategy), c.json);
    // The same text is read back, so `kind` has to select the variant that wrote it, with equal
    // members.
    auto back = codec::from_json<RestartStrategy>(c.json);
    ASSERT_TRUE(back) << c.json;
    EXPECT_EQ(*back, c.strategy);
  }
}

// First the parsing of the release guard's view, then `decide_gate`, varying one condition at a
// time from a status and evidence that pass.
TEST(ShipView, OkIsRequiredAndTheGateWantsTheExactVersionAndEvidence) {
  // The outcome object is present but lacks `ok`, which fails the whole status instead of counting
  // as false. Only part of the message is checked, so its position text is left open.
  auto view = codec::from_json<cmds::ship::ShipRestartStatus>(
      R"({"restart_dispatch_state":"verified","last_restart_verify":{"reason":"no ok"},)"
      R"("last_check_at_ms":1})");
  ASSERT_FALSE(view);
  EXPECT_NE(view.error().message().find("missing field `ok`"), std::string::npos);

  // A null outcome and a missing dispatch state do parse. The gate then reports them as "idle" and
  // ok=false and refuses.
  auto empty = codec::from_json<cmds::ship::ShipRestartStatus>(R"({"last_restart_verify":null})");
  ASSERT_TRUE(empty);
  auto refused = cmds::ship::decide_gate(*empty, "0.1.0", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("restart_dispatch_state=\"idle\", "
                                           "last_restart_verify.ok=false."),
            std::string::npos);

  // `ok` is true in each status built here, so a refusal below comes from the state, the version
  // or the evidence.
  auto status = [](const char* state, std::optional<std::string> observed) {
    cmds::ship::ShipRestartStatus s;
    s.restart_dispatch_state = state;
    s.last_restart_verify = cmds::ship::ShipRestartVerifyOk{std::move(observed), true};
    return s;
  };
  // This evidence sits right on the limit: a window ending at 600'000 passes, and the same
  // evidence ending at 599'999 is refused at the end of this test.
  cmds::ship::DogfoodEvidence full{0, 600'000, 600, true, true, true, true, true};
  EXPECT_TRUE(
      cmds::ship::decide_gate(status("verified", "0.1.0-alpha.84"), "0.1.0-alpha.84", full));
  // Containing the version is not enough; the match is exact.
  auto stale = cmds::ship::decide_gate(status("verified", "zelk 0.1.0-alpha.84 (linux)"),
                                       "0.1.0-alpha.84", full);
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().message().find(
                "verified evidence is stale (agent_version_observed=Some(\"zelk 0.1.0-alpha.84 "
                "(linux)\"), target=0.1.0-alpha.84).\nLikely"),
            std::string::npos)
      << stale.error().message();
  // The state is compared with case: "Verified" does not count as "verified".
  EXPECT_FALSE(
      cmds::ship::decide_gate(status("Verified", "0.1.0-alpha.84"), "0.1.0-alpha.84", full));
  // No evidence at all: closed.
  auto none = cmds::ship::decide_gate(status("verified", "0.1.0"), "0.1.0", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("dogfood evidence incomplete (missing: "
                                        "[\"e1_agent_version_match\", "),
            std::string::npos);
  auto short_window = full;
  // One millisecond short, with all the flags still true. The gate refuses although its list of
  // missing items is empty, so an empty list alone does not mean the evidence is enough.
  short_window.window_ended_ms = 599'999;
  auto too_short = cmds::ship::decide_gate(status("verified", "0.1.0"), "0.1.0", short_window);
  ASSERT_FALSE(too_short);
  EXPECT_NE(too_short.error().message().find("(missing: [])"), std::string::npos);
}

}  // namespace
}  // namespace zelk::cli
