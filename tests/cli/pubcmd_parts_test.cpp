// The pure parts of the cap publishing, inspection and bridge commands: target splitting and
// quoting, flag lookup, the doctor's sample input, statistics, the events log, the views of
// `capabilities`, `ps` and `ls`, and the small reply readers.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/cmds/bridge_dispatch.h"
#include "cli/cmds/cap.h"
#include "cli/cmds/capabilities.h"
#include "cli/cmds/cleanup_zombies.h"
#include "cli/cmds/ls.h"
#include "cli/cmds/perm_hook.h"
#include "cli/cmds/ps.h"
#include "cli/cmds/publish_backend.h"
#include "cli/cmds/publish_mcp.h"
#include "cli/cmds/visibility_purge.h"
#include "support/temp_dir.h"

namespace zelk::cli::cmds {
namespace {

using nlohmann::json;
using Words = std::vector<std::string>;

// split_target follows shell-like word rules that differ at the edges. A quoted run joins the text
// touching it, so a'b c'd becomes the one word "ab cd". An empty quoted pair adds no word at all,
// an unclosed quote runs to the end of the input, and the no-break space U+00A0 separates words
// just as a tab does. Blank input yields an empty vector, not one empty word.
TEST(PublishMcpTarget, SplitsAtWhiteSpaceAndKeepsQuotedRunsInOneWord) {
  const std::vector<std::pair<std::string, Words>> cases = {
      {"node server.js stdio", {"node", "server.js", "stdio"}},
      {"prog \"my file.txt\" a b", {"prog", "my file.txt", "a", "b"}},
      {"a'b c'd", {"ab cd"}},
      {"prog ''", {"prog"}},
      {"say 'it\"s'", {"say", "it\"s"}},
      {"open 'never closed", {"open", "never closed"}},
      {"tab\tand\u00a0nbsp", {"tab", "and", "nbsp"}},
      {"   ", {}},
      {"'' \"\"", {}},
  };
  for (const auto& [target, words] : cases)
    EXPECT_EQ(publish_mcp::split_target(target), words) << target;
}

// Letters, digits, slash, dot and hyphen stay bare in shell_quote. Anything outside its plain set
// puts the whole text in single quotes, not just the odd character.
TEST(PublishMcpTarget, RestartHintQuotesOnlyWhatAShellWouldSplit) {
  EXPECT_EQ(publish_mcp::shell_quote(""), "");
  EXPECT_EQ(publish_mcp::shell_quote("/usr/local/bin/mcp-server.v2"),
            "/usr/local/bin/mcp-server.v2");
  EXPECT_EQ(publish_mcp::shell_quote("http://127.0.0.1:9/mcp?x=1"), "'http://127.0.0.1:9/mcp?x=1'");
  EXPECT_EQ(publish_mcp::shell_quote("prog \"a b\" c"), "'prog \"a b\" c'");
  // Nothing can be escaped inside single quotes, so an apostrophe closes the quote, adds \' and
  // opens a new one.
  EXPECT_EQ(publish_mcp::shell_quote("it's"), "'it'\\''s'");
  // Non-ASCII letters are quoted too, although a shell would not split on them.
  EXPECT_EQ(publish_mcp::shell_quote("café"), "'café'");
  EXPECT_EQ(publish_mcp::word(publish_mcp::McpTransport::sse), "sse");
}

// Both spellings, "--id a" and "--id=a", compete by position alone, so swapping them swaps the
// answer.
TEST(BridgeDispatch, FlagValueTakesTheFirstHitInEitherForm) {
  EXPECT_EQ(bridge_dispatch::flag_value({"--id", "a", "--id=b"}, "--id"), "a");
  EXPECT_EQ(bridge_dispatch::flag_value({"--id=b", "--id", "a"}, "--id"), "b");
  // A bare flag in last place has no value to take and counts as absent.
  EXPECT_EQ(bridge_dispatch::flag_value({"--id"}, "--id"), std::nullopt);
  // The equals sign must follow the flag name directly; otherwise --id would match every longer
  // flag that begins with it.
  EXPECT_EQ(bridge_dispatch::flag_value({"--identity=x"}, "--id"), std::nullopt);
  // "--cmd=" is a present but empty value, distinct from nullopt, and the following "y" is not
  // taken in its place.
  EXPECT_EQ(bridge_dispatch::flag_value({"x", "--cmd=", "y"}, "--cmd"), "");
}

// Only the opening, the variable name and the status line are pinned, so the rest of the help can
// be reworded freely.
TEST(BridgeDispatch, HelpSteersTheTokenToTheEnvironment) {
  const std::string help = bridge_dispatch::help_text();
  EXPECT_TRUE(help.starts_with("zelk bridge — wire a known LLM CLI"));
  EXPECT_NE(help.find("ZELK_ADMIN_TOKEN"), std::string::npos);
  EXPECT_NE(help.find("Full status: zelk doctor\n"), std::string::npos);
}

// ---- doctor ---------------------------------------------------------------------------------

TEST(CapDoctor, SampleInputFromExamplesOrASimpleSchema) {
  // (cap object, sample input or "none")
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"taskExamples":["say hi"]})", R"({"prompt":"say hi"})"},
      {R"({"taskExamples":[{"q":1}]})", R"({"q":1})"},
      {R"({"taskExamples":[3],"inputSchema":{"properties":{"x":{"type":"boolean"}}}})",
       R"({"x":false})"},
      {R"({"inputSchema":{"properties":{"b":{"type":"integer"},"a":{}}}})",
       R"({"a":"test","b":0})"},
      {R"({"inputSchema":{"required":[],"properties":{"a":{"type":"string"}}}})", "{}"},
      {R"({"inputSchema":{"required":["l",7,"o","n"],"properties":{"l":{"type":"array"},"o":{"type":"object"}}}})",
       R"({"l":[],"n":"test","o":{}})"},
      {R"({"inputSchema":{"type":"object"}})", "none"},
      {"{}", "none"},
  };
  // String examples are wrapped as a prompt, object examples are used as they are, and the number
  // 3 is passed over in favour of the schema. Without "required" every property is filled; with it
  // only the named ones are, so an empty list gives {} and the stray 7 is skipped. A name lacking
  // a known type, such as "n", gets "test". The dumps compare as text because nlohmann::json sorts
  // object keys, which is why "a" comes before "b".
  for (const auto& [capv, sample] : cases) {
    auto got = cap::sample_input(json::parse(capv));
    EXPECT_EQ(got ? got->dump() : "none", sample) << capv;
  }
}

