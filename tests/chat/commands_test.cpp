// The chat's command groups in process: the lines of the task and approval commands, the
// activity and tool lanes, attachment labels, the in-chat tool publisher, the audit
// aggregation, and a command's output through the capture (an editor gets the terminal).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "cli/cmds/audit.h"
#include "cli/cmds/chat/dispatch.h"
#include "cli/cmds/chat/forwarded.h"
#include "cli/cmds/chat/patches.h"
#include "cli/cmds/chat/stdout_capture.h"
#include "cli/cmds/chat/tasks.h"
#include "cli/daemon_support.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace zelk;
using namespace zelk::cli::cmds::chat;
using nlohmann::json;

namespace {

using zelk::test::write_file;

// Drives an awaitable to its end from plain test code. The context belongs to this one call, so
// run() returns when nothing is left to do on it, and by then the future holds the result.
template <class T>
T run_coroutine(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  // An exception thrown inside the coroutine travels through the future and is rethrown here, in
  // the calling test.
  return f.get();
}

// Flattens a parsed task command into one short string, so a table can compare the chosen
// alternative and its id in a single step. An empty optional, the parser's answer to a line it
// cannot use, becomes "usage".
std::string task_shape(const std::optional<zelk::cmds::TaskCommand>& c) {
  using namespace zelk::cmds;
  if (!c) return "usage";
  // The branches are picked at compile time from the type of the visited alternative. An
  // alternative added to the variant needs its own branch, because no common return follows the
  // chain.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TaskList>) return "list";
        if constexpr (std::is_same_v<T, TaskGet>) return "get " + v.id;
        if constexpr (std::is_same_v<T, TaskLogs>) return "logs " + v.id;
        if constexpr (std::is_same_v<T, TaskWatch>) return "watch " + v.id;
        if constexpr (std::is_same_v<T, TaskCancel>) return "cancel " + v.id;
        // A set timeout adds " limited", so the expected "wait t4" also proves that the chat line
        // leaves the timeout empty.
        if constexpr (std::is_same_v<T, TaskWait>)
          return "wait " + v.id + (v.timeout ? " limited" : "");
      },
      *c);
}

// The same flattening for approval commands. The api is part of most shapes, which lets the table
// check that the address given to the parser ends up in the command.
std::string approvals_shape(const std::optional<zelk::cmds::ApprovalsCommand>& c) {
  using namespace zelk::cmds;
  if (!c) return "usage";
  if (auto* v = std::get_if<ApprovalsList>(&*c)) return "list " + v->api;
  if (auto* v = std::get_if<ApprovalsApprove>(&*c)) return "approve " + v->id + " " + v->api;
  if (auto* v = std::get_if<ApprovalsDeny>(&*c)) return "deny " + v->id + " " + v->api;
  if (auto* v = std::get_if<ApprovalsPolicy>(&*c)) return "policy " + v->api;
  // The history shape shows the limit and adds a suffix when the session or the JSON flag is set.
  // The expected "history 20" therefore also says that neither is set by a bare line.
  if (auto* v = std::get_if<ApprovalsHistory>(&*c))
    return "history " + std::to_string(v->limit) + (v->session ? " session" : "") +
           (v->json ? " json" : "");
  // Reached by an alternative without a shape above. No table row expects "other", so such a
  // result fails the comparison.
  return "other";
}

// The chat hands the dispatcher trimmed lines.
std::string trimmed_line(const std::string& line) {
  // Only spaces are stripped, not tabs. For "/rm  " the first kept position is 0 and the last is
  // 2, which gives substr(0, 3), that is "/rm".
  const auto b = line.find_first_not_of(' ');
  // A line of nothing but spaces has to leave here, since npos cannot serve as the start of
  // substr.
  if (b == std::string::npos) return "";
  return line.substr(b, line.find_last_not_of(' ') - b + 1);
}

}  // namespace

