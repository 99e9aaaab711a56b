// The task views as pure functions: the watch command's event lines, ages and task table, the
// task tree's rows, text and JSON, and the stale-tags check of `inspect tags`.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cmds/inspect.h"
#include "cli/cmds/status.h"
#include "cli/cmds/watch.h"
#include "core/datetime.h"

namespace zelk::cli::cmds {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Takes valid RFC 3339 text only, since the parse result is unwrapped without a check. Fixed
// instants let the tests below state exact ages instead of depending on the clock.
DateTime at(const char* text) {
  return parse_rfc3339(text).value();
}

TEST(WatchAge, Boundaries) {
  const DateTime now = at("2026-12-14T12:00:00Z");
  struct Case {
    std::chrono::milliseconds back;
    const char* text;
  };
  // Ages are cut down to a whole unit, never rounded up: 59999ms is still 59s, and 3599s is 59m
  // because 3599 / 60 is 59.98. Hours are the largest unit here, so 90000s reads 25h and not a
  // day. A time in the future (-30s) counts as no age at all.
  const Case cases[] = {{0ms, "0s"},     {999ms, "0s"},  {59s, "59s"},
                        {60s, "1m"},     {3599s, "59m"}, {3600s, "1h"},
                        {90000s, "25h"}, {-30s, "0s"},   {59999ms, "59s"}};
  for (const Case& c : cases)
    EXPECT_EQ(watch::format_age(now, now - c.back), c.text) << c.back.count();
}

TEST(WatchStream, EventLines) {
  struct Case {
    const char* name;
    const char* data;
    const char* line;  // without the time prefix "[12:34:56] " and the line feed
  };
  // Besides the layout of each event, the rows pin what stands in for bad fields. A phase or stage
  // that is missing or not a string shows as "?". An idle time is divided down to seconds (1999
  // gives 1s), and one that is negative, fractional or a string gives 0s. An empty or null reason
  // drops the parentheses. A result that is not JSON, and names without a layout of their own,
  // print the name followed by the data as it came.
  const Case cases[] = {
      {"chunk", R"({"text":"hello\n\n"})", "chunk  hello"},
      {"chunk", R"({})", "chunk  "},
      {"progress", R"({"stage":"dialing","detail":null})", "progr  dialing"},
      {"progress", R"({"stage":5})", "progr  ?"},
      {"heartbeat", R"({"phase":"running","idleForMs":1999})", "beat   phase=running idle=1s"},
      {"heartbeat", R"({"phase":"running","idleForMs":-5})", "beat   phase=running idle=0s"},
      {"heartbeat", R"({"idleForMs":"7000"})", "beat   phase=? idle=0s"},
      {"heartbeat", R"({"phase":"x","idleForMs":2.5})", "beat   phase=x idle=0s"},
      {"phase-change", R"({"from":"queued","to":"running","reason":"go"})",
       "phase  queued → running  (go)"},
      {"phase-change", R"({"from":"queued","to":"running","reason":""})",
       "phase  queued → running"},
      {"phase-change", R"({"to":"running","reason":null})", "phase  ? → running"},
      {"result", R"({"summary":"echoed","latencyMs":12})", "DONE   echoed  (12ms)"},
      {"result", R"({})", "DONE   done  (0ms)"},
      {"result", "not json", "result  not json"},
      {"error", R"({"code":503,"message":"lagged"})", "FAIL   [503] lagged"},
      {"error", R"({"message":"boom"})", "FAIL   [0] boom"},
      {"error", R"({})", "FAIL   [0] error"},
      {"message", R"({"a":1})", "message  {\"a\":1}"},
      {"custom", "a\nb", "custom  a\nb"},
  };
  for (const Case& c : cases) {
    auto line = watch::event_line(c.name, c.data, "12:34:56");
    // The line is optional, so this must stop the test before the dereference below.
    ASSERT_TRUE(line) << c.name << " " << c.data;
    EXPECT_EQ(*line, std::string("[12:34:56] ") + c.line + "\n") << c.name << " " << c.data;
  }
  // Empty data yields no line, whereas a chunk whose data is {} still yields one with empty text.
  EXPECT_EQ(watch::event_line("chunk", "", "12:34:56"), std::nullopt);
}

TEST(WatchStream, DataLinesAreTrimmedAndJoined) {
  EXPECT_EQ(watch::event_data("a\nb"), "a\nb");
  // Each line loses its blanks at both ends before the join, so the tab before b goes as well as
  // the outer spaces.
  EXPECT_EQ(watch::event_data("  a \n\tb  "), "a\nb");
  EXPECT_EQ(watch::event_data("   \nb"), "b");  // an empty first line adds no line feed
  // Only leading empty lines vanish; one in the middle keeps its line feed, so paragraph breaks
  // survive.
  EXPECT_EQ(watch::event_data("a\n\nb"), "a\n\nb");
  EXPECT_EQ(watch::event_data("  "), "");
}

// Splits text into lines without their line feeds; empty text gives no lines. After the loop,
// start is one past the last line feed, which equals the size only if nothing follows it. An
// unterminated tail is therefore reported as a failure and left out of the result.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "every line ends with a line feed";
  return out;
}