// The input is dumped as compact JSON and then single-quoted, so its double quotes survive the
// shell and the apostrophe in "it's" turns into '\''.
TEST(CapDoctor, SampleCallKeepsTheInputOneShellWord) {
  EXPECT_EQ(cap::sample_call_line("12D3", "echo", json{{"prompt", "it's"}}),
            "zelk call --peer-id 12D3 --cap echo --input '{\"prompt\":\"it'\\''s\"}'");
}

// ---- statistics -----------------------------------------------------------------------------

json log_row(std::string cap, std::string ts, std::uint64_t latency, bool ok,
             std::optional<std::string> error = std::nullopt, std::string id = "c") {
  json r = {{"capability", cap}, {"ts", ts}, {"latencyMs", latency}, {"ok", ok}, {"id", id}};
  // The key is left out, not set to null, so that rows without an error exercise the readers'
  // fallback text.
  if (error) r["error"] = *error;
  return r;
}

TEST(CapStats, PercentilesComeFromTheWindowAndRoundHalfUp) {
  // The rows are deliberately out of time order and one belongs to "b", so the window has to both
  // filter and sort.
  json log = json::array({log_row("a", "2026-01-01T00:00:04Z", 40, true),
                          log_row("b", "2026-01-01T00:00:09Z", 99, true),
                          log_row("a", "2026-01-01T00:00:01Z", 10, true),
                          log_row("a", "2026-01-01T00:00:03Z", 30, true),
                          log_row("a", "2026-01-01T00:00:02Z", 20, true)});
  auto r = cap::compute_stats(nullptr, cap::call_window(log, "a", 20));
  // The latencies for "a" are 10, 20, 30 and 40. The median falls between 20 and 30, and the upper
  // sample is taken instead of the average 25.
  EXPECT_EQ(r.p50, 30u);
  EXPECT_EQ(r.p95, 40u);
  ASSERT_EQ(r.recent.size(), 4u);
  EXPECT_EQ(r.recent.front().ts, "2026-01-01T00:00:04Z");  // newest first
  // With an entry and no calls, the figures come from the entry: its p99 of 70 fills the p95 slot,
  // and 3 successes out of 4 give a rate of 0.75.
  const json entry = {{"p50LatencyMs", 7}, {"p99LatencyMs", 70}, {"total", 4}, {"success", 3}};
  auto given = cap::compute_stats(&entry, {});
  EXPECT_EQ(given.p50, 7u);
  EXPECT_EQ(given.p95, 70u);
  EXPECT_DOUBLE_EQ(given.success_rate, 0.75);
  EXPECT_EQ(cap::call_window(log, "a", 0).size(), 1u);  // a window of 0 examines one call
}