// Checks the parsing alone, without running a command. Surplus words after a complete command are
// ignored ("/task get t1 more" still gets t1), while a missing id or an unknown verb yields the
// usage answer.
TEST(ChatTaskCommands, LinesBecomeTaskAndApprovalsSubcommands) {
  struct Case {
    const char* line;
    const char* want;
  } tasks[] = {
      {"/task", "usage"},           {"/task ls", "list"},
      {"/task list extra", "list"}, {"/task get t1 more", "get t1"},
      {"/task logs t2", "logs t2"}, {"/task watch t3", "watch t3"},
      {"/task wait t4", "wait t4"}, {"/task cancel t5", "cancel t5"},
      {"/task get", "usage"},       {"/task cancel", "usage"},
      {"/task rm t1", "usage"},
  };
  for (const auto& c : tasks)
    EXPECT_EQ(task_shape(dispatch::task_line_command(c.line)), c.want) << c.line;

  // Nothing has to listen at this address: the test only looks for it in the parsed commands.
  const std::string api = "http://127.0.0.1:9";
  // A second id is ignored like other surplus words, so "approve a1 b2" approves a1 alone. Without
  // a subcommand the line means the list, unlike "/task", where that is the usage answer.
  Case approvals[] = {
      {"/approvals", "list http://127.0.0.1:9"},
      {"/approvals ls", "list http://127.0.0.1:9"},
      {"/approvals approve a1 b2", "approve a1 http://127.0.0.1:9"},
      {"/approvals deny d1", "deny d1 http://127.0.0.1:9"},
      {"/approvals policy", "policy http://127.0.0.1:9"},
      {"/approvals history", "history 20"},
      {"/approvals approve", "usage"},
      {"/approvals deny", "usage"},
      {"/approvals watch", "usage"},
  };
  for (const auto& c : approvals)
    EXPECT_EQ(approvals_shape(dispatch::approvals_line_command(c.line, api)), c.want) << c.line;
}

TEST(ChatTaskCommands, ActivityKeepsTheLastThirtyEventsAndToolsAreATable) {
  // With 45 events and a window of 30, numbers 1 to 15 must go and 16 must be the first line.
  json events = json::array();
  for (int i = 1; i <= 45; ++i)
    events.push_back(
        {{"seq", i}, {"kind", {{"type", "task-progress"}, {"stage", "s" + std::to_string(i)}}}});
  const std::string lines = dispatch::activity_lines({{"events", events}});
  EXPECT_EQ(lines.find("s15\n"), std::string::npos) << lines;
  // rfind with position 0 tests for a prefix, so nothing may come before event 16. The sequence
  // number is padded to four places, hence two spaces before 16.
  EXPECT_EQ(lines.rfind("\x1b[2m#  16\x1b[0m progress: s16\n", 0), 0u) << lines;
  EXPECT_TRUE(lines.ends_with("\x1b[2m#  45\x1b[0m progress: s45\n")) << lines;

  // Labels, and the text cut after 80 characters (not bytes).
  std::string long_text;
  // This letter takes two bytes in UTF-8. The text is 400 bytes long and its first 80 characters
  // are 160 bytes, so a cut made by bytes would show 40 letters and fail the comparison.
  for (int i = 0; i < 200; ++i) long_text += "é";
  std::string first80;
  for (int i = 0; i < 80; ++i) first80 += "é";
  // Events with missing or mistyped fields still get a line each. A negative, textual or absent
  // seq prints as 0, a missing text or stage leaves the bare label, and an absent or numeric type
  // becomes "unknown". The last event shows that a number may outgrow its four places, and that
  // the escape byte of a type is dropped while the printable "[2J" behind it stays.
  const json kinds = {
      {{"seq", 1}, {"kind", {{"type", "assistant-text-delta"}, {"text", long_text}}}},
      {{"seq", -3}, {"kind", {{"type", "assistant-text-delta"}}}},
      {{"seq", "7"}, {"kind", {{"type", "task-progress"}, {"stage", 4}}}},
      {{"kind", {{"type", "tool-call"}}}},
      {{"seq", 2}, {"kind", {{"type", 9}}}},
      {{"seq", 3}},
      {{"seq", 12345}, {"kind", {{"type", "x\x1b[2Jy"}}}},
  };
  EXPECT_EQ(dispatch::activity_lines({{"events", kinds}}),
            "\x1b[2m#   1\x1b[0m assistant: " + first80 + "\n" +
                "\x1b[2m#   0\x1b[0m assistant delta\n"
                "\x1b[2m#   0\x1b[0m progress\n"
                "\x1b[2m#   0\x1b[0m tool-call\n"
                "\x1b[2m#   2\x1b[0m unknown\n"
                "\x1b[2m#   3\x1b[0m unknown\n"
                "\x1b[2m#12345\x1b[0m x[2Jy\n");
  // No key, an empty array and a value that is not an array all have to end in the same
  // placeholder line.
  for (const json& empty : {json::object(), json{{"events", json::array()}}, json{{"events", 1}}})
    EXPECT_EQ(dispatch::activity_lines(empty), "\x1b[2m(no activity events)\x1b[0m\n");

  // Names are padded to 24 columns and statuses to 14. A field that is absent or not a string
  // prints as "?", so the second tool, whose name is 3, still keeps its row.
  EXPECT_EQ(dispatch::tool_lines(
                {{"tools",
                  {{{"name", "Bash"}, {"status", "done"}, {"toolUseId", "u1"}}, {{"name", 3}}}}}),
            "TOOL                    STATUS        ID\n"
            "Bash                    done          u1\n"
            "?                       ?             ?\n");
  EXPECT_EQ(dispatch::tool_lines(json::object()), "\x1b[2m(no tool activity)\x1b[0m\n");
}

