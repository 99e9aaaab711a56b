/*
 * Runs assert_boundary on small capability descriptors and checks its result, which is empty for
 * an allowed call and holds a violation for a refused one. Each check can leave three traces of
 * itself: a log event, a line in the sidecar directory named by an environment variable, and a
 * line in the audit log installed on the current thread. The tests build a context, run the check,
 * then read those outputs back from a temporary directory. Since files gather within a test, the
 * table-driven tests delete the audit directory before each case. The last test counts decisions
 * in a metrics registry and needs none of this.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "agent/consent.h"
#include "agent/dispatch/boundary.h"
#include "agent/dispatch/inband_keys.h"
#include "agent_fixtures.h"
#include "codec/codec.h"
#include "core/files.h"
#include "core/metrics.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::agent::dispatch {
namespace {

// A descriptor with the members the boundary check reads.
struct TestCap {
  protocol::CapabilityDescriptor d;
  // The optional arguments stay unset unless a test names them, so TestCap{"c"} declares neither a
  // workspace mode nor reverse tools and its audited dim is "default".
  TestCap(std::string id, std::optional<std::string> ws = std::nullopt,
          std::optional<std::vector<std::string>> rt = std::nullopt) {
    d.id = std::move(id);
    d.workspace_mode = std::move(ws);
    d.requires_reverse_tools = std::move(rt);
  }
  TestCap() : TestCap("") {}
  // Lets a test pass a TestCap straight to assert_boundary. The reference points into this object,
  // so a temporary TestCap is good until the end of the full call expression and no longer.
  operator const protocol::CapabilityDescriptor&() const { return d; }
};

namespace fs = std::filesystem;
using nlohmann::json;

using fixtures::json_lines;

// A call context with an installed audit log and trace sidecar directory.
class Boundary : public ::testing::Test {
 protected:
  // Declared first because the members below build their paths from it. Members are destroyed in
  // reverse order, so the directory also outlives the log and the environment setting that point
  // into it.
  test::TempDir dir;
  test::ScopedEnv sidecar{"ZELK_TRACE_JSONL_DIR", (dir / "trace").string()};
  std::shared_ptr<consent::AuditLog> audit = std::make_shared<consent::AuditLog>(dir / "audit");
  // Puts the log in the thread's slot for the length of one test. Tests that need another log, or
  // none, nest a second scope inside this one.
  ScopedThreadAuditLog installed{audit};
  test::LogCapture logs;

  // Builds the context of a call from a fixed peer and owner. The input goes through
  // read_inband_keys, so deadlines, idempotency keys, workspace directories and granted tools
  // arrive as members of the call's JSON rather than being set by hand. Each context gets its own
  // idempotency store, so a result stored for one case cannot be found by the next.
  static ExecContext context(json input = json::object(), std::string task_id = "task-1") {
    ExecContext ctx{
        .bridge = BridgeExecInput::make(
            nullptr, CallerContext{"12D3KooWcaller", std::move(task_id), "cap", "zQ3owner"}, {},
            false),
        .idempotency = std::make_shared<IdempotencyStore>()};
    EXPECT_TRUE(read_inband_keys(ctx, input));
    return ctx;
  }
  // The note is JSON text held inside a string member of the audit line, so it has to be parsed a
  // second time. The notes keep the order of the lines.
  std::vector<json> audit_notes() {
    std::vector<json> notes;
    for (const auto& line : json_lines(dir / "audit"))
      notes.push_back(json::parse(line["note"].get<std::string>()));
    return notes;
  }
};

TEST_F(Boundary, AllowedCallIsTracedSidecarredAndAudited) {
  TestCap cap{"echo", "workspace", std::vector<std::string>{"x", "y"}};
  // The tools are granted as y, x but declared as x, y. The call must pass whatever the order of
  // the grant, and the audited dim further down lists x before y.
  auto ctx = context({{"__zelkWorkspaceDir", "/srv/w"}, {"reverseTools", {"y", "x"}}});
  EXPECT_FALSE(assert_boundary(cap, ctx));

  auto trace = logs.traces("dispatch.assert_boundary");
  ASSERT_EQ(trace.size(), 1u);
  // The trace is compared as text, which pins the key order and the compact form as well as the
  // values. The actor is the owner, not the peer, because this caller has an owner.
  EXPECT_EQ(
      trace[0],
      R"({"actor_id":"zQ3owner","cap_id":"echo","peer_id":"12D3KooWcaller","request_id":"task-1","session_id":""})");
  auto side = json_lines(dir / "trace");
  ASSERT_EQ(side.size(), 1u);
  EXPECT_EQ(side[0]["trace_kind"], "dispatch.assert_boundary");
  // The library keeps object members sorted by key and dump() writes no spaces, so the parsed
  // sidecar fields must render to exactly the text of the trace.
  EXPECT_EQ(side[0]["trace_fields"].dump(), trace[0]);
  // The time is written with a numeric UTC offset; a "Z" ending would fail here.
  const std::string at = side[0]["at"];
  EXPECT_TRUE(at.ends_with("+00:00")) << at;

  auto lines = json_lines(dir / "audit");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], json({{"type", "consent_check"}, {"decision", "allow"}}));
  EXPECT_EQ(lines[0]["peer_id"], "12D3KooWcaller");
  EXPECT_EQ(lines[0]["cap_id"], "echo");
  // For an allowed call the dim joins what was checked with commas: the workspace first, then one
  // "reverse:" item for each declared tool. The members that describe a refusal stay in the note
  // as null instead of being left out.
  EXPECT_EQ(
      lines[0]["note"],
      R"({"actor_id":"zQ3owner","cap_id":"echo","decision":"allow","dim":"workspace,reverse:x,reverse:y","grant_id":null,"message":null,"peer_id":"12D3KooWcaller","request_id":"task-1","session_id":"","violation":null})");
}

TEST_F(Boundary, DenialsComeInTheirOrderWithOneAuditEach) {
  // One refusal and what it must leave behind. With store_result set, a live result is put under
  // key "k" before the check runs.
  struct Case {
    const char* name;
    TestCap cap;
    json input;
    bool store_result;
    BoundaryReason reason;
    std::string dim;
    std::string detail;
  };
  // The first case would fail both the deadline and the idempotency check, so its reason shows
  // which is tried first. In the last case tools a and b are declared and b is granted, so the
  // refusal names a. The mode "trusted" is handled as "workspace", and its message says so.
  const std::vector<Case> cases = {
      {"deadline before idempotency",
       {"c"},
       {{"__zelkDeadlineMs", 0}, {"__zelkIdempotencyKey", "k"}},
       true,
       BoundaryReason::deadline,
       "deadline",
       "cap `c` deadline exceeded (time dim)"},
      {"idempotency hit",
       {"c"},
       {{"__zelkIdempotencyKey", "k"}},
       true,
       BoundaryReason::idempotency,
       "idempotency",
       R"(idempotency_hit:{"ok":1})"},
      {"trusted means workspace",
       {"c", "trusted"},
       json::object(),
       false,
       BoundaryReason::workspace,
       "workspace",
       "cap `c` 声明 workspace_mode=workspace 但执行上下文无 workspace（拒绝静默失效）"},
      {"first missing tool",
       {"c", std::nullopt, std::vector<std::string>{"a", "b"}},
       {{"reverseTools", {"b"}}},
       false,
       BoundaryReason::reverse_tool,
       "reverse:a",
       "cap `c` 要求反向工具 `a` 但 caller 未授予（拒绝静默失效；请在调用方授予该反向工具）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the notes of earlier cases would still be there and the count of one would fail
    // from the second case on. The log has to make its directory again on the next write.
    fs::remove_all(dir / "audit");
    auto ctx = context(c.input);
    // Has to follow context(), which creates the store. The expiry an hour ahead keeps the result
    // live during the check.
    if (c.store_result)
      ctx.idempotency->put("k", {R"({"ok":1})", now_utc() + std::chrono::hours(1)});
    auto v = assert_boundary(c.cap, ctx);
    // Stops the test here if the call was allowed, since the lines below read through v.
    ASSERT_TRUE(v);
    EXPECT_EQ(v->reason, c.reason);
    EXPECT_EQ(v->detail, c.detail);
    EXPECT_EQ(v->display(), "boundary violation: " + c.detail);
    auto notes = audit_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["decision"], "deny");
    EXPECT_EQ(notes[0]["dim"], c.dim);
    // The label is turned into a std::string so that it compares with the JSON value as text.
    EXPECT_EQ(notes[0]["violation"], std::string(reason_label(c.reason)));
    EXPECT_EQ(notes[0]["message"], c.detail);
  }
  // The captured logs are not cleared between cases, so this counts over the whole table: one case
  // uses the old word, and it must warn once.
  EXPECT_EQ(logs.with_message(
                    "workspace_mode=trusted is deprecated; use workspace_mode=workspace (alpha.73)")
                .size(),
            1u);
}

// Every audit line is the codec's own rendering of the event it records, whatever the texts
// of the call hold (quotes, backslashes, control and non-ASCII characters, bytes that are not
// UTF-8, an empty cap id), on an allowed call and on a refused one.
TEST_F(Boundary, AuditLinesAreTheCodecRenderingOfTheirEvent) {
  struct Case {
    const char* name;
    std::string cap_id;
    std::string peer;
    std::optional<std::string> owner;
    std::string task_id;
    std::optional<std::string> session_id;
    std::optional<std::string> workspace_mode;
  };
  // The order of this table is part of the test. Neighbouring cases change one text, repeat the
  // same texts, or go from escaped to plain and from refused to allowed, so any rendering wrongly
  // carried over from the preceding call shows up as a wrong line.
  const std::vector<Case> cases = {
      {"plain", "echo", "12D3KooWcaller", "zQ3owner", "task-1", "sess-1", std::nullopt},
      // One text at a time differs from the line before.
      {"next task", "echo", "12D3KooWcaller", "zQ3owner", "task-2", "sess-1", std::nullopt},
      {"other session", "echo", "12D3KooWcaller", "zQ3owner", "task-3", "sess-2", std::nullopt},
      {"no session now", "echo", "12D3KooWcaller", "zQ3owner", "task-4", std::nullopt,
       std::nullopt},
      {"no owner: the actor is the peer", "echo", "12D3KooWcaller", std::nullopt, "task-5",
       std::nullopt, std::nullopt},
      {"an owner with the peer's text", "echo", "12D3KooWcaller", "12D3KooWcaller", "task-6",
       std::nullopt, std::nullopt},
      {"other owner", "echo", "12D3KooWcaller", "zQ3other", "task-7", std::nullopt, std::nullopt},
      {"other peer", "echo", "12D3KooWother", "zQ3other", "task-8", std::nullopt, std::nullopt},
      {"other cap", "echo-2", "12D3KooWother", "zQ3other", "task-9", std::nullopt, std::nullopt},
      {"no owner, no session", "echo", "12D3KooWcaller", std::nullopt, "task-1", std::nullopt,
       std::nullopt},
      {"empty cap id", "", "12D3KooWcaller", "zQ3owner", "task-1", "s", std::nullopt},
      {"quote and backslash", "ec\"ho", "peer\\x", "own\"er", "t\\1", "s\"1", std::nullopt},
      // The same texts twice in a row: a text that needed escapes is not taken as verbatim
      // the second time, and a plain one after them is plain again.
      {"quote and backslash again", "ec\"ho", "peer\\x", "own\"er", "t\\1", "s\"1", std::nullopt},
      {"plain after escapes", "echo", "12D3KooWcaller", "zQ3owner", "task-1", "sess-1",
       std::nullopt},
      {"control characters", "echo", "peer", "owner", "task\n1\t", "s\x01", std::nullopt},
      {"escapes after the first eight bytes", "echo-capability\"x", "12D3KooWcaller\\tail",
       "owner-owner-\x1f", "task-0123456789", "session-01234567\"", std::nullopt},
      {"DEL goes as it is", "echo", "12D3KooWcaller\x7f", "owner", "task-1\x7f", "s", std::nullopt},
      {"non-ASCII", "écho", "12D3KooWcaller", "所有者", "tâche", "会话", std::nullopt},
      {"not UTF-8 in the note only", "echo", "peer", "owner", "task\xff", "s\xc3", std::nullopt},
      {"refused, message not ASCII", "echo", "12D3KooWcaller", "zQ3owner", "task-1", "sess-1",
       "workspace"},
      {"refused, quotes in the texts", "c\"1", "p\"", "o", "t", "s", "workspace"},
      {"refused, plain", "echo", "12D3KooWcaller", "zQ3owner", "task-1", "sess-1", "workspace"},
      {"allowed after a refusal", "echo", "12D3KooWcaller", "zQ3owner", "task-2", "sess-1",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "audit");
    // Built by hand because context() fixes the peer and the owner, and these cases vary both,
    // including a caller with no owner.
    auto bridge = BridgeExecInput::make(
        nullptr, CallerContext{c.peer, c.task_id, c.cap_id, c.owner}, {}, false);
    bridge.set_session_id(c.session_id);
    ExecContext ctx{.bridge = std::move(bridge)};
    // The empty input grants no workspace. A case that sets workspace_mode is therefore refused
    // and the others pass, which the expectation on `refused` relies on.
    ASSERT_TRUE(read_inband_keys(ctx, json::object()));
    const bool refused = assert_boundary(TestCap{c.cap_id, c.workspace_mode}, ctx).has_value();
    EXPECT_EQ(refused, c.workspace_mode.has_value());

    // Reads the raw lines instead of parsed JSON, because the comparison below is byte for byte
    // and parsing would hide differences in spacing, escapes or key order.
    std::vector<std::string> lines;
    for (const auto& f : fs::directory_iterator(dir / "audit"))
      for (auto& line : fixtures::lines_of(f.path())) lines.push_back(std::move(line));
    ASSERT_EQ(lines.size(), 1u);
    // Decoding the line and encoding the result again must give back the same bytes. That ties the
    // written line to the codec without repeating its format here.
    auto event = codec::from_json<consent::AuditEvent>(lines[0]);
    ASSERT_TRUE(event) << event.error().message();
    EXPECT_EQ(codec::to_json(*event), lines[0]);

    const std::string decision = refused ? "deny" : "allow";
    EXPECT_EQ(codec::to_json(event->kind),
              R"({"type":"consent_check","decision":")" + decision + R"("})");
    EXPECT_EQ(event->peer_id, c.peer);
    // The event leaves out an empty cap id, while the note checked further down keeps it as an
    // empty string.
    EXPECT_EQ(event->cap_id,
              c.cap_id.empty() ? std::nullopt : std::optional<std::string>(c.cap_id));
    const json note = json::parse(event->note);
    // Renders a text as the note should hold it: compact, non-ASCII left as it is, and invalid
    // bytes replaced. The replace handler is needed because the library's default is to throw on
    // text that is not UTF-8, as with "task\xff".
    auto replaced = [](const std::string& s) {
      return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
    };
    // A caller without an owner acts under its peer id, so that is the fallback expected here.
    EXPECT_EQ(note["actor_id"].dump(-1, ' ', false, json::error_handler_t::replace),
              replaced(c.owner.value_or(c.peer)));
    EXPECT_EQ(note["peer_id"].dump(), replaced(c.peer));
    EXPECT_EQ(note["cap_id"].dump(), replaced(c.cap_id));
    EXPECT_EQ(note["request_id"].dump(), replaced(c.task_id));
    EXPECT_EQ(note["session_id"].dump(), replaced(c.session_id.value_or("")));
    EXPECT_EQ(note["decision"], decision);
    EXPECT_EQ(note["dim"], refused ? "workspace" : "default");
    EXPECT_EQ(note["grant_id"], nullptr);
    EXPECT_EQ(note["violation"], refused ? json("missing_workspace") : json(nullptr));
    EXPECT_EQ(note["message"].is_string(), refused);
    // The members come in key order, compact.
    EXPECT_EQ(note.dump(-1, ' ', false, json::error_handler_t::replace), event->note);
  }
}

TEST_F(Boundary, DeadlineIsInclusiveAndExpiredResultsAreDropped) {
  auto ctx = context();
  ctx.deadline = now_utc() + std::chrono::hours(1);
  EXPECT_FALSE(assert_boundary(TestCap{"c"}, ctx));
  // The check reads the clock at this moment or later, so the deadline is at best equal to its
  // "now". Equality must already refuse the call, otherwise this would fail whenever both readings
  // fall on the same tick.
  ctx.deadline = now_utc();
  EXPECT_TRUE(assert_boundary(TestCap{"c"}, ctx));

  auto keyed = context({{"__zelkIdempotencyKey", "k"}});
  // The result ran out a second ago, so the call goes through instead of being answered with
  // "old".
  keyed.idempotency->put("k", {"old", now_utc() - std::chrono::seconds(1)});
  EXPECT_FALSE(assert_boundary(TestCap{"c"}, keyed));
  // Asks as of an hour ago, when a result expiring one second before now would still count as
  // live. Finding nothing shows that the check removed the entry and did not merely pass over it.
  EXPECT_FALSE(keyed.idempotency->live_result("k", now_utc() - std::chrono::hours(1)));
}

TEST_F(Boundary, OnlyTheExactWorkspaceWordsAreChecked) {
  EXPECT_FALSE(assert_boundary(TestCap{"c", "Trusted"}, context()));
  EXPECT_FALSE(assert_boundary(TestCap{"c", "WORKSPACE"}, context()));
  auto notes = audit_notes();
  ASSERT_EQ(notes.size(), 2u);
  // A word that differs in case is not an error: the call passes without a workspace, and the dim
  // shows that no workspace check took place.
  EXPECT_EQ(notes[0]["dim"], "default");
}

TEST_F(Boundary, EmptyTaskIdGetsAGeneratedTraceIdButAnEmptyAuditId) {
  EXPECT_FALSE(assert_boundary(TestCap{"c"}, context(json::object(), "")));
  auto trace = json::parse(logs.traces("dispatch.assert_boundary").at(0));
  // The generated id is "boundary-" followed by 36 characters, 45 in total. The sidecar must carry
  // the very same id as the trace, so it has to be generated once per check and shared by both.
  const std::string id = trace["request_id"];
  EXPECT_TRUE(id.starts_with("boundary-")) << id;
  EXPECT_EQ(id.size(), std::string("boundary-").size() + 36);
  EXPECT_EQ(json_lines(dir / "trace").at(0)["trace_fields"]["request_id"], id);
  EXPECT_EQ(audit_notes().at(0)["request_id"], "");
}

TEST_F(Boundary, NoAuditLogStillTracesAndSidecarFailuresChangeNothing) {
  // Hides the fixture's log for this test; the audit directory must then never come into being.
  ScopedThreadAuditLog none{nullptr};
  // A plain file where a directory is needed makes creating "blocker/sub" fail on each attempt.
  ASSERT_TRUE(write_file_atomic(dir / "blocker", "x"));
  test::ScopedEnv bad{"ZELK_TRACE_JSONL_DIR", (dir / "blocker" / "sub").string()};
  EXPECT_FALSE(assert_boundary(TestCap{"c"}, context()));
  // A refusal must stay a refusal when neither the audit nor the sidecar can be written.
  EXPECT_TRUE(assert_boundary(TestCap{"c", "workspace"}, context()));
  EXPECT_FALSE(fs::exists(dir / "audit"));
  EXPECT_EQ(logs.traces("dispatch.assert_boundary").size(), 2u);
  // Two calls give two warnings: the failed attempt is not remembered, and the next call tries
  // again.
  EXPECT_EQ(logs.with_message("trace jsonl sidecar mkdir failed").size(), 2u);
}

TEST_F(Boundary, AnEmptySidecarDirectoryMeansTheWorkingDirectory) {
  // The working directory belongs to the whole process, so it must be put back before the test
  // ends, or later tests would run inside a deleted directory. The check in between uses EXPECT,
  // which goes on after a failure and so still reaches the restoring line.
  const fs::path previous = fs::current_path();
  fs::create_directories(dir / "cwd");
  fs::current_path(dir / "cwd");
  {
    test::ScopedEnv here{"ZELK_TRACE_JSONL_DIR", ""};
    EXPECT_FALSE(assert_boundary(TestCap{"c"}, context()));
  }
  fs::current_path(previous);
  EXPECT_EQ(json_lines(dir / "cwd").size(), 1u);
}

// The note is the compact, key-ordered JSON the library writes, whatever bytes the texts hold:
// escapes, non-ASCII text, and bytes that are not UTF-8 (written as U+FFFD).
TEST_F(Boundary, AuditNotesMatchTheLibraryFormForAnyText) {
  // The third text holds bytes that can never occur in UTF-8 and ends in a three-byte character
  // cut off after two bytes, so both kinds of damage have to be replaced.
  const std::vector<std::string> ids = {"tab\there \"q\" back\\slash \x01\x1f\x7f", "中文 ✓",
                                        "bad \xff\xfe bytes \xe4\xb8", ""};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    fs::remove_all(dir / "audit");
    auto ctx = context(json::object(), id);
    ctx.bridge.set_session_id("s\n" + id);
    EXPECT_TRUE(assert_boundary(TestCap{"c\"q", "workspace"}, ctx));
    // The members are added out of order on purpose of brevity only; the library sorts them by
    // key, so the dump below is in the order the note must have.
    json expected = json::object();
    expected["session_id"] = "s\n" + id;
    expected["actor_id"] = "zQ3owner";
    expected["peer_id"] = "12D3KooWcaller";
    expected["cap_id"] = "c\"q";
    expected["request_id"] = id;
    expected["decision"] = "deny";
    expected["dim"] = "workspace";
    expected["grant_id"] = nullptr;
    expected["violation"] = "missing_workspace";
    expected["message"] =
        "cap `c\"q` 声明 workspace_mode=workspace 但执行上下文无 workspace（拒绝静默失效）";
    auto lines = json_lines(dir / "audit");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["note"].get<std::string>(),
              expected.dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

TEST_F(Boundary, WithoutATraceSinkOnlyTheSidecarIsWritten) {
  // Takes the capture's sink away, so the trace event has nowhere to go. The sink is put back
  // before the expectations, leaving the capture as it was for its own clean-up.
  auto previous = log::set_sink({});
  EXPECT_FALSE(assert_boundary(TestCap{"c"}, context()));
  log::set_sink(previous);
  // The event is lost, not kept for later: putting the sink back does not bring it out.
  EXPECT_TRUE(logs.traces("dispatch.assert_boundary").empty());
  auto side = json_lines(dir / "trace");
  ASSERT_EQ(side.size(), 1u);
  EXPECT_EQ(side[0]["trace_fields"]["request_id"], "task-1");
}

TEST_F(Boundary, TheThreadSlotIsRestored) {
  auto other = std::make_shared<consent::AuditLog>(dir / "other");
  {
    ScopedThreadAuditLog inner{other};
    EXPECT_FALSE(assert_boundary(TestCap{"c"}, context()));
  }
  EXPECT_FALSE(assert_boundary(TestCap{"c"}, context()));
  EXPECT_EQ(json_lines(dir / "other").size(), 1u);
  EXPECT_EQ(json_lines(dir / "audit").size(), 1u);
  // Setting the slot returns the log it held before. Installing the same log again reads the slot
  // without changing it, and shows that the inner scope put back the fixture's log.
  EXPECT_EQ(set_thread_audit_log(audit), audit);
}

// Lines held for the loop's turn reach the file only when the thread writes them, then all of
// them in their order, the same lines as those written at once.
TEST_F(Boundary, HeldLinesAreWrittenTogetherAsTheyWouldBeAtOnce) {
  auto at_once = std::make_shared<consent::AuditLog>(dir / "at_once");
  // Six checks in a fixed order: for each of three ids an allowed call, then a refused one.
  // Running the same sequence into both logs makes their lines comparable one by one.
  auto calls = [] {
    for (const char* id : {"t1", "t2", "t3"}) {
      EXPECT_FALSE(assert_boundary(TestCap{"c"}, context(json::object(), id)));
      EXPECT_TRUE(assert_boundary(TestCap{"w", "workspace"}, context(json::object(), id)));
    }
  };
  {
    ScopedThreadAuditLog held{audit, AuditLineWrite::held_for_turn};
    calls();
  }
  // The lines outlive the scope that produced them, so they must still know which log they belong
  // to when they are written.
  EXPECT_TRUE(audit_lines_held());
  EXPECT_TRUE(json_lines(dir / "audit").empty());
  {
    ScopedThreadAuditLog now{at_once};
    calls();
  }
  EXPECT_EQ(json_lines(dir / "at_once").size(), 6u);
  // Writing at once to another log must not push out the lines that are held.
  EXPECT_TRUE(json_lines(dir / "audit").empty());
  write_held_audit_lines();
  EXPECT_FALSE(audit_lines_held());
  auto held = json_lines(dir / "audit"), direct = json_lines(dir / "at_once");
  ASSERT_EQ(held.size(), 6u);
  for (std::size_t i = 0; i < held.size(); ++i) {
    // The two runs happened at different moments, so the time is the one member allowed to differ.
    held[i].erase("at");
    direct[i].erase("at");
    EXPECT_EQ(held[i], direct[i]) << i;
  }
  // The scope put back the fixture's log, which writes at once.
  EXPECT_FALSE(assert_boundary(TestCap{"c"}, context()));
  EXPECT_EQ(json_lines(dir / "audit").size(), 7u);
}

// A line that cannot be written is warned about once, whether written at once or held.
TEST_F(Boundary, EachLineNotWrittenIsWarnedOnce) {
  std::ofstream(dir / "file") << "x";  // no directory can be made under a file
  auto blocked = std::make_shared<consent::AuditLog>(dir / "file" / "audit");
  for (AuditLineWrite write : {AuditLineWrite::at_once, AuditLineWrite::held_for_turn}) {
    // Clears the warnings of the first mode, so each mode is counted by itself.
    logs.clear();
    {
      ScopedThreadAuditLog scoped{blocked, write};
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(assert_boundary(TestCap{"c"}, context()));
    }
    // Called in both modes. After writes made at once nothing is held, so it must add no warning;
    // held lines fail here, with one warning for each line and not one for the batch.
    write_held_audit_lines();
    auto warnings = logs.with_message("boundary audit append failed");
    ASSERT_EQ(warnings.size(), 3u);
    for (auto& w : warnings) {
      EXPECT_EQ(w.level, log::Level::warn);
      EXPECT_EQ(w.target, "zelk_agent::dispatch");
      EXPECT_FALSE(w.fields["error"].empty());
    }
  }
}

TEST(BoundaryMetrics, DecisionsAreCountedByDecisionAndCrossCut) {
  auto registry = std::make_shared<metrics::Registry>();
  // install() hands back the registry that was in place, and the test restores it before reading.
  // The counters live in the registry object, so they can still be read once it is no longer
  // installed.
  auto previous = metrics::install(registry);
  count_boundary_decision("allow", "consent");
  count_boundary_decision("deny", "missing_workspace");
  count_boundary_decision("allow", "consent");
  metrics::install(previous);
  // Each pair of labels is a counter of its own: the first and third calls share one and give 2,
  // the refusal gives 1.
  EXPECT_EQ(registry->counter_value("zelk_boundary_decisions_total",
                                    {{"decision", "allow"}, {"cross_cut", "consent"}}),
            2u);
  EXPECT_EQ(registry->counter_value("zelk_boundary_decisions_total",
                                    {{"decision", "deny"}, {"cross_cut", "missing_workspace"}}),
            1u);
}

}  // namespace
}  // namespace zelk::agent::dispatch