TEST(CapStats, EmptyCapPrintsZerosAndGroupsErrorsByCountThenText) {
  // With no calls the rate is printed as 0.0% instead of dividing zero by zero, and the
  // percentiles read n/a because there is no sample to pick.
  EXPECT_EQ(cap::format_stats("x", cap::compute_stats(nullptr, {})),
            "Capability stats: x\n  calls=0 success=0 failure=0 successRate=0.0%\n"
            "  latency avg=0ms p50=n/a p95=n/a\n  errors: none in recent log window\n");
  // The last row has no "ok" and still counts as a failure. Together with the t5 row, which has no
  // error text, it makes two "unknown error" entries. All three groups then have a count of 2, so
  // the order beta, unknown error, zeta comes from the text alone.
  json log = json::array({log_row("a", "t1", 1, false, "zeta"),
                          log_row("a", "t2", 1, false, "beta"),
                          log_row("a", "t3", 1, false, "zeta"),
                          log_row("a", "t4", 1, false, "beta"),
                          log_row("a", "t5", 1, false),
                          {{"capability", "a"}}});
  const json entry = {{"avgLatencyMs", 12.4}};
  const std::string text =
      cap::format_stats("a", cap::compute_stats(&entry, cap::call_window(log, "a", 20)));
  EXPECT_NE(text.find("avg=12ms"), std::string::npos);
  EXPECT_NE(text.find("  errors:\n    2x beta\n    2x unknown error\n    2x zeta\n"),
            std::string::npos)
      << text;
  // A row without "ts" or "id" shows "?" for both.
  EXPECT_NE(text.find("    ? ok=false latency=0ms id=?\n"), std::string::npos) << text;
}

// ---- events ---------------------------------------------------------------------------------