TEST(ChatAttachments, SizeLabelsOfEveryKind) {
  // The 4000 characters count as base64, four for every three bytes: 3000 bytes, which is 2 KB
  // after rounding down.
  protocol::InlineAttachment in{"a.bin", "application/octet-stream", std::string(4000, 'A')};
  auto s = dispatch::attachment_summary(in);
  EXPECT_EQ(s.name, "a.bin");
  EXPECT_EQ(s.size, "inline 2 KB");
  // The five bytes beyond 3 MB must not show in the label.
  protocol::ReferenceAttachment ref{"big.iso", "application/x-iso9660-image", "f1",
                                    3 * 1048576 + 5};
  EXPECT_EQ(dispatch::attachment_summary(ref).size, "reference 3 MB");
  // The size of a reference is optional, and a missing one is shown as 0 MB instead of changing
  // the form of the label.
  ref.size.reset();
  EXPECT_EQ(dispatch::attachment_summary(ref).size, "reference 0 MB");
  protocol::StreamAttachment st{"live", "s1", "video/mp4"};
  s = dispatch::attachment_summary(st);
  EXPECT_EQ(s.size, "stream");
  EXPECT_EQ(s.mime_type, "video/mp4");
}

// Covers how the tokens after "/publish tool" select a form. An --id placed before --http still
// ends in "id required", and an unknown option such as --junk is skipped. In the script form the
// loose words build the command and the last --id wins, so "--id a wc -l --id b" gives command "wc
// -l" with id b. Everything after --mcp belongs to the command, "-y" included.
TEST(ChatToolPublisher, TokensChooseTheFormOrNameWhatIsMissing) {
  using K = dispatch::ToolPublish::Kind;
  struct Case {
    std::vector<std::string> tokens;
    std::string want;  // "kind|command|id|url|description|short" or "error: ..."
  } cases[] = {
      {{}, "usage||||"},
      {{"--id", "x"}, "usage||||"},
      {{"--id", "x", "--http", "http://h", "--desc", "d"},
       "error: /publish tool --http <url> --id <name> [--description ...] (id required)"},
      {{"--http", "http://h", "--id", "web", "--short", "s", "--junk", "--description", "long"},
       "http||web|http://h|long|s"},
      {{"--http", "http://h", "--id", "web"}, "http||web|http://h|HTTP backend cap|"},
      {{"--http", "http://h", "--id"},
       "error: /publish tool --http <url> --id <name> [--description ...] (id required)"},
      {{"--http"}, "error: /publish tool --http requires a URL"},
      {{"--mcp"}, "error: /publish tool --mcp requires a command"},
      {{"--mcp", "npx", "-y", "srv"}, "mcp|npx -y srv|||"},
      {{"echo", "hi"}, "error: /publish tool \"<cmd>\" --id <name> (id required)"},
      {{"--id", "a", "wc", "-l", "--id", "b"}, "script|wc -l|b||"},
  };
  for (const auto& c : cases) {
    auto got = dispatch::parse_tool_publish(c.tokens);
    std::string shape;
    // A failed parse carries its message in the error, so wrong input is compared by the exact
    // text the user would read.
    if (!got) {
      shape = "error: " + got.error().message();
    } else {
      // Indexed by the numeric value of the kind, so these names must stay in the order of the
      // enumerators.
      const char* kinds[] = {"usage", "script", "http", "mcp"};
      shape = std::string(kinds[static_cast<int>(got->kind)]) + "|" + got->command + "|" + got->id +
              "|" + got->url + "|" + got->description;
      // The short text joins the shape for the http form alone, which is why those rows have a
      // sixth field. It is empty when --short was not given, even though the description then
      // falls back to "HTTP backend cap".
      if (got->kind == K::http) shape += "|" + got->short_text.value_or("");
    }
    EXPECT_EQ(shape, c.want);
  }
}