TEST(WatchPoll, TableCellsAndDefaults) {
  const DateTime now = at("2026-12-14T12:00:00Z");
  // The first task has every field: its id is cut to 8 characters and its capability to 18, and
  // 11:58:30 to 12:00:00 is 90s, shown as 1m. The second has a plain string where the status
  // object belongs ("?"), no phase ("-"), a creation time 30s ahead ("0s") and an activity time
  // that cannot be parsed ("-"). The third is not an object, yet still takes a row of
  // placeholders.
  const json tasks = json::array({
      {{"id", "abcdefghijkl"},
       {"capability", std::string(30, 'c')},
       {"phase", "streaming"},
       {"status", {{"state", "running"}}},
       {"createdAt", "2026-12-14T11:58:30Z"},
       {"lastActivityAt", "2026-12-14T11:59:55Z"}},
      {{"id", "ééééééééé"},
       {"capability", "ça"},
       {"status", "running"},
       {"createdAt", "2026-12-14T12:00:30Z"},
       {"lastActivityAt", "yesterday"}},
      7,
  });
  auto table = watch::table_text(tasks.dump(), now, stdout);
  ASSERT_TRUE(table) << table.error().message();
  const auto lines = lines_of(*table);
  ASSERT_EQ(lines.size(), 4u) << *table;
  EXPECT_EQ(lines[0],
            "TASK       CAP                  PHASE              STATUS     AGE      IDLE      ");
  EXPECT_EQ(lines[1], "abcdefgh   " + std::string(18, 'c') +
                          "   streaming          running    1m       5s        ");
  // Widths count characters, not bytes: é takes two bytes in UTF-8, yet eight of the nine are kept
  // and the columns stay aligned with the header.
  EXPECT_EQ(lines[2],
            "éééééééé   ça                   -                  ?          0s       -         ");
  EXPECT_EQ(lines[3],
            "?          ?                    -                  ?          -        -         ");
}

TEST(WatchPoll, AtMostFortyRowsAndOnlyArrays) {
  const DateTime now = now_utc();
  json many = json::array();
  for (int i = 0; i < 41; ++i) many.push_back({{"id", "t" + std::to_string(i)}});
  // The 41 lines are the header and 40 rows, so the last of the 41 tasks is dropped. An empty
  // array leaves the header alone.
  EXPECT_EQ(lines_of(watch::table_text(many.dump(), now, stdout).value()).size(), 41u);
  EXPECT_EQ(lines_of(watch::table_text("[]", now, stdout).value()).size(), 1u);
  // A JSON object, such as an error reply, must come back as an error and not pass for an empty
  // task list.
  EXPECT_FALSE(watch::table_text(R"({"error":"boom"})", now, stdout));
  EXPECT_FALSE(watch::table_text("not json", now, stdout));
}