TEST(CapEvents, RefreshFindsNewThenVanishedCapsThenUnseenFailures) {
  // Of these rows only "fresh" and the one for "b" should be reported: "seen" is already known,
  // "nocap" names no capability and "fine" succeeded. The row for "b" has no id, so it cannot be
  // matched against the seen set and is reported.
  json log = json::array({{{"ok", false}, {"capability", "a"}, {"id", "seen"}},
                          {{"ok", false}, {"capability", "a"}, {"id", "fresh"}, {"error", "boom"}},
                          {{"ok", false}, {"capability", "b"}},
                          {{"ok", false}, {"id", "nocap"}},
                          {{"ok", true}, {"capability", "a"}, {"id", "fine"}}});
  // The arguments are the earlier ids, the current ids, the failure ids already reported and the
  // call log. "keep" is in both id lists and yields no event, which leaves two new, one vanished
  // and two failures, in that order.
  auto events = cap::diff_events({"gone", "keep"}, {"keep", "new1", "new2"}, {"seen"}, log);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].event + events[0].capability, "cap.newnew1");
  EXPECT_EQ(events[1].event + events[1].capability, "cap.newnew2");
  EXPECT_EQ(events[2].event + events[2].capability, "cap.disappearedgone");
  EXPECT_EQ(events[3].call_id, "fresh");
  EXPECT_EQ(events[3].detail, "boom");
  EXPECT_EQ(events[4].call_id, std::nullopt);
  EXPECT_EQ(events[4].detail, "backend call failed");
  const json line = json::parse(events[3].line());
  // The line must be compact JSON; the check works because no value in this event contains a
  // space.
  EXPECT_EQ(events[3].line().find(' '), std::string::npos);
  // Parsing sorts the keys, so this checks the alphabetically first one: "callId" comes before
  // "capability".
  EXPECT_EQ(line.begin().key(), "callId");
  EXPECT_TRUE(json::parse(events[0].line())["callId"].is_null());
}

TEST(CapEvents, ListingKeepsTheNewestMatchingLinesAndSkipsNoise) {
  test::TempDir tmp;
  const auto path = tmp.path() / "cap-events.jsonl";
  {
    // The inner scope closes the stream, which flushes the file before it is read back.
    std::ofstream f(path);
    // The blank lines and the plain text are dropped by the reader, but 42 is valid JSON and is
    // kept.
    f << "\n  \nnot json\n42\n";
    // The stamps are bare numbers as text, so sorting them as strings would put "9" ahead of "59".
    // The expected order therefore follows the position in the file.
    for (int i = 0; i < 60; ++i)
      f << json{{"capability", "a"},
                {"event", "cap.new"},
                {"ts", std::to_string(i)},
                {"detail", "d"}}
               .dump()
        << "\n";
    f << R"({"capability":"b","event":"cap.new","ts":"x","callId":"c1","detail":"d"})"
      << "\n";
  }
  auto a = cap::read_cap_events(path, std::string("a"), 50);
  ASSERT_TRUE(a) << a.error().message();
  // Sixty lines match "a" and the limit is 50, so the result runs from "59" down to "10".
  ASSERT_EQ(a->size(), 50u);
  EXPECT_EQ((*a)[0]["ts"], "59");
  EXPECT_EQ((*a)[49]["ts"], "10");
  auto all = cap::read_cap_events(path, std::nullopt, 1000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 62u);  // the bare number too
  // The two ends of the list are the bare 42, which shows "?" for each column it lacks, and the
  // line for "b", whose callId adds a hint for looking up the call.
  const std::string text = cap::format_events({all->back(), all->front()});
  EXPECT_NE(text.find("  ?  ?                  cap=? \n"), std::string::npos) << text;
  EXPECT_NE(text.find("    call: zelk log calls c1\n"), std::string::npos) << text;
  // A file that does not exist reads as an empty list, not as an error.
  EXPECT_EQ(cap::read_cap_events(tmp.path() / "missing", std::nullopt, 5)->size(), 0u);
  EXPECT_NE(cap::format_events({}).find("/cap events --refresh"), std::string::npos);
}

// ---- capabilities ---------------------------------------------------------------------------