TEST(ChatAuditAggregation, SelectsMergesKeepsTheLastAndSortsByTime) {
  using cli::cmds::audit::AuditFilter;
  // For the filter t1 the first row matches by taskId, the second by parentTaskId and the third by
  // its own id. The fourth can be reached by session only, the fifth by neither filter, and the
  // string at the end must be skipped without an error. Mistyped values are included on purpose:
  // the numeric ts prints as "?", the textual ok counts as false, and the negative latency becomes
  // 0.
  const json rows = {
      {{"id", "r1"},
       {"ts", "2026-12-14T10:00:00Z"},
       {"direction", "outbound"},
       {"capability", "echo"},
       {"ok", true},
       {"latencyMs", 12},
       {"taskId", "t1"}},
      {{"id", "r2"},
       {"ts", "2026-12-14T11:00:00Z"},
       {"parentTaskId", "t1"},
       {"ok", "yes"},
       {"latencyMs", -4},
       {"error", "boom"}},
      {{"id", "t1"}, {"ts", 5}},
      {{"id", "r4"}, {"sessionId", "s1"}, {"ts", "2026-12-14T09:00:00Z"}},
      {{"id", "r5"}, {"taskId", "other"}},
      "not an object",
  };
  // Lines of the reverse log use other keys than the daemon rows. The third has parentTaskId t1
  // and is still absent from the t1 result, so that key does not select here. In the first, the 7
  // in commandRisk is passed over and "network" is shown.
  const std::vector<json> reverse = {
      {{"tsMs", 1765000000000},
       {"tool", "Bash"},
       {"task_id", "t1"},
       {"allowed", true},
       {"decision", "allow"},
       {"policy", "ask"},
       {"commandRisk", {7, "network"}},
       {"args_summary", "curl x"}},
      {{"tsMs", 1765000000001}, {"task_id", "t1"}, {"allowed", true}, {"error", "denied later"}},
      {{"tsMs", 1765000000002}, {"session_id", "s1"}, {"parentTaskId", "t1"}},
      {{"tsMs", -1}, {"task_id", "nope"}},
  };
  // The sort runs from the greatest text to the smallest. Dates beginning with "2" therefore stand
  // above millisecond stamps beginning with "1", whatever moments they mean. A reverse line with
  // an error is reported as ok=false although its allowed field is true.
  auto entries = cli::cmds::audit::aggregate(rows, reverse, AuditFilter{"t1", std::nullopt}, 50);
  EXPECT_EQ(cli::cmds::audit::format_entries(entries),
            "Audit aggregation:\n"
            // "?" sorts above digits: the texts are compared byte by byte.
            "  ?  daemon       call             ok=false cap=? latency=0ms\n"
            "    id: t1\n"
            "  2026-12-14T11:00:00Z  daemon       call             ok=false cap=? latency=0ms\n"
            "    id: r2\n"
            "    error: boom\n"
            "  2026-12-14T10:00:00Z  daemon       outbound         ok=true cap=echo latency=12ms\n"
            "    id: r1\n"
            "  1765000000001  reverse      reverse-tool     ok=false decision=? policy=? risk=none "
            "target=\n"
            "    id: t1\n"
            "    error: denied later\n"
            "  1765000000000  reverse      Bash             ok=true decision=allow policy=ask "
            "risk=network target=curl x\n"
            "    id: t1\n");
  // Either filter selects; the session picks the audit row and the reverse line of s1.
  entries = cli::cmds::audit::aggregate(rows, reverse, AuditFilter{"none", "s1"}, 50);
  // The size is asserted first because the next checks index into the vector.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ts, "2026-12-14T09:00:00Z");
  EXPECT_EQ(entries[1].ts, "1765000000002");
  EXPECT_EQ(cli::cmds::audit::format_entries({}), "(no audit entries matched)\n");

  // 60 matches: the first 10 of the combined list (daemon rows first) go before the sort.
  json many = json::array();
  for (int i = 0; i < 40; ++i)
    many.push_back(
        {{"id", "d" + std::to_string(i)}, {"taskId", "t"}, {"ts", "b" + std::to_string(100 + i)}});
  std::vector<json> back;
  for (int i = 0; i < 20; ++i) back.push_back({{"task_id", "t"}, {"tsMs", 100 + i}});
  entries = cli::cmds::audit::aggregate(many, back, AuditFilter{"t", std::nullopt}, 50);
  // Dropping d0 to d9 leaves 30 daemon rows, b139 down to b110 at indexes 0 to 29, followed by 119
  // down to 100.
  ASSERT_EQ(entries.size(), 50u);
  EXPECT_EQ(entries.front().ts, "b139");
  EXPECT_EQ(entries[29].ts, "b110") << "d0..d9 were dropped";
  EXPECT_EQ(entries.back().ts, "100");
  // A limit of 0 is raised to 1 and does not give an empty result.
  EXPECT_EQ(cli::cmds::audit::aggregate(many, back, AuditFilter{"t", std::nullopt}, 0).size(), 1u);
}