TEST(WatchPoll, PeerTextIsNeutralisedOnATerminalOnly) {
  // Both texts fit their columns (the id has 7 characters, the capability 8), so a missing byte
  // can only come from the cleaning and not from a cut.
  const json tasks = json::array({{{"id", "a\x1b[2Jb"}, {"capability", "x\x1b]0;t\x07y"}}});
  // A pipe or file keeps the bytes; a terminal (here a pseudo-terminal) gets them without
  // control characters.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  auto kept = watch::table_text(tasks.dump(), now_utc(), file).value();
  std::fclose(file);
  EXPECT_NE(kept.find("x\x1b]0;t\x07y"), std::string::npos) << kept;
  // The slave side can be opened only after grantpt and unlockpt. The master stays open until the
  // table is built, because the slave needs it to go on answering as a terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::FILE* tty = std::fopen(::ptsname(master), "w");
  ASSERT_NE(tty, nullptr);
  auto cleaned = watch::table_text(tasks.dump(), now_utc(), tty).value();
  std::fclose(tty);
  ::close(master);
  EXPECT_EQ(cleaned.find('\x1b'), std::string::npos) << cleaned;
  // Only the control byte is removed; the printable rest of the escape sequence stays visible as
  // plain text.
  EXPECT_NE(cleaned.find("a[2Jb"), std::string::npos) << cleaned;
}

// Builds a node whose capability is derived from its id, which lets shape() recover the id from a
// printed row. The fixed latency accounts for the "(7ms)" in the expected rows; peer and error are
// left for the test to set.
status::Node node(std::string id, std::optional<std::string> task,
                  std::optional<std::string> parent, bool ok = true) {
  status::Node n;
  n.id = std::move(id);
  n.capability = "cap-" + n.id;
  n.ok = ok;
  n.latency_ms = 7;
  n.task_id = std::move(task);
  n.parent_task_id = std::move(parent);
  return n;
}

TEST(TaskTree, RowFormat) {
  // One node is changed step by step, so each expectation builds on the fields set before it.
  // Depth adds two spaces per level.
  status::Node n = node("r1", std::string(36, 't'), std::nullopt);
  EXPECT_EQ(status::node_row(n, 0), "✓ [tttttttt] cap-r1  (7ms)\n");
  n.peer_id = std::string(18, 'p');
  n.ok = false;
  EXPECT_EQ(status::node_row(n, 2), "    ✗ [tttttttt] cap-r1 @ pppppppppppppppppp  (7ms)\n");
  // A peer id of 18 characters is printed whole; 19 is the first length that is shortened and
  // marked with an ellipsis. The error text is cut to 80 characters without a mark.
  n.peer_id = std::string(19, 'p');
  n.error = std::string(200, 'e');
  EXPECT_EQ(status::node_row(n, 1), "  ✗ [tttttttt] cap-r1 @ pppppppppppppppp…  (7ms)  err: " +
                                        std::string(80, 'e') + "\n");
  n.task_id.reset();
  n.peer_id.reset();
  n.error.reset();
  EXPECT_EQ(status::node_row(n, 0), "✗ [-] cap-r1  (7ms)\n");
  // A cut inside a character moves back to its start.
  n.task_id = "abcdefgé";
  // The cut is at 8 bytes here: seven letters leave one byte for é, which needs two, so the whole
  // character is dropped.
  EXPECT_EQ(status::node_row(n, 0), "✗ [abcdefg] cap-r1  (7ms)\n");
}

std::string shape(const std::string& text) {
  // Each row reduced to its indentation and its capability.
  std::string out;
  for (const auto& line : lines_of(text)) {
    // Needs "cap-" in every row and a capability without spaces, as node() gives for the ids used
    // here. For example, a row indented by two spaces with cap-b becomes "..b;".
    const auto cap = line.find("cap-");
    const auto end = line.find(' ', cap);
    out +=
        std::string(line.find_first_not_of(' '), '.') + line.substr(cap + 4, end - cap - 4) + ";";
  }
  return out;
}