TEST(CapabilitiesView, LifecycleTextsByState) {
  // An hour ahead leaves room for the clock to tick during the test: the text may say 3600 or 3599
  // seconds, and the prefix check below accepts both.
  const std::int64_t future = static_cast<std::int64_t>(std::time(nullptr)) + 3600;
  EXPECT_EQ(capabilities::lifecycle_line({{"state", "degraded"}}),
            "⚠ degraded (0 recent failure(s); still dispatchable)");
  // A probe time of 1 is long past, hence "imminent". Null and the non-integer 1.5 below count as
  // no known time and read "pending".
  EXPECT_EQ(capabilities::lifecycle_line({{"state", "evicted"}, {"nextProbeAt", 1}}),
            "✗ evicted (dispatch refused; probe imminent)");
  EXPECT_EQ(capabilities::lifecycle_line({{"state", "evicted"}, {"nextProbeAt", nullptr}}),
            "✗ evicted (dispatch refused; probe pending)");
  EXPECT_EQ(capabilities::lifecycle_line({{"state", "evicted"}, {"nextProbeAt", 1.5}}),
            "✗ evicted (dispatch refused; probe pending)");
  auto soon = capabilities::lifecycle_line({{"state", "evicted"}, {"nextProbeAt", future}});
  ASSERT_TRUE(soon);
  EXPECT_TRUE(soon->starts_with("✗ evicted (dispatch refused; next probe in 3")) << *soon;
  // A healthy capability has no lifecycle line at all, so callers must handle nullopt.
  EXPECT_EQ(capabilities::lifecycle_line({{"state", "available"}}), std::nullopt);
}

TEST(CapabilitiesView, ListAndDetailShowStatsTheirOwnWay) {
  // The list mixes in an example that is not a string and an entry that is not an object, to show
  // that both are tolerated.
  const std::vector<json> caps = {
      {{"id", "llm"}, {"type", "workflow"}, {"shortDescription", "s"}},
      {{"id", "tool1"}, {"type", "tool"}, {"taskExamples", {1, "ex"}}, {"inputSchema", {{"a", 1}}}},
      json("not an object")};
  const json stats = {{"llm", {{"total", 0}}},
                      {"tool1",
                       {{"total", 3},
                        {"success", 2},
                        {"failure", 1},
                        {"avgLatencyMs", 7.6},
                        {"lastInvokedAt", "2026-01-01T00:00:00.123Z"},
                        {"lastError", "bad"}}}};
  const std::string list = capabilities::list_text(caps, &stats);
  // The type is padded to five characters but not cut, so "tool" gains a space and "workflow"
  // simply runs wider.
  EXPECT_NE(list.find("  [workflow] llm\n          s\n  [tool ] tool1\n"), std::string::npos)
      << list;
  // The list shortens the time to whole seconds, while the detail view below keeps it as stored.
  // An average of 7.6 is shown as ~8ms in both.
  EXPECT_NE(list.find("          3 call(s) (✓ 2 / ✗ 1)  ~8ms  last: 2026-01-01T00:00:00\n"),
            std::string::npos)
      << list;
  EXPECT_EQ(list.find("0 call(s)"), std::string::npos);
  auto detail = capabilities::detail_text(caps, &stats, "tool1");
  ASSERT_TRUE(detail);
  // The heading counts both examples, but only the string one is printed.
  EXPECT_NE(
      detail->find(
          "stats:        total 3  ✓ 2  ✗ 1  ~8ms  last=2026-01-01T00:00:00.123Z\n"
          "last error:   bad\ntask examples (2):\n  - ex\ninput schema:\n  {\n    \"a\": 1\n  }\n"),
      std::string::npos)
      << *detail;
  // A total of zero is shown here, although the list view leaves the whole line out.
  auto zero = capabilities::detail_text(caps, &stats, "llm");
  EXPECT_NE(zero->find("stats:        total 0"), std::string::npos);
  EXPECT_EQ(capabilities::collect_ids(caps), (Words{"llm", "tool1"}));
  EXPECT_EQ(capabilities::detail_text(caps, &stats, "nope"), std::nullopt);
}

// ---- ps and ls ------------------------------------------------------------------------------