TEST(ChatAuditAggregation, ReverseCallLogIsReadLineByLine) {
  test::TempDir tmp;
  const fs::path log = tmp.path() / "reverse-calls.jsonl";
  // A log that does not exist yet reads as an empty list, not as a failure.
  auto none = cli::cmds::audit::read_reverse_calls(log);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Of these lines three survive: the object between spaces, the array [1], which is valid JSON
  // though no object, and the object behind 9000 spaces, which shows that a long line is not cut.
  // The blank line and "not json" are skipped.
  std::string text = "  {\"task_id\":\"a\"}  \n\nnot json\n[1]\n" + std::string(9000, ' ') +
                     "{\"task_id\":\"long\"}\n";
  write_file(log, text);
  auto read = cli::cmds::audit::read_reverse_calls(log);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[2]["task_id"], "long");
  // Bytes that are not valid UTF-8 fail the whole read, even though the line before them is good.
  // This differs from a line that merely is not JSON.
  write_file(log, "{\"task_id\":\"a\"}\n\xff\xfe\n");
  auto bad = cli::cmds::audit::read_reverse_calls(log);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find(log.string()), std::string::npos);
  // The file must go first, as the directory takes over the same path.
  fs::remove(log);
  fs::create_directory(log);
  EXPECT_FALSE(cli::cmds::audit::read_reverse_calls(log)) << "a directory cannot be read";
}

// The chat loop's capture around one dispatch, as in the full-screen chat.
class ChatCapture : public ::testing::Test {
 protected:
  // These tests start no daemon on the chosen port. The trailing slash is there so that the code
  // under test has to join paths without doubling it.
  void SetUp() override {
    options.api = "http://127.0.0.1:" + std::to_string(daemon_test::free_port()) + "/";
  }
  // Runs one line between start and finish of the capture and returns what was printed. The
  // dispatcher's verdict is left in outcome, so a test must read it before the next call replaces
  // it.
  std::string captured(const std::string& line) {
    auto c = stdout_capture::start();
    EXPECT_TRUE(c);
    DispatchContext ctx{state, options, io};
    outcome = run_coroutine(dispatch::dispatch(ctx, line));
    // finish takes over the capture object, so c must not be used after this.
    return stdout_capture::finish(std::move(*c));
  }
  test::TempDir home;
  // Has to stay below home: members are built in declaration order, and this one reads the path of
  // the directory.
  test::ScopedEnv home_env{"HOME", home.path().string()};
  ChatState state;
  ChatOptions options;
  ChatIo io;
  dispatch::DispatchOutcome outcome = dispatch::DispatchOutcome::NotCommand;
};

