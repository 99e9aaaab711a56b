// The workflow, transcript, room and roundtable commands as a user runs them: the real zelk
// binary against real daemons on loopback, with the reports checked by cmark-gfm and tidy and
// the room export by jq.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "workflow/room.h"

namespace zelk::daemon_test {
namespace flow_commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The shell's own lookup decides: `command -v` exits 0 when the tool is on PATH, and std::system
// passes that status back. Both output streams are discarded, so a missing tool leaves no noise in
// the test log. Callers turn false into a skip, not a failure.
bool have(const char* tool) {
  const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Missing parent directories are made first, since an ofstream does not create them. An existing
// file is truncated. The stream is a temporary, so the text is flushed and the file closed before
// the function returns, which matters for scripts that are executed right afterwards.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// One HTTP answer as `request` splits it. A status of 0 stands for no usable answer, and `body`
// then holds whatever curl printed.
struct Answer {
  int status = 0;
  std::string body;
};

// Runs curl with a `-w` format that adds a newline and the status code after the body, then cuts
// at the last newline. An output of `{"a":1}\n404` gives status 404 and body `{"a":1}`. HTTP
// errors are returned like successes, so the caller must check `status`.
Answer request(const std::string& method, const std::string& url, const std::string& body = "",
               const std::vector<std::string>& headers = {}) {
  std::vector<std::string> args{"-s", "-X", method, "-w", "\n%{http_code}"};
  for (const auto& h : headers) args.insert(args.end(), {"-H", h});
  // The JSON content type goes out just with a body, so a plain GET carries neither.
  // `--data-binary` keeps newlines in the body, which `-d` would strip when reading from a file.
  if (!body.empty())
    args.insert(args.end(), {"-H", "content-type: application/json", "--data-binary", body});
  args.push_back(url);
  auto out = curl(args);
  // Searching from the end matters because the body may hold newlines of its own; the one written
  // by `-w` is the last.
  const auto nl = out.out.rfind('\n');
  // Without a newline the `-w` text was not written, so curl itself failed. Its stdout and stderr
  // become the body, which lets a failed status assertion show the cause.
  if (nl == std::string::npos) return {0, out.out + out.err};
  return {std::atoi(out.out.c_str() + nl + 1), out.out.substr(0, nl)};
}

// The search resumes one character after the last hit, so overlapping matches count: "aa" occurs
// twice in "aaa". The markers used here cannot overlap themselves, which makes the result a plain
// number of occurrences.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Runs a four-node workflow whose middle nodes both depend on the first, then reads the same run
// back through trace, status and both export formats. The id taken from the first output line
// links these steps, so the run must succeed before the rest means anything.
TEST(FlowCommands, WorkflowRunOfADiamondThenTraceAndExportedReports) {
  test::TempDir scripts;
  json caps = json::array();
  // Each role is a small shell script registered as a capability. `left` prints three backticks to
  // provoke the Markdown report's fence handling, `joiner` echoes its stdin so that its output is
  // its rendered input, and `broken` exits 3 for the failing run further down.
  for (auto [id, body] :
       std::vector<std::pair<std::string, std::string>>{{"planner", "echo PLAN"},
                                                        {"left", "echo 'LEFT ``` fence'"},
                                                        {"right", "echo RIGHT"},
                                                        {"joiner", "cat"},
                                                        {"broken", "exit 3"}}) {
    const auto path = scripts / (id + ".sh");
    write_text(path, "#!/bin/sh\n" + body + "\n");
    // The execute bit is needed because the capability's `cmd` is the script path itself, not a
    // shell given the script as an argument.
    fs::permissions(path, fs::perms::owner_all);
    caps.push_back({{"id", id}, {"cmd", path.string()}, {"mode", "stdin_text"}});
  }
  test::TempDir home;
  write_text(home / ".zelk" / "caps.json", caps.dump());
  Daemon d({}, {}, home.path());  // on the HOME prepared with its caps.json
  // A cheap probe before the real work: a 501 here means the route is not implemented, and the
  // test is skipped rather than failed.
  if (request("GET", d.url("/find?query=left&k=8")).status == 501)
    GTEST_SKIP() << "the daemon's find route is not on this branch";
  const std::string api = d.url("/") + "//";  // trailing slashes are dropped
  const auto env = base_env(home.path());

  // `plan` feeds `l` and `r`, and `join` waits for both. The `{{node.X.text}}` references match
  // the `deps` lists, so a node's input can be filled in from nodes that have already finished.
  write_text(home / "diamond.yaml",
             "name: diamond\ndescription: ''\ninputs: []\nnodes:\n"
             "- id: plan\n  role: planner\n  input: go\n"
             "- id: l\n  role: left\n  input: '{{node.plan.text}}'\n  deps: [plan]\n"
             "- id: r\n  role: right\n  input: '{{node.plan.text}}'\n  deps: [plan]\n"
             "- id: join\n  role: joiner\n  input: \"{{node.l.text}} + {{node.r.text}}\"\n"
             "  deps: [l, r]\n");
  auto ran =
      run_zelk(home.path(), {"workflow", "run", (home / "diamond.yaml").string(), "--api", api});
  if (ran.out.find("daemon HTTP 501") != std::string::npos)
    GTEST_SKIP() << "the daemon's POST /call is not on this branch";
  ASSERT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  ASSERT_TRUE(ran.out.starts_with("run-id: ")) << ran.out;
  // "run-id: " is 8 characters long, so the id runs from offset 8 to the first newline. With
  // "run-id: abc\n" the newline is at 11 and 11 - 8 = 3 characters are taken. The prefix assertion
  // above guards the offset.
  const std::string run_id = ran.out.substr(8, ran.out.find('\n') - 8);
  EXPECT_NE(ran.out.find("\nstatus: completed\nnodes (4):\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("  [completed] join           role=joiner"), std::string::npos);

  // trace prints the stored run as it is on disk.
  auto traced = run_zelk(home.path(), {"workflow", "trace", run_id, "--api", api});
  ASSERT_EQ(traced.exit_code, 0) << traced.err;
  const json stored =
      json::parse(slurp(home / ".zelk" / "workflows" / "runs" / (run_id + ".json")));
  // Both sides are compared as parsed JSON, so indentation and key order in the printed text do
  // not matter.
  EXPECT_EQ(json::parse(traced.out), stored);
  EXPECT_EQ(stored["status"], "completed");

  // status hands over to the task tree view (GET /tasks/{id}/tree); this daemon keeps no
  // tree for a run's id, and the command reports its answer.
  auto tree = run_zelk(home.path(), {"workflow", "status", run_id, "--api", api, "--json"});
  EXPECT_EQ(tree.exit_code, 1);
  EXPECT_NE(tree.err.find("daemon returned 404 Not Found: no task tree for " + run_id),
            std::string::npos)
      << tree.err;

  // The Markdown report parses with every fence closed: one block for the DAG, three per
  // node plus its output text and result.
  auto md = run_zelk(home.path(), {"workflow", "export", run_id, "--format", "markdown", "-o",
                                   (home / "r.md").string(), "--api", api});
  ASSERT_EQ(md.exit_code, 0) << md.err;
  // With `-o` the confirmation goes to stderr and stdout stays empty; without it, as in the HTML
  // export below, the report itself is on stdout.
  EXPECT_EQ(md.err, "wrote " + (home / "r.md").string() + "\n");
  EXPECT_EQ(md.out, "");
  const std::string report = slurp(home / "r.md");
  // The node printed three backticks in a row, which could end the code block around them. The
  // report puts a backslash after the first one, so no run of three remains inside the block.
  EXPECT_NE(report.find("LEFT `\\`` fence"), std::string::npos) << report;
  auto html =
      run_zelk(home.path(), {"workflow", "export", run_id, "--format", "html", "--api", api});
  ASSERT_EQ(html.exit_code, 0) << html.err;
  EXPECT_TRUE(html.out.ends_with("</body></html>\n\n")) << html.out;
  // The HTML on stdout ends in two newlines; one is dropped before the page is handed to tidy.
  write_text(home / "r.html", html.out.substr(0, html.out.size() - 1));
  // A skip ends the whole test, so the checks above run without either tool, while what follows
  // depends on both being installed.
  if (!have("cmark-gfm") || !have("tidy"))
    GTEST_SKIP() << "cmark-gfm or tidy is not installed (scripts/install-deps.sh)";
  auto parsed = test::run_process("/usr/bin/env", {"cmark-gfm", (home / "r.md").string()});
  ASSERT_EQ(parsed.exit_code, 0);
  // One block for the DAG plus five for each of four nodes makes 1 + 4 * 5 = 21. The search text
  // is "<pre" without the closing bracket, so blocks that carry attributes are counted too. An
  // unclosed fence would swallow later blocks and lower the number.
  EXPECT_EQ(count_of(parsed.out, "<pre"), 1u + 4u * 5u) << parsed.out;
  EXPECT_EQ(count_of(parsed.out, "<h3>"), 4u);
  EXPECT_NE(parsed.out.find("<h2>Nodes</h2>"), std::string::npos);
  // tidy exits 0 when it has neither errors nor warnings, 1 for warnings and 2 for errors, so this
  // check rejects warnings as well. `-e` keeps it from printing the corrected page.
  auto tidied = test::run_process("/usr/bin/env", {"tidy", "-q", "-e", (home / "r.html").string()});
  EXPECT_EQ(tidied.exit_code, 0) << tidied.out << tidied.err;

  // A failed run prints its summary and exits non-zero.
  write_text(home / "broken.json",
             R"({"name":"f","nodes":[{"id":"a","role":"broken","input":"x"},)"
             R"({"id":"b","role":"joiner","input":"{{node.a.text}}","deps":["a"]}]})");
  // Node `a` uses the script that exits 3, and `b` depends on it. The definition is JSON this
  // time, so the command's handling of both file formats is covered.
  auto failed =
      run_zelk(home.path(), {"workflow", "run", (home / "broken.json").string(), "--api", api});
  EXPECT_EQ(failed.exit_code, 1) << failed.out;
  EXPECT_NE(failed.out.find("status: failed\n"), std::string::npos) << failed.out;
  EXPECT_NE(failed.err.find("ended failed"), std::string::npos) << failed.err;

  // The daemon's refusals come back with their status and body.
  auto unknown = run_zelk(home.path(), {"workflow", "trace", "nope", "--api", api});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("trace 404 Not Found: no run nope"), std::string::npos) << unknown.err;
  // "absent" is not a file in this test's setup, and the 404 shows that the name reached the
  // daemon, which could not load it.
  auto by_name = run_zelk(home.path(), {"workflow", "run", "absent", "--api", api});
  EXPECT_EQ(by_name.exit_code, 1);
  EXPECT_NE(by_name.err.find("run 404 Not Found: load absent"), std::string::npos) << by_name.err;
  auto listed = run_zelk(home.path(), {"workflow", "list", "--api", api});
  EXPECT_EQ(listed.exit_code, 0);
  // Two workflows have been run from files by now, yet the list is empty: running a file does not
  // add it to the daemon's stored workflows.
  EXPECT_EQ(json::parse(listed.out), json::parse(R"({"workflows":[]})"));
  auto no_compiler = run_zelk(home.path(), {"workflow", "do", "two opinions", "--api", api});
  EXPECT_EQ(no_compiler.exit_code, 1);
  EXPECT_NE(no_compiler.err.find("no compiler specified"), std::string::npos);
  // Nothing is expected to listen on this loopback port, so the connection itself fails. The
  // message then has the "list request: " prefix instead of an HTTP status.
  auto offline = run_zelk(home.path(), {"workflow", "list", "--api", "http://127.0.0.1:9"});
  EXPECT_EQ(offline.exit_code, 1);
  EXPECT_NE(offline.err.find("list request: "), std::string::npos) << offline.err;
}

// --- transcripts ---------------------------------------------------------------------------

// A Claude Code log of four messages for a session the daemon serves.
constexpr std::string_view kLog =
    R"({"type":"user","timestamp":"2026-12-01T09:00:01Z","message":{"role":"user","content":"hi"}})"
    "\n"
    R"({"type":"assistant","timestamp":"2026-12-01T09:00:02Z","message":{"content":"hello\u001b[2J"}})"
    "\n"
    R"({"type":"user","timestamp":"2026-12-01T09:00:03Z","message":{"content":"more"}})"
    "\n"
    R"({"type":"assistant","timestamp":"2026-12-01T09:00:04Z","message":{"content":"done"}})"
    "\n";

// Builds the smallest manifest the restore route is given here. `turnCount` is 0 because
// `serve_session` sends no turns with it; the messages come from the log file written afterwards.
json manifest_of(const std::string& sid) {
  return {{"schemaVersion", 1},
          {"sessionId", sid},
          {"capabilityId", "claude-code"},
          {"portability", "lossless"},
          {"initialProviderId", "someone"},
          {"createdAt", "2026-12-01T09:00:00Z"},
          {"updatedAt", "2026-12-01T09:00:00Z"},
          {"turnCount", 0}};
}

// A session on `d` whose provider log is kLog: restored empty, then the log written.
void serve_session(const Daemon& d, const std::string& sid) {
  // The request carries a manifest and no turns, and needs the daemon's admin token. The ASSERT
  // below returns from this helper alone, which is why the caller wraps it in
  // ASSERT_NO_FATAL_FAILURE.
  auto r = request("POST", d.url("/sessions/restore"), json{{"manifest", manifest_of(sid)}}.dump(),
                   {"X-Zelk-Admin-Token: " + admin_token(d)});
  ASSERT_EQ(r.status, 200) << r.body;
  const fs::path cwd =
      d.state_dir() / "agents" / "claude-code" / "callers" / "self" / "sessions" / sid;
  // The log directory is named after the session's working directory with each slash turned into a
  // dash: /tmp/d/agents becomes -tmp-d-agents. A name that differs from this would leave the log
  // where the daemon does not look for it.
  std::string encoded = cwd.string();
  std::replace(encoded.begin(), encoded.end(), '/', '-');
  write_text(d.home() / ".claude" / "projects" / encoded / (sid + ".jsonl"), kLog);
}

// Follows one conversation across stores: `a` serves it, `caller` pulls and exports it, `fresh`
// imports the bundle, and `c` accepts the restore and serves it again. Damaged copies go through
// `other`, so they do not touch the good ones.
TEST(FlowCommands, TranscriptsPullExportImportAndRestoreOnAThirdDaemon) {
  Daemon a;
  Daemon c({"--no-sandbox"});
  ASSERT_NO_FATAL_FAILURE(serve_session(a, "fix-1"));
  // Three separate HOMEs, each with its own transcript store, so an import into one cannot find a
  // session already kept by another.
  test::TempDir caller, fresh, other;

  // The daemon's auto-pull after a call is not on this branch: the caller pulls by hand.
  auto pulled = run_zelk(caller.path(), {"transcript", "pull", "fix-1", "--api", a.url("")});
  ASSERT_EQ(pulled.exit_code, 0) << pulled.err;
  EXPECT_EQ(pulled.out, "✓ pulled session fix-1 (4 new turn(s), 0 already stored)\n");
  // Pulling again must add nothing: the same four turns are recognised as stored, so the counts
  // swap from 4 and 0 to 0 and 4.
  auto again = run_zelk(caller.path(), {"transcript", "pull", "fix-1", "--api", a.url("")});
  EXPECT_EQ(again.out, "✓ pulled session fix-1 (0 new turn(s), 4 already stored)\n");

  auto listed = run_zelk(caller.path(), {"transcript", "ls"});
  EXPECT_TRUE(listed.out.starts_with(
      "id            cap           portability   turns        size  updated\n"
      "fix-1         claude-code   lossless          4"))
      << listed.out;
  // "fix" is a prefix of the stored id and is enough to find it. Showing the last 2 of 4 turns
  // hides 2, and the final turn is numbered 3 because counting starts at 0.
  auto shown = run_zelk(caller.path(), {"transcript", "show", "fix", "--last", "2"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(shown.out.find("... (2 earlier turns hidden, use --last 0 to show all)\n\n"),
            std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("[   3] assistant 09:00:04  hash="), std::string::npos) << shown.out;

  const fs::path bundle = caller / "b.json";
  auto exported = run_zelk(caller.path(), {"transcript", "export", "fix-1", bundle.string()});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  EXPECT_TRUE(exported.out.starts_with("✓ exported fix-1 (4 turns, ")) << exported.out;
  EXPECT_TRUE(exported.out.ends_with(" bytes) → " + bundle.string() + "\n"));

  // Into a fresh HOME, once.
  auto imported = run_zelk(fresh.path(), {"transcript", "import", bundle.string()});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_EQ(imported.out, "✓ imported claude-code (4 turns) → ~/.zelk/transcripts/fix-1\n");
  auto twice = run_zelk(fresh.path(), {"transcript", "import", bundle.string()});
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_NE(twice.err.find("already exists"), std::string::npos) << twice.err;

  // A bundle naming a session outside the store is refused before anything is written.
  json doc = json::parse(slurp(bundle));
  doc["manifest"]["sessionId"] = "../../escape";
  write_text(other / "evil.json", doc.dump());
  auto evil = run_zelk(other.path(), {"transcript", "import", (other / "evil.json").string()});
  EXPECT_EQ(evil.exit_code, 1);
  EXPECT_NE(evil.err.find("is not one plain name"), std::string::npos) << evil.err;
  EXPECT_FALSE(fs::exists(other / ".zelk" / "escape"));
  EXPECT_FALSE(fs::exists(other.path().parent_path() / "escape"));

  // A tampered turn is refused by the target daemon, after the provenance line.
  doc = json::parse(slurp(bundle));
  doc["manifest"]["sessionId"] = "fix-2";
  doc["turns"][1]["turnId"] = std::string(64, 'a');
  write_text(other / "tampered.json", doc.dump());
  ASSERT_EQ(run_zelk(other.path(), {"transcript", "import", (other / "tampered.json").string()})
                .exit_code,
            0);
  const std::string token_c = admin_token(c);
  auto refused = run_zelk(other.path(), {"transcript", "restore", "fix-2", "--api", c.url(""),
                                         "--admin-token", token_c});
  EXPECT_EQ(refused.exit_code, 1);
  // The provenance line is on stdout before the refusal arrives on stderr. It names the first 12
  // characters of A's peer id, since the turns were pulled from A, even though this HOME got them
  // from a file.
  EXPECT_TRUE(refused.out.starts_with("✓ transcript from " + a.peer_id().substr(0, 12) +
                                      " (4 turns, latest hash "))
      << refused.out;
  EXPECT_NE(refused.err.find("restore failed: HTTP 400 Bad Request: hash chain broken at turn 2"),
            std::string::npos)
      << refused.err;
  auto no_token = run_zelk(fresh.path(), {"transcript", "restore", "fix-1", "--api", c.url(""),
                                          "--admin-token", "wrong"});
  EXPECT_EQ(no_token.exit_code, 1);
  EXPECT_NE(no_token.err.find("restore failed: HTTP 403 Forbidden: "), std::string::npos)
      << no_token.err;

  // The imported copy restores on C (token from the environment), which then serves the
  // session: its export carries the four turns again.
  auto restored = run_zelk(fresh.path(), {"transcript", "restore", "fix", "--api", c.url("")},
                           {"ZELK_ADMIN_TOKEN=" + token_c});
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_NE(restored.out.find("✓ provider accepted: "), std::string::npos) << restored.out;
  auto sessions = json::parse(request("GET", c.url("/sessions")).body);
  EXPECT_NE(sessions.dump().find("fix-1"), std::string::npos) << sessions;
  auto served = json::parse(request("GET", c.url("/sessions/fix-1/export")).body);
  EXPECT_EQ(served["turns"].size(), 4u) << served;
  // The last message comes back word for word, which shows that the content survived pull, export,
  // import and restore, not just the number of turns.
  EXPECT_EQ(served["turns"][3]["content"]["message"]["content"], "done");

  // A cap of C's own serves the restored session: a call through A with --session resumes it.
  // The stand-in tool keeps its conversation itself (told to resume by id) and reports the
  // turns of the restored log it resumes from.
  const fs::path tool = other / "claude-stand-in.sh";
  // The script drains stdin first so the daemon can finish writing the prompt. `$2` is the session
  // id that follows `--new` or `--resume`; it selects the log, whose lines are counted. Four lines
  // give "turns=4". The call for a session without a log is checked on its arguments alone.
  write_text(tool, "#!/bin/sh\ncat >/dev/null\nlog=$(find '" +
                       (c.home() / ".claude" / "projects").string() +
                       "' -name \"$2.jsonl\" | head -n 1)\n"
                       "echo \"args=$* turns=$(wc -l < \"$log\")\"\n");
  fs::permissions(tool, fs::perms::owner_all);
  // Two argument lists let the daemon choose between starting and resuming, with `{session_id}`
  // replaced by the caller's session. For the restored fix-1 the tool therefore sees `--resume
  // fix-1`, and for the unknown fix-9 it sees `--new fix-9`.
  const json cap = {{"id", "claude-code"},
                    {"cmd", tool.string()},
                    {"sessionStrategy",
                     {{"kind", "native_cli"},
                      {"new_argv", {"--new", "{session_id}"}},
                      {"resume_argv", {"--resume", "{session_id}"}}}}};
  auto registered = request("POST", c.url("/capabilities/register"), cap.dump(),
                            {"X-Zelk-Admin-Token: " + token_c});
  ASSERT_EQ(registered.status, 200) << registered.body;
  const std::string api_a = "--api=" + a.url("");
  auto resumed =
      run_zelk(caller.path(), {"call", api_a, "--peer", c.dial_addr(), "--cap", "claude-code",
                               "--session", "fix-1", "--input", R"({"prompt":"and then?"})"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_NE(resumed.out.find("args=--resume fix-1 turns=4"), std::string::npos) << resumed.out;
  // A session C does not hold starts new instead.
  auto fresh_call =
      run_zelk(caller.path(), {"call", api_a, "--peer-id", c.peer_id(), "--cap", "claude-code",
                               "--session", "fix-9", "--input", R"({"prompt":"hello"})"});
  ASSERT_EQ(fresh_call.exit_code, 0) << fresh_call.err;
  EXPECT_NE(fresh_call.out.find("args=--new fix-9"), std::string::npos) << fresh_call.out;

  // Mode and removal.
  auto mode = run_zelk(caller.path(), {"transcript", "mode", " Disabled "});
  EXPECT_EQ(mode.exit_code, 0);
  EXPECT_TRUE(mode.out.starts_with("✓ transcripts.mode = off\n")) << mode.out;
  auto bad_mode = run_zelk(caller.path(), {"transcript", "mode", "nope"});
  EXPECT_EQ(bad_mode.exit_code, 1);
  EXPECT_NE(bad_mode.err.find("invalid mode `nope` — expected auto|manual|off"), std::string::npos);
  EXPECT_NE(run_zelk(caller.path(), {"transcript", "mode"}).out.find("mode: off\n"),
            std::string::npos);
  // The test's child process has no terminal to confirm on, so removal is refused without `-y`.
  // Nothing is deleted by that attempt: the next command still reports 4 turns removed.
  auto no_tty = run_zelk(caller.path(), {"transcript", "rm", "fix-1"});
  EXPECT_EQ(no_tty.exit_code, 1);
  EXPECT_NE(no_tty.err.find("not a tty; pass `-y` to skip confirmation"), std::string::npos);
  auto removed = run_zelk(caller.path(), {"transcript", "rm", "fix-1", "-y"});
  EXPECT_EQ(removed.out, "✓ removed transcript fix-1 (4 turns)\n");
  EXPECT_FALSE(fs::exists(caller / ".zelk" / "transcripts" / "fix-1"));
}

// --- rooms ---------------------------------------------------------------------------------

std::string jq(const fs::path& file, const std::string& filter) {
  // `-r` prints strings without quotes, and jq ends each result with a newline, which is why the
  // expected values end in "\n". The exit code is checked with EXPECT, so a bad filter still
  // returns its output for the comparison.
  auto r = test::run_process("/usr/bin/env", {"jq", "-r", filter, file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Takes a room through its life using the store under HOME alone, with no daemon started. The
// sequence numbers tie the steps together: creation writes post 1, the user's message is post 2
// and the kill is post 3.
TEST(FlowCommands, RoomCreatePostShowKillAndExportWithoutADaemon) {
  test::TempDir home;
  auto created = run_zelk(
      home.path(), {"room", "create", "--agent", "pm", "--agent", "dev", "--topic", "T", "--json"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const std::string id = json::parse(created.out)["roomId"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(created.out, "{\"roomId\":\"" + id + "\"}\n");
  EXPECT_EQ(run_zelk(home.path(), {"room", "post", id, "hello"}).out, "posted seq#2\n");
  auto shown = run_zelk(home.path(), {"room", "show", id});
  // "0/8" shows the default limit of eight rounds, because `--max-rounds` was not given. The posts
  // carry round 0, as no driver has run yet.
  EXPECT_EQ(shown.out, "# room " + id +
                           " — T\nstatus: Idle  round: 0/8  agents: pm, dev\n\n"
                           "[r 0 seq#  1] system: room created — topic: T\n"
                           "[r 0 seq#  2] user: hello\n");

  // A killed room stays killed; the second kill changes nothing.
  const std::string killed_line = "room " + id + " marked Killed (driver will exit on next tick)\n";
  EXPECT_EQ(run_zelk(home.path(), {"room", "kill", id}).out, killed_line);
  EXPECT_EQ(run_zelk(home.path(), {"room", "kill", id}).out, killed_line);
  auto as_json = json::parse(run_zelk(home.path(), {"room", "show", id, "--json"}).out);
  EXPECT_EQ(as_json["status"], "killed");
  // Three posts are the creation, "hello" and one kill notice; a second notice from the repeated
  // kill would make four.
  EXPECT_EQ(as_json["transcript"]["posts"].size(), 3u);

  // A foreground start of a killed room ends at once.
  auto started = run_zelk(home.path(), {"room", "start", id, "--api", "http://127.0.0.1:9"});
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_NE(started.err.find("→ starting driver for room " + id + " (foreground)\n"),
            std::string::npos);
  EXPECT_NE(started.err.find("→ room killed\n"), std::string::npos) << started.err;
  EXPECT_NE(started.out.find("[r 0 seq#  3] system: room killed by user\n"), std::string::npos);

  const fs::path out = home / "room.json";
  auto exported =
      run_zelk(home.path(), {"room", "export", id, "--format", "json", "-o", out.string()});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  EXPECT_EQ(exported.err, "wrote " + out.string() + "\n");
  if (!have("jq")) GTEST_SKIP() << "jq is not installed (scripts/install-deps.sh)";
  EXPECT_EQ(jq(out, ".roomId"), id + "\n");
  // The export writes the status as "Killed", while `room show --json` above gives "killed"; the
  // two formats spell it differently.
  EXPECT_EQ(jq(out, ".status"), "Killed\n");
  EXPECT_EQ(jq(out, "[.transcript[].author] | join(\",\")"), "system,user,system\n");
  EXPECT_EQ(jq(out, "[.participants[].resolution] | join(\",\")"), "pending,pending\n");
  // `keys_unsorted` keeps the order of the file, so this pins which keys are written first and
  // last. Plain `keys` would sort them and hide a change in order.
  EXPECT_EQ(jq(out, "keys_unsorted | first + \",\" + last"), "createdAt,updatedAt\n");

  auto missing = run_zelk(home.path(), {"room", "post", "nope", "x"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("room not found: nope"), std::string::npos) << missing.err;
  auto no_agents = run_zelk(home.path(), {"room", "create"});
  EXPECT_EQ(no_agents.exit_code, 1);
  EXPECT_NE(no_agents.err.find("no agents specified. Use one of:"), std::string::npos);
}

TEST(FlowCommands, RoomStartInTheForegroundAndDetachedThroughADaemon) {
  Daemon d;
  const std::string peer = d.peer_id();
  // The daemon's HOME: the commands find its admin token and its room store.
  const fs::path home = d.home();
  // Makes a two-agent room limited to two rounds, with both agents pinned to the echo capability
  // of this one daemon. It returns a string, so it uses EXPECT; a fatal ASSERT cannot be used in a
  // lambda that returns a value.
  auto create = [&] {
    auto r =
        run_zelk(home, {"room", "create", "--agent", "first", "--agent", "second", "--peer",
                        peer + ":echo", "--peer", peer + ":echo", "--max-rounds", "2", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out)["roomId"].get<std::string>();
  };
  const std::string id = create();
  EXPECT_EQ(run_zelk(home, {"room", "post", id, "kick-off"}).exit_code, 0);
  auto fg = run_zelk(home, {"room", "start", id, "--api", d.url("")}, {}, 90);
  if (fg.err.find("daemon HTTP 501") != std::string::npos)
    GTEST_SKIP() << "the daemon's POST /call is not on this branch";
  ASSERT_EQ(fg.exit_code, 0) << fg.out << fg.err;
  EXPECT_NE(fg.err.find("→ room completed\n"), std::string::npos) << fg.err;
  // The posts written before the start come first, each once.
  EXPECT_TRUE(
      fg.out.starts_with("[r 0 seq#  1] system: room created\n[r 0 seq#  2] user: kick-off\n"))
      << fg.out;
  EXPECT_EQ(count_of(fg.out, "seq#  2]"), 1u);
  EXPECT_NE(fg.out.find("] first: "), std::string::npos) << fg.out;

  // Detached: the child writes to the end of driver.log and drives the room to its end.
  const std::string id2 = create();
  const fs::path log = d.state_dir() / "rooms" / id2 / "driver.log";
  // Written before the detached start so that the final check can tell appending from truncating:
  // the earlier line must still be at the top of the log.
  write_text(log, "earlier line\n");
  auto bg = run_zelk(home, {"room", "start", id2, "--detach", "--api", d.url("")});
  ASSERT_EQ(bg.exit_code, 0) << bg.err;
  EXPECT_TRUE(bg.out.starts_with("room " + id2 + " driver started (pid ")) << bg.out;
  EXPECT_TRUE(bg.out.ends_with("logs: " + log.string() + "\n")) << bg.out;
  // The detached command returns while its child is still working, so the log is polled for up to
  // 60 seconds for the finishing line.
  EXPECT_TRUE(
      wait_until([&] { return slurp(log).find("finished: Completed") != std::string::npos; },
                 std::chrono::seconds(60)))
      << slurp(log);
  EXPECT_TRUE(slurp(log).starts_with("earlier line\n[room-daemon] starting for " + id2));

  // While another process holds the room's driver lock, both modes say so and succeed.
  test::ScopedEnv rooms("ZELK_ROOMS_DIR", (d.state_dir() / "rooms").string());
  // The test process plays the other driver. Both the call and the lock it yields are checked, and
  // `held` has to stay in scope until the loop has run both start modes.
  auto held = workflow::room::lock_driver(id2);
  ASSERT_TRUE(held && *held);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"room", "start", id2},
        std::vector<std::string>{"room", "start", id2, "--detach"}}) {
    auto r = run_zelk(home, args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "driver already running for room " + id2 + " — nothing to do\n");
  }
}

// The questionnaire, answered in a terminal (tmux with a private socket).
TEST(FlowCommands, RoomCreateAsksItsQuestionsOnATerminal) {
  if (!have("tmux")) GTEST_SKIP() << "tmux is not installed";
  test::TempDir home;
  // The process id in the socket name keeps parallel runs apart and away from a tmux server the
  // user may have running.
  const std::string sock = "zelk-room-" + std::to_string(::getpid());
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", sock});
    return test::run_process("/usr/bin/env", args);
  };
  // The shell prints the exit code and then sleeps, because the pane would close with its command
  // and the output could no longer be captured.
  const std::string cmd = "env HOME=" + home.path().string() + " " + test::zelk_binary() +
                          " room create --topic T; echo EXIT=$?; sleep 30";
  ASSERT_EQ(tmux({"new-session", "-d", "-x", "200", "-y", "50", cmd}).exit_code, 0);
  // `-J` joins wrapped lines so that a long prompt can be found as one string, and `-S -100` adds
  // up to 100 lines of scrollback to the visible screen.
  auto screen = [&] { return tmux({"capture-pane", "-p", "-J", "-S", "-100"}).out; };
  // Waits until the prompt is on the screen before typing, so keys do not arrive ahead of the
  // question. The whole capture is searched, earlier answers included, so each prompt text passed
  // in must be distinct from what was shown before.
  auto answer = [&](const std::string& prompt, const std::string& keys) {
    EXPECT_TRUE(wait_until([&] { return screen().find(prompt) != std::string::npos; },
                           std::chrono::seconds(10)))
        << prompt << "\n"
        << screen();
    tmux({"send-keys", "-t", "0", keys, "Enter"});
  };
  answer("→ How many agents? [3]: ", "2");
  answer("→ Agent 1 role (e.g. \"experienced product manager\"): ", "pm");
  // Enter alone leaves the required role empty, which must bring the question back with the
  // "required" notice; the next step answers that repeat.
  answer("→ Agent 2 role", "");
  answer("  (required — please enter a value)", "dev");
  answer("→ Max rounds [8]: ", "");
  // "YES" is accepted for a y/N question, so neither the case nor the short form is required. The
  // plain Enter for agent 2 below takes the default, no.
  answer("→ Pin specific peer/cap for any agent? (y/N) [n]: ", "YES");
  answer("→   Pin agent 1 (`pm`)? (y/N) [n]: ", "y");
  answer("→     peer-id: ", "P");
  answer("→     cap-id: ", "C");
  answer("→   Pin agent 2 (`dev`)? (y/N) [n]: ", "");
  EXPECT_TRUE(wait_until([&] { return screen().find("EXIT=") != std::string::npos; },
                         std::chrono::seconds(10)));
  const std::string shown = screen();
  // The server is stopped before the assertions, since a failing ASSERT returns at once and would
  // leave it running. The screen was captured just before for the same reason.
  tmux({"kill-server"});
  EXPECT_NE(shown.find("EXIT=0"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("→ Topic"), std::string::npos) << shown;  // --topic was given
  const auto id_at = shown.find("  id    : ");
  ASSERT_NE(id_at, std::string::npos) << shown;
  // The label is 10 characters long, so the id starts at `id_at + 10`; it is 36 characters, the
  // length of a UUID in text form.
  const std::string id = shown.substr(id_at + 10, 36);
  auto room = json::parse(run_zelk(home.path(), {"room", "show", id, "--json"}).out);
  EXPECT_EQ(room["spec"]["max_rounds"], 8);
  EXPECT_EQ(room["spec"]["topic"], "T");
  ASSERT_EQ(room["spec"]["agents"].size(), 2u);
  EXPECT_EQ(room["spec"]["agents"][0]["role"], "pm");
  EXPECT_EQ(room["spec"]["agents"][0]["pin"], json::parse(R"({"peer_id":"P","cap_id":"C"})"));
  EXPECT_EQ(room["spec"]["agents"][1]["role"], "dev");
  // An unpinned agent may be stored either without a `pin` key or with a null one, and both forms
  // pass.
  EXPECT_FALSE(room["spec"]["agents"][1].contains("pin") &&
               !room["spec"]["agents"][1]["pin"].is_null());
}

// --- roundtable ----------------------------------------------------------------------------

TEST(FlowCommands, RoundtableInvokesCapsOfTwoDaemons) {
  Daemon a;
  Daemon b;
  Daemon c;
  // Three invitations cover different spellings: a plain address, a capability name with spaces
  // around it, and `self`. The API address ends in a slash to check that the command copes with
  // it.
  auto r = run_zelk(a.home(),
                    {"roundtable", "invoke", "--api", a.url("") + "/", "--invite",
                     b.dial_addr() + "/echo", "--invite", c.dial_addr() + "/ echo ", "--invite",
                     "self/echo", "--rounds", "2", "--input", "{\"q\":1}", "--json"});
  if (r.err.find("501") != std::string::npos)
    GTEST_SKIP() << "the daemon's POST /chat/invoke is not on this branch";
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json reply = json::parse(r.out);
  EXPECT_EQ(reply["rounds"], 2);
  // Three invited capabilities over two rounds give 3 * 2 = 6 replies, with failed ones included.
  ASSERT_EQ(reply["replies"].size(), 6u) << reply;
  std::map<std::string, int> answered;
  for (const auto& rep : reply["replies"]) {
    EXPECT_EQ(rep["capId"], "echo");
    EXPECT_EQ(rep.size(), 6u) << rep;  // "error" is always there, null when it answered
    // Counts successful replies per peer. Indexing the map creates a missing entry at 0, so a peer
    // that did not answer simply reads as zero below.
    if (rep["error"].is_null()) ++answered[rep["peerId"]];
  }
  // B and C answer both rounds; `self` was sent as A's own peer id (whether the daemon
  // serves a call to itself is the daemon's business).
  EXPECT_EQ(answered[b.dial_addr()] + answered[b.peer_id()], 2) << reply;
  EXPECT_EQ(answered[c.dial_addr()] + answered[c.peer_id()], 2) << reply;
  EXPECT_NE(r.out.find("\"peerId\": \"" + a.peer_id() + "\""), std::string::npos) << r.out;

  // Without `--rounds` there is a single round, and without `--json` the output is a readable
  // transcript. The input "hi" is not JSON and is accepted as it stands.
  auto text = run_zelk(a.home(), {"roundtable", "invoke", "--api", a.url(""), "--invite",
                                  b.dial_addr() + "/echo", "--input", "hi"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("\n── round 1/1 ──\n[echo@")) << text.out;
  EXPECT_NE(text.out.find("…]  ("), std::string::npos) << text.out;
  auto bad = run_zelk(a.home(), {"roundtable", "invoke", "--invite", "claude", "--input", "x"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("invite `claude` missing `/capId` suffix (e.g. `self/codex`)"),
            std::string::npos);
  // Resolving `self` needs the local daemon's own peer id, so the command asks `/info` first, and
  // the error names that request rather than the roundtable call.
  auto offline = run_zelk(a.home(), {"roundtable", "invoke", "--api", "http://127.0.0.1:9",
                                     "--invite", "self/echo", "--input", "x"});
  EXPECT_EQ(offline.exit_code, 1);
  EXPECT_NE(offline.err.find("GET http://127.0.0.1:9/info"), std::string::npos) << offline.err;
}

}  // namespace
}  // namespace flow_commands
}  // namespace zelk::daemon_test