TEST(PsView, AgeTextsAtTheirBoundaries) {
  // One fixed instant serves as both ends of the subtraction, so the ages are exact. From an hour
  // upward the seconds are dropped and hours keep counting past a day: 90061 seconds is 25h1m. A
  // start time in the future is clamped to 0s.
  const DateTime now = now_utc();
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0s"},        {59, "59s"},    {60, "1m0s"},
      {3599, "59m59s"}, {3600, "1h0m"}, {25 * 3600 + 61, "25h1m"},
      {-30, "0s"}};
  for (const auto& [secs, text] : cases)
    EXPECT_EQ(ps::format_age(now, now - std::chrono::seconds(secs)), text) << secs;
}

TEST(PsView, TableCutsLongCapsAndFillsAbsentColumns) {
  // The first task lacks phase, peerId and lastActivityAt, while the second has them all.
  auto rows = ps::read_tasks_reply(R"([
    {"id":"abc","capability":"exactly-twenty-bytes","status":{"state":"running"},
     "createdAt":"2026-01-01T00:00:00Z"},
    {"id":"0123456789","capability":"twenty-one-bytes-long","status":{"state":"failed","error":"x"},
     "createdAt":"2026-01-01T00:00:00Z","peerId":"12D3KooWAAAAAAAAAAAAAAAA","phase":"run",
     "lastActivityAt":"2026-01-01T00:00:00Z"}])");
  ASSERT_TRUE(rows) << rows.error().message();
  // This is 61 seconds after every timestamp in the reply, which gives 1m1s for age and idle
  // alike.
  const DateTime now = *parse_rfc3339("2026-01-01T00:01:01Z");
  const std::string table = ps::table_text(*rows, now);
  EXPECT_TRUE(
      table.starts_with("TASK       CAP                    PHASE              STATUS           "
                        "AGE      IDLE         PEER\n"))
      << table;
  EXPECT_NE(table.find("abc        exactly-twenty-bytes   -                  running          1m1s "
                       "    -            self\n"),
            std::string::npos)
      << table;
  // The 21-character name keeps 19 characters plus the ellipsis, while the 20-character one above
  // fits whole. Padding counts the ellipsis as one column although it takes three bytes in UTF-8;
  // otherwise the later columns would shift. The id is cut to 8 characters and the peer to 16.
  EXPECT_NE(table.find("01234567   twenty-one-bytes-lo…   run                failed           1m1s "
                       "    1m1s         12D3KooWAAAAAAAA\n"),
            std::string::npos)
      << table;
  const json out = json::parse(ps::json_text(*rows));
  // The key has to be present with a null value, since indexing a const json object with a missing
  // key is undefined.
  EXPECT_TRUE(out[0]["peerId"].is_null());
  EXPECT_EQ(out[1]["status"], "failed");
  EXPECT_EQ(ps::table_text({}, now), "(no active tasks)\n");
  // Empty JSON output stays a parseable array, unlike the sentence the table prints.
  EXPECT_EQ(ps::json_text({}), "[]\n");
}