TEST_F(ChatCapture, ForwardedCommandOutputOverSixtyFourKibIsCapturedWhole) {
  std::string big = "---\nid: big\n---\n";
  // Goes past 64 KiB, the default capacity of a Linux pipe, so output that nobody drains while the
  // command is still writing would block or get lost.
  for (int i = 0; big.size() < 100 * 1024; ++i) big += "line " + std::to_string(i) + "\n";
  write_file(home.path() / ".zelk" / "souls" / "big.md", big);
  const std::string got = captured("/soul show big");
  EXPECT_EQ(outcome, dispatch::DispatchOutcome::Handled);
  // Compares the beginning only, which leaves room for text printed after the file's content.
  EXPECT_EQ(got.substr(0, big.size()), big);
  EXPECT_GT(got.size(), 64u * 1024);
}

TEST_F(ChatCapture, AnEditorGetsTheTerminalWhileTheCaptureIsPaused) {
  // The "terminal" is a file standing in for descriptor 1 of the chat.
  const fs::path terminal = home.path() / "terminal.txt";
  // Keeps the real standard output under another descriptor, so it can be put back after the
  // command.
  const int saved = ::dup(1);
  const int fd = ::open(terminal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Text still buffered for the real output must leave before descriptor 1 is replaced, or it
  // would land in the file.
  std::fflush(stdout);
  ::dup2(fd, 1);
  ::close(fd);
  const fs::path editor = home.path() / "editor.sh";
  // The script leaves two traces: a line on its own standard output, which shows where that output
  // was connected, and a line appended to the file it was given, which shows that it got the right
  // path.
  write_file(editor, "#!/bin/sh\necho EDITOR-RAN-ON-THE-TERMINAL\necho 'edited' >> \"$1\"\n", true);
  write_file(home.path() / ".zelk" / "souls" / "pal.md", "---\nid: pal\nllm: default:cat\n---\n");
  test::ScopedEnv editor_env("EDITOR", editor.string());
  int released = 0;
  // Counts the hand-overs and runs the program at once. A command that started the editor without
  // going through this hook would leave the count at 0.
  io.with_terminal = [&](const std::function<void()>& program) {
    ++released;
    program();
  };
  const std::string got = captured("/soul edit pal");
  // Flushed again while descriptor 1 is still the file, so leftovers do not end up in the test's
  // own output.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  EXPECT_EQ(released, 1);
  // Checked from both sides: the editor's line must be missing from the capture and present in the
  // file.
  EXPECT_EQ(got.find("EDITOR-RAN"), std::string::npos) << got;
  std::ifstream in(terminal);
  const std::string shown{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(shown.find("EDITOR-RAN-ON-THE-TERMINAL"), std::string::npos) << shown;
  std::ifstream soul(home.path() / ".zelk" / "souls" / "pal.md");
  const std::string text{std::istreambuf_iterator<char>(soul), {}};
  EXPECT_TRUE(text.ends_with("edited\n")) << text;

  // Once the command is over, output is captured again.
  const std::string after = captured("/room ls");
  EXPECT_EQ(after, "persistent rooms stay on the top-level CLI for now:\n  zelk room ls\n");
}

TEST_F(ChatCapture, AuditWithTheDaemonDownNamesTheRequestOnly) {
  test::ScopedEnv env("HOME", home.path().string());
  // This log cannot be read, as the byte is not valid UTF-8. The expected output names the daemon
  // request and not the file, so the failed request has to be what the command reports.
  write_file(home.path() / ".zelk" / "logs" / "reverse-calls.jsonl", "\xff\n");
  // Without the slash from SetUp, so the expected address has a single slash before "log".
  const std::string base = options.api.substr(0, options.api.size() - 1);
  // The --session-id without a value does not turn the line into a usage error, because the task
  // id is already a sufficient filter.
  EXPECT_EQ(captured("/log audit --task-id t1 --session-id"),
            "\x1b[33m✗\x1b[0m GET " + base + "/log\n");
}

// Pins which lines the chat keeps for itself and which fall through as ordinary input. A hand-off
// hint repeats the typed words after "zelk", so "/room ls" suggests "zelk room ls". Names must
// match as a whole word ("/taskx" is no task command), and some depend on their arguments: "/quota
// set" falls through, while "/quota set --default 100000" is answered.
TEST_F(ChatCapture, HandOffHintsAndWhichLinesAreCommands) {
  using O = dispatch::DispatchOutcome;
  struct Case {
    std::string line;
    O outcome;
    std::string output;  // the whole captured output; "*" = anything
  } cases[] = {
      {"/room", O::Handled,
       "persistent rooms stay on the top-level CLI for now:\n"
       "  zelk room create --agent \"planner\" --agent \"builder\"\n"
       "  zelk room start <room-id> --detach\n  zelk room show <room-id>\n"
       "  zelk room export <room-id>\n"},
      {"/room ls", O::Handled,
       "persistent rooms stay on the top-level CLI for now:\n  zelk room ls\n"},
      {"/workflow", O::Handled,
       "workflow orchestration stays on the top-level CLI for now:\n  zelk workflow list\n"
       "  zelk workflow run <name-or-file>\n  zelk workflow status <run-id>\n"
       "  zelk workflow retry <run-id> --from <node>\n"
       "  zelk workflow export <run-id> --format markdown\n"},
      {"/workflow run build.yaml", O::Handled,
       "workflow orchestration stays on the top-level CLI for now:\n  zelk workflow run "
       "build.yaml\n"},
      {"/roundtable export", O::Handled,
       "roundtable exports use the top-level CLI:\n"
       "  zelk roundtable invoke --invite <peer/cap> --input \"...\" --export out.md\n"},
      {"/roundtable show x", O::Handled,
       "roundtable exports use the top-level CLI:\n  zelk roundtable show x\n"},
      {"/quota set --default 100000", O::Handled,
       "quota edits stay on the scriptable CLI surface:\n  zelk quota set --default 100000\n"},
      {"/quota unset --caller p", O::Handled,
       "quota edits stay on the scriptable CLI surface:\n  zelk quota unset --caller p\n"},
      {"/log", O::Handled, "usage: /log audit --task-id <id> | --session-id <id>\n"},
      {"/log audit --task-id", O::Handled,
       "usage: /log audit --task-id <id> | --session-id <id>\n"},
      {"/backup id", O::Handled,
       "身份和全量备份仍走交互式子命令：\n  zelk backup id export | import\n"
       "  zelk backup all export | import\n"},
      {"/switch-owner", O::Handled,
       "账号切换仍使用身份命令：/me list / /me rotate / /backup id import\n"
       "当前 Chat 已合并设置入口，输入 /set 查看设置命令。\n"},
      {"/rm  ", O::NotCommand, ""},
      {"/describe", O::Handled, "用法：/describe <cap-id-or-自然语言>\n"},
      {"/me revoke", O::Handled, "usage: /me revoke <fingerprint>\n"},
      {"/whoami foo", O::Handled, "usage: /me [rotate|list|revoke <fp>]\n"},
      {"/cap doctor", O::Handled,
       "usage: /cap doctor <id> | stats <id> | events [id] [--refresh]\n"},
      {"/interrupt", O::Handled, "usage: /interrupt [session-id|call:<call-id>]\n"},
      {"/activity --json", O::Handled, "\x1b[2mno current session activity yet\x1b[0m\n"},
      {"/tools x", O::Handled, "\x1b[2mno current session tools yet\x1b[0m\n"},
      {"/stop", O::Quit, "zelk daemon is not running (no pid file)\n"},
      // Not commands of the chat: ordinary input.
      {"/roundtable", O::NotCommand, ""},
      {"/quota set", O::NotCommand, ""},
      {"/sandbox run", O::NotCommand, ""},
      {"/log tail", O::NotCommand, ""},
      {"/approve", O::NotCommand, ""},
      {"/deny", O::NotCommand, ""},
      {"/agent", O::NotCommand, ""},
      {"/doctor now", O::NotCommand, ""},
      {"/update x", O::NotCommand, ""},
      {"/taskx", O::NotCommand, ""},
  };
  // The rows share one fixture and run in order. "/stop" does not end the loop, since Quit is just
  // the returned outcome.
  for (const auto& c : cases) {
    // Trimmed here as the chat loop would do, which turns "/rm  " into a bare "/rm".
    const std::string got = captured(trimmed_line(c.line));
    EXPECT_EQ(outcome, c.outcome) << c.line;
    if (c.output != "*") {
      EXPECT_EQ(got, c.output) << c.line;
    }
  }
}