TEST(TaskTree, TextNesting) {
  struct Case {
    const char* what;
    std::vector<status::Node> nodes;
    const char* shape;
  };
  // Parent links may be broken or circular, and each node must still be printed once. With a and b
  // as each other's parent there is no root, so the first node serves as one and is not repeated
  // below b. In the case without a task id, b has no parent and a has no task; treating the two
  // unset values as equal would wrongly hang b under a.
  const std::vector<Case> cases = {
      {"one root", {node("a", "A", std::nullopt)}, "a;"},
      {"children and a grandchild in list order",
       {node("a", "A", std::nullopt), node("b", "B", "A"), node("c", "C", "B"),
        node("d", "D", "A")},
       "a;..b;....c;..d;"},
      {"a parent nobody carries makes a root",
       {node("a", "A", "X"), node("b", "B", "A")},
       "a;..b;"},
      {"no root: the first node", {node("a", "A", "B"), node("b", "B", "A")}, "a;..b;"},
      {"its own parent", {node("a", "A", "A")}, "a;"},
      {"no task id never has children",
       {node("a", std::nullopt, std::nullopt), node("b", "B", std::nullopt)},
       "a;b;"},
      {"nothing", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(shape(status::tree_text(c.nodes)), c.shape) << c.what;
}

TEST(TaskTree, JsonTakesTheArgumentAndCountsNodes) {
  // The reply's own root and count are deliberately wrong: the output has to show the argument "T"
  // and the real number of nodes, 1. Fields outside the printed set (ts, sessionId) are dropped,
  // and absent optional ones appear as null.
  auto reply = status::read_tree_reply(
      R"({"root":"other","count":99,"nodes":[{"id":"1","capability":"echo","ok":true,)"
      R"("latencyMs":3,"taskId":"T","ts":"x","sessionId":null}]})");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(status::tree_json("T", reply->nodes),
            "{\n"
            "  \"count\": 1,\n"
            "  \"nodes\": [\n"
            "    {\n"
            "      \"capability\": \"echo\",\n"
            "      \"error\": null,\n"
            "      \"id\": \"1\",\n"
            "      \"latencyMs\": 3,\n"
            "      \"ok\": true,\n"
            "      \"parentTaskId\": null,\n"
            "      \"peerId\": null,\n"
            "      \"taskId\": \"T\"\n"
            "    }\n"
            "  ],\n"
            "  \"root\": \"T\"\n"
            "}\n");
  EXPECT_EQ(status::tree_json("T", {}),
            "{\n  \"count\": 0,\n  \"nodes\": [],\n  \"root\": \"T\"\n}\n");
}

TEST(TaskTree, UnreadableReplies) {
  // In turn: no count, a node with nothing but an id, a negative count, a repeated key, and a body
  // that is not an object.
  for (const char* body :
       {R"({"root":"T","nodes":[]})", R"({"root":"T","count":1,"nodes":[{"id":"1"}]})",
        R"({"root":"T","count":-1,"nodes":[]})", R"({"root":"T","count":0,"count":0,"nodes":[]})",
        "[]"}) {
    auto r = status::read_tree_reply(body);
    ASSERT_FALSE(r) << body;
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the detail after it free.
    EXPECT_EQ(r.error().message().rfind("decode tree response", 0), 0u) << body;
  }
}

TEST(InspectTags, StaleOnlyForADifferentRecordedDigest) {
  const std::string sha = std::string(64, 'a');
  struct Case {
    std::string reply;
    bool stale;
  };
  // Stale means that a digest is recorded and differs. The comparison is exact, so the same digits
  // in upper case count as different. A blank, empty or non-string digest, null tags and an
  // unreadable reply give nothing to compare and are not stale.
  const Case cases[] = {
      {R"({"id":"c","tags":{"sourceSha256":")" + sha + R"("}})", false},
      {R"({"id":"c","tags":{"sourceSha256":")" + std::string(64, 'b') + R"("}})", true},
      {R"({"id":"c","tags":{"sourceSha256":")" + std::string(64, 'A') + R"("}})", true},
      {R"({"id":"c","tags":{"sourceSha256":"   "}})", false},
      {R"({"id":"c","tags":{"sourceSha256":""}})", false},
      {R"({"id":"c","tags":{"sourceSha256":5}})", false},
      {R"({"id":"c","tags":null})", false},
      {"not json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(inspect::tags_are_stale(c.reply, sha), c.stale) << c.reply;
}

}  // namespace
}  // namespace zelk::cli::cmds