TEST(LsView, ShortIdsAndPeerMarks) {
  EXPECT_EQ(ls::short_id(std::string(24, 'x')), std::string(24, 'x'));
  // Ids longer than 24 characters keep the first 14 and the last 6, so this 30-character one
  // shrinks to 23 with the dots.
  EXPECT_EQ(ls::short_id("12D3KooWABCDEFGHIJKLMNOPQRSTUV"), "12D3KooWABCDEF...QRSTUV");
  // The first daemon has no visibility and carries malformed peers and capabilities; the second
  // lacks both lists.
  std::vector<ls::FoundDaemon> found = {
      {7001,
       {{"peerId", "A"},
        {"_peers", {{"connected", 2}, {"peers", {"A", "B", "C", 5}}}},
        {"_caps", json::array({{{"id", "echo"}}, {{"id", 3}}, "x", {{"id", "ping"}}})}}},
      {7002, {{"peerId", "B"}, {"visibility", "private"}}}};
  const std::string table = ls::table_text(found, 7000, 7010, true);
  EXPECT_NE(table.find(":7001      A"), std::string::npos) << table;
  // Visibility falls back to public, the 2 comes from "connected" and not from the length of the
  // peer list, and capabilities without a string id are left out.
  EXPECT_NE(table.find("public          2  echo,ping\n"), std::string::npos) << table;
  EXPECT_NE(table.find("private         0  -\n"), std::string::npos) << table;
  // Peer A is the daemon itself, marked as one that should not appear. B is another daemon found
  // in the same scan, so it is marked as the user's own, and C is a plain peer. The number 5 is
  // skipped.
  EXPECT_NE(table.find("  - A ← 自己（不应该出现）\n  - B ← 你的另一个 daemon\n  - C\n"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("=== :7002  peerId=B ===\n  (no connected peers"), std::string::npos);
  const json j = json::parse(ls::json_text(found));
  // A daemon without capability data still gets an empty array, so readers need no check for a
  // missing key.
  EXPECT_EQ(j[1]["capabilities"], json::array());
  EXPECT_EQ(j[0]["peers"], json({"A", "B", "C"}));
  EXPECT_EQ(ls::table_text({}, 1, 2, false).rfind("no zelk daemon found on ports 1-2.\n", 0), 0u);
}

// ---- small readers --------------------------------------------------------------------------

TEST(SmallReaders, CleanupReplyVisibilityAndHookDecision) {
  // Unknown fields such as "x" are ignored, but both counts are required and a negative one is
  // rejected, as the case below shows.
  auto ok = cleanup_zombies::parse_cleanup_resp(R"({"killed_count":0,"age_min":30,"x":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->age_min, 30u);
  auto missing = cleanup_zombies::parse_cleanup_resp(R"({"killed_count":1})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("parse response: missing field `age_min`"))
      << missing.error().message();
  EXPECT_FALSE(cleanup_zombies::parse_cleanup_resp(R"({"killed_count":-1,"age_min":1})"));

  // Any parseable JSON without a visibility passes, even an array, while a body that is not JSON
  // fails.
  EXPECT_TRUE(visibility_purge::check_info_body(R"({"error":"x"})"));
  EXPECT_TRUE(visibility_purge::check_info_body("[1]"));
  auto cap_p = visibility_purge::check_info_body(R"({"peerId":"P","visibility":"Public"})");
  ASSERT_FALSE(cap_p);
  // The message repeats the visibility with the daemon's own capital letter.
  EXPECT_TRUE(cap_p.error().message().ends_with("(peer=P, visibility=Public)"));
  EXPECT_FALSE(visibility_purge::check_info_body("<html>"));

  EXPECT_EQ(perm_hook::decision_for_status(200), "allow");
  EXPECT_EQ(perm_hook::decision_for_status(403), "deny");
  // Only 200 allows and only 403 denies; other statuses, including the successful 201, leave the
  // decision to the user.
  for (int s : {201, 400, 401, 500}) EXPECT_EQ(perm_hook::decision_for_status(s), "ask");
  // The whole line is compared, including the closing newline and the slashes, which stay
  // unescaped.
  EXPECT_EQ(perm_hook::decision_line("ask", "zelk daemon @ http://x//"),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":"
            "\"ask\",\"permissionDecisionReason\":\"zelk daemon @ http://x//\"}}\n");
}

// Either form is reduced to a base without a trailing slash or /register, then the scheme is
// mapped: http pairs with ws and https with wss. An explicit port is kept, even 443.
TEST(PublishBackendUrls, EitherFormOfTheDaemonAddressGivesBoth) {
  auto a = publish_backend::daemon_urls("http://127.0.0.1:9000/");
  EXPECT_EQ(a.http_base, "http://127.0.0.1:9000");
  EXPECT_EQ(a.socket, "ws://127.0.0.1:9000/register");
  auto b = publish_backend::daemon_urls("wss://node.example:443/register");
  EXPECT_EQ(b.http_base, "https://node.example:443");
  EXPECT_EQ(b.socket, "wss://node.example:443/register");
}

}  // namespace
}  // namespace zelk::cli::cmds
