// The chat's command groups through `zelk chat --script` against real daemons on loopback:
// tasks, the audit of one task, the cap views, pending approvals listed and decided, SOUL
// files edited with a script as the editor, and patch review against a stand-in service.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "chat/stdio_mcp_server.h"
#include "cli/daemon_support.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zelk;
using namespace zelk::daemon_test;
using nlohmann::json;

namespace {

using zelk::test::write_file;

// `zelk chat --script` over the lines, with HOME = `home`.
test::ProcessOutput chat_script(const fs::path& home, const std::string& api,
                                const std::vector<std::string>& lines,
                                const std::vector<std::string>& env = {}) {
  // The name depends only on the process, so later calls with the same home write over the earlier
  // script. That works because each run has ended before the next one starts.
  const fs::path script = home / ("chat-" + std::to_string(::getpid()) + ".txt");
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  write_file(script, text);
  return run_zelk(home, {"chat", "--api", api, "--script", script.string()}, env, 120);
}

json get_json(const std::string& url) {
  // Without exceptions, text that is not JSON becomes a discarded value, which is neither array
  // nor object. Callers check the type first, so an unanswered request makes a poll try again
  // instead of throwing.
  return json::parse(curl({"-s", url}).out, nullptr, false);
}

}  // namespace

TEST(ChatCommandsDaemon, TasksAuditAndCapViews) {
  // The order matters: A bootstraps from B's address, so B has to be up first.
  Daemon b;
  Daemon a({"--bootstrap", b.dial_addr()});
  write_file(a.state_dir() / "owner.json", "{}");
  const std::string api = "--api=" + a.url("");
  auto r = run_zelk(a.home(), {"call", api, "--peer", b.dial_addr(), "--cap", "echo", "--input",
                               R"({"text":"hi"})"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Names B by its peer id, where the first call gave its address. Together they are the two calls
  // of echo that the statistics must show.
  r = run_zelk(a.home(), {"call", api, "--peer-id", b.peer_id(), "--cap", "echo", "--async"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The first line of the output is the task id. If there were no newline, substr would take the
  // whole output.
  const std::string task = r.out.substr(0, r.out.find('\n'));
  ASSERT_FALSE(task.empty());
  // The chat below expects the task as completed, so it has to be over before the chat starts.
  ASSERT_EQ(run_zelk(a.home(), {"task", "wait", task, "--timeout", "30", api}).exit_code, 0);

  // One audit row of A and reverse-call lines about it (one of another task).
  json rows = get_json(a.url("/log"));
  // Checked before rows[0] is used. The extra parentheses around the condition's value are not
  // needed, since the && stands inside the macro's only argument.
  ASSERT_TRUE(rows.is_array() && !rows.empty()) << rows;
  const std::string row = rows[0]["id"].get<std::string>();
  // One JSON object per line. The first carries the id of A's audit row as its task_id, which is
  // what lets the audit join the two sources; the second belongs to another task and must be
  // filtered out.
  write_file(a.state_dir() / "logs" / "reverse-calls.jsonl",
             json({{"tsMs", 1765000000000},
                   {"tool", "Bash"},
                   {"task_id", row},
                   {"allowed", false},
                   {"decision", "deny"},
                   {"policy", "ask"},
                   {"args_summary", "rm -rf x"}})
                     .dump() +
                 "\n" + json({{"tsMs", 1}, {"tool", "Other"}, {"task_id", "elsewhere"}}).dump() +
                 "\n");

  // A cap published from the chat, then its views.
  const std::string shout = "shout" + std::to_string(::getpid());
  // The lines run in order, so the publish has to come before the doctor and the events of the new
  // cap. The bare "/task" and "/cap doctor" are there for their usage texts.
  auto chat = chat_script(
      a.home(), a.url("/"),
      {"/task", "/task ls", "/task get " + task, "/log audit --task-id " + row,
       "/publish tool tr a-z A-Z --id " + shout, "/cap stats echo", "/cap doctor " + shout,
       "/cap events " + shout + " --refresh", "/cap doctor", "/trace"});
  ASSERT_EQ(chat.exit_code, 0) << chat.err;
  const std::string& out = chat.out;
  EXPECT_NE(out.find("usage: /task list | get <id> | logs <id> | watch <id> | wait <id> | "
                     "cancel <id>\n"),
            std::string::npos)
      << out;
  // Matched by a pattern because the columns are padded with a varying number of spaces.
  EXPECT_TRUE(std::regex_search(out, std::regex(task + " +echo +completed"))) << out;
  EXPECT_NE(out.find("\"state\": \"completed\""), std::string::npos) << out;
  // The audit: A's row first (its time stamp text sorts above the milliseconds), then the
  // reverse line; the line of the other task is left out.
  const auto audit = out.find("Audit aggregation:\n");
  // This position is where the searches for the audit's rows start, so that text printed by the
  // earlier commands cannot match. It has to be valid before it is used.
  ASSERT_NE(audit, std::string::npos) << out;
  const auto daemon_row = out.find("  daemon       ", audit);
  // The whole two-line entry is compared. The spoiled fields of the row show how values are
  // rendered: allowed=false becomes ok=false, and the absent risk is printed as none.
  const auto reverse_row = out.find(
      "  1765000000000  reverse      Bash             ok=false decision=deny policy=ask "
      "risk=none target=rm -rf x\n    id: " +
          row + "\n",
      audit);
  EXPECT_NE(daemon_row, std::string::npos) << out;
  EXPECT_NE(out.find("    id: " + row + "\n", daemon_row), std::string::npos) << out;
  EXPECT_LT(daemon_row, reverse_row) << out;
  // Looks through the whole output, so the tool name from the unrelated line must not turn up in
  // any of the views.
  EXPECT_EQ(out.find("Other"), std::string::npos) << out;
  EXPECT_NE(out.find("Capability stats: echo\n"), std::string::npos) << out;
  EXPECT_NE(out.find("calls=2 "), std::string::npos) << "A's two calls of echo: " << out;
  const auto doctor = out.find("Capability doctor: " + shout + "\n");
  ASSERT_NE(doctor, std::string::npos) << out;
  // Searched from the doctor's heading on, so the line has to belong to this cap's report.
  EXPECT_NE(out.find("ok   registration - capability is registered", doctor), std::string::npos)
      << out;
  EXPECT_NE(out.find("cap=" + shout + " capability appeared in daemon registry"), std::string::npos)
      << out;
  EXPECT_NE(out.find("usage: /cap doctor <id> | stats <id> | events [id] [--refresh]\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(row.substr(0, 8)), std::string::npos) << "the trace lists the row: " << out;
}

TEST(ChatCommandsDaemon, ApprovalsListedAndDecided) {
  // Decisions go to the approval API, which wants the owner's secret.
  const std::vector<std::string> secret{"ZELK_AUTH_TOKEN=Bearer chat-owner-secret"};
  // The same secret goes to the daemon here and to the chats below; their decisions depend on the
  // two agreeing.
  Daemon a({}, secret);
  write_file(a.state_dir() / "owner.json", "{}");
  const auto gated =
      curl({"-s", "-X", "POST", a.url("/approvals/policy"), "-H", "Content-Type: application/json",
            "-H", "X-Zelk-Admin-Token: " + admin_token(a), "--data-binary",
            R"({"cap":"echo","required":true})"});
  // Without a fail option curl also exits with 0 on an HTTP error, so this shows only that the
  // daemon answered. That the gate is really on shows when the call is held.
  ASSERT_EQ(gated.exit_code, 0);
  CallerNode b(a.dial_addr());
  // The held call as the owner's list shows it, and the id of its request in the approval
  // API, which the decision names.
  auto held = [&](std::string& listed, std::string& id) {
    return wait_until(
        [&] {
          json list = get_json(a.url("/approvals"));
          if (!list.is_object() || list.value("count", 0) != 1) return false;
          // The pending queue needs the owner's secret in a header, while the list above is read
          // without one.
          json queue = json::parse(
              curl({"-s", a.url("/approvals/pending"), "-H", "X-Zelk-Auth: chat-owner-secret"}).out,
              nullptr, false);
          if (!queue.is_array() || queue.size() != 1) return false;
          listed = list["pending"][0]["id"].get<std::string>();
          id = queue[0]["id"].get<std::string>();
          return true;
        },
        20s);
  };

  // The first call is listed and approved (the word after the id is ignored).
  std::optional<Result<agent::capability::ExecOutput>> first;
  // The call blocks until somebody decides, so it needs its own thread. The jthread is declared
  // after the result it writes, so if an assertion returns early it is joined before that result
  // is destroyed.
  std::jthread caller([&] { first = b.echo(a.peer_id(), json{{"text", "one"}}); });
  std::string listed, id;
  ASSERT_TRUE(held(listed, id));
  // The listing comes before the approval because a decided request is no longer pending.
  // "/approvals approve" without an id is expected to print the usage.
  auto chat = chat_script(a.home(), a.url(""),
                          {"/approvals", "/approvals policy", "/approve " + id + " extra",
                           "/approvals approve", "/approvals history"},
                          secret);
  ASSERT_EQ(chat.exit_code, 0) << chat.err;
  // The result is written by the other thread and may be read only after this join.
  caller.join();
  // Two levels: the optional tells whether the call returned at all, the Result inside whether it
  // succeeded.
  ASSERT_TRUE(first && *first) << (first ? first->error().message() : "no outcome");
  // The listing shows the id from the owner's list, whereas the approval line further down names
  // the id from the queue.
  EXPECT_NE(chat.out.find("  " + listed + "  cap=echo  from="), std::string::npos) << chat.out;
  EXPECT_NE(chat.out.find("Caps with approval gate enabled:\n  echo\n"), std::string::npos)
      << chat.out;
  EXPECT_NE(chat.out.find("✓ approved " + id + "\n"), std::string::npos) << chat.out;
  EXPECT_NE(chat.out.find("usage: /approvals [list|approve <id>|deny <id>|history|policy]\n"),
            std::string::npos)
      << chat.out;
  EXPECT_NE(chat.out.find("(no reverse-tool approval history"), std::string::npos) << chat.out;

  // The second is denied: the caller gets a refusal.
  std::optional<Result<agent::capability::ExecOutput>> second;
  std::jthread caller2([&] { second = b.echo(a.peer_id(), json{{"text", "two"}}); });
  ASSERT_TRUE(held(listed, id));
  // The listing now follows the decision, so it has to find nothing pending.
  chat = chat_script(a.home(), a.url(""), {"/deny " + id, "/approvals"}, secret);
  caller2.join();
  EXPECT_NE(chat.out.find("✓ denied " + id + "\n"), std::string::npos) << chat.out;
  // The refusal must arrive as an error value, so the call has to have returned before the Result
  // is examined.
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second) << "a denied call does not run";
  EXPECT_NE(chat.out.find("(nothing pending)"), std::string::npos) << chat.out;
}

TEST(ChatCommandsDaemon, SoulNewAndEditWithAScriptAsTheEditor) {
  Daemon a;
  write_file(a.state_dir() / "owner.json", "{}");
  const std::string id = "pal" + std::to_string(::getpid());
  // The editor writes the first version, and the second when it finds the first.
  const fs::path editor = a.home() / "editor.sh";
  // The script gets the file to edit as its argument and replaces it completely. A new file has no
  // 'first pal' in it, so v is first; the next edit finds that text and v becomes second. The
  // double dash keeps printf from reading the leading dashes of the format as options, and the
  // doubled backslashes leave the line breaks to printf. The last argument makes the file
  // executable, as an editor has to be.
  write_file(editor,
             "#!/bin/sh\n"
             "if grep -q 'first pal' \"$1\"; then v=second; else v=first; fi\n"
             "printf -- '---\\nid: " +
                 id +
                 "\\nshort: \"%s pal\"\\nllm: default:cat\\n---\\nYou repeat.\\n' \"$v\" > "
                 "\"$1\"\n",
             true);
  const std::vector<std::string> env{"EDITOR=" + editor.string()};
  // Returns the cap's whole JSON entry as text, in which the callers search for the short
  // description, or an empty string if the cap is not listed. The list may be the answer itself or
  // sit under "capabilities".
  auto short_of = [&]() -> std::string {
    json caps = get_json(a.url("/capabilities"));
    if (caps.is_object() && caps.contains("capabilities")) caps = caps["capabilities"];
    if (!caps.is_array()) return "";
    for (const auto& c : caps)
      if (c.value("id", "") == id) return c.dump();
    return "";
  };
  auto chat = chat_script(a.home(), a.url(""), {"/soul new " + id}, env);
  ASSERT_EQ(chat.exit_code, 0) << chat.err;
  EXPECT_NE(chat.out.find("→ opening "), std::string::npos) << chat.out;
  // Polled because the daemon's list need not show the new cap at the moment the chat ends.
  ASSERT_TRUE(wait_until([&] { return short_of().find("first pal") != std::string::npos; }, 10s))
      << chat.out << short_of();
  // The second edit command has no id, so it must print its usage and leave the exit code at 0.
  chat = chat_script(a.home(), a.url(""), {"/soul edit " + id, "/soul ls", "/soul edit"}, env);
  ASSERT_EQ(chat.exit_code, 0) << chat.err;
  // Only an edit that started from the saved first version can lead to "second", so this also
  // shows that the editor was given the current file.
  EXPECT_TRUE(wait_until([&] { return short_of().find("second pal") != std::string::npos; }, 10s))
      << chat.out << short_of();
  EXPECT_NE(chat.out.find(id + " "), std::string::npos) << chat.out;
  EXPECT_NE(chat.out.find("usage: /soul edit <id>\n"), std::string::npos) << chat.out;

  // The agent handler's new default becomes the chat's target; /rm takes the cap and its
  // targets away.
  chat = chat_script(a.home(), a.url(""),
                     {"/cap use " + id, "/current", "/rm " + id, "/current", "/caps"});
  ASSERT_EQ(chat.exit_code, 0) << chat.err;
  const auto used = chat.out.find("✓ default cap = " + id + "\n");
  ASSERT_NE(used, std::string::npos) << chat.out;
  // The search starts at the confirmation, so the bold id has to come from the "/current" that
  // follows it.
  const auto listed = chat.out.find("\x1b[1m" + id + "\x1b[0m", used);
  const auto removed = chat.out.find("/rm " + id);
  // A missing text gives npos, the largest value, so this also fails if the id was not listed
  // before the removal.
  EXPECT_LT(listed, removed) << chat.out;
  // Starts at the removal, so it is the second "/current" that has to report no targets.
  EXPECT_NE(chat.out.find("(no targets)", removed), std::string::npos) << chat.out;
  EXPECT_TRUE(wait_until([&] { return short_of().empty(); }, 10s)) << short_of();
}

// A stand-in for the patch routes: it records each request and answers by patch id.
constexpr const char* kPatchService = R"PY(
import json, sys
from http.server import BaseHTTPRequestHandler, HTTPServer
log = open(sys.argv[2], 'a')
class H(BaseHTTPRequestHandler):
    def answer(self, code, body):
        data = body.encode()
        self.send_response(code)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        log.write('GET ' + self.path + '\n'); log.flush()
        if self.path == '/workspace/patches/p%2F1/diff':
            self.answer(200, json.dumps({'diff': '--- a/x\n+++ b/x\n-old\n+new'}))
        else:
            self.answer(200, json.dumps({'patchId': 'p2', 'files': 1}))
    def do_POST(self):
        n = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(n).decode()
        log.write('POST ' + self.path + ' ' + body + '\n'); log.flush()
        if '/gone/' in self.path:
            self.answer(404, 'no such patch')
        elif self.path.endswith('/apply'):
            self.answer(200, json.dumps({'applied': 1, 'root': json.loads(body)['root']}))
        else:
            self.answer(200, '{}')
    def log_message(self, *a):
        pass
s = HTTPServer(('127.0.0.1', 0), H)
open(sys.argv[1], 'w').write(str(s.server_address[1]))
s.timeout = 30
while True:
    s.handle_request()
)PY";

TEST(ChatCommandsDaemon, PatchReviewAndAttachments) {
  test::TempDir tmp;
  write_file(tmp.path() / "svc.py", kPatchService);
  const fs::path port_file = tmp.path() / "port";
  const fs::path log = tmp.path() / "requests.log";
  // The arguments are the script, the file it writes its port to and its request log, in the order
  // in which the script reads them.
  Child service(tmp.path(), {(tmp.path() / "svc.py").string(), port_file.string(), log.string()},
                {}, "svc", "/usr/bin/python3");
  // The service binds to port 0, so the system picks a free one, and writes the number to the file
  // only after binding. Once the file has content, connections can be made.
  ASSERT_TRUE(wait_until([&] { return !slurp(port_file).empty(); }, 10s));
  // The two trailing slashes are deliberate: the request paths checked below begin with a single
  // slash, so the chat has to trim them.
  const std::string api = "http://127.0.0.1:" + slurp(port_file) + "//";
  const fs::path home = tmp.path() / "home";
  write_file(home / ".zelk" / "owner.json", "{}");
  // 3000 bytes are 2.9 KB and are shown as 2 KB, so the size is rounded down.
  write_file(tmp.path() / "notes.txt", std::string(3000, 'n'));

  // The same file is attached twice and counts as two attachments. The listing between the
  // attaching and the clearing shows both, the one after it none. For "/diff apply p2 /w s" only
  // the first word after the id is taken as the root.
  auto chat =
      chat_script(home, api,
                  {"/diff", "/diff p/1", "/diff p2", "/diff apply p2", "/diff apply p2 /w s",
                   "/diff reject gone", "/diff reject p3", "/attach",
                   "/attach " + (tmp.path() / "notes.txt").string(),
                   "/attach " + (tmp.path() / "notes.txt").string(), "/attach", "/attach clear",
                   "/attach", "/attach " + (tmp.path() / "none").string()});
  ASSERT_EQ(chat.exit_code, 0) << chat.err;
  const std::string& out = chat.out;
  const std::string Y = "\x1b[33m✗\x1b[0m ";
  const std::string G = "\x1b[32m●\x1b[0m ";
  // Each text must occur somewhere in the output, in no set order. An answer with a diff is
  // printed as the plain diff; the other answer is printed as compact JSON with its keys sorted,
  // so files comes before patchId although the service sends them the other way round. The result
  // of an apply is indented.
  for (const std::string& want : std::vector<std::string>{
           std::string("usage: /diff <patchId> | apply <patchId> <root> | reject <patchId>\n"),
           std::string("--- a/x\n+++ b/x\n-old\n+new\n"),
           std::string("{\"files\":1,\"patchId\":\"p2\"}\n"),
           std::string("usage: /diff apply <patchId> <root>\n"),
           std::string("{\n  \"applied\": 1,\n  \"root\": \"/w\"\n}\n"),
           Y + "reject failed: HTTP 404 Not Found: no such patch\n",
           G + "rejected p3\n",
           "\x1b[2m(no pending attachments)\x1b[0m  用 \x1b[36m/attach <path>\x1b[0m "
           "添加一个文件附件到下条消息\n",
           "\x1b[32m✚\x1b[0m attached notes.txt (text/plain, inline 2 KB)\n",
           G + "pending: 2 attachment(s) for next message\n    \x1b[2m- notes.txt (text/plain, "
               "inline 2 KB)\x1b[0m\n    \x1b[2m- notes.txt",
           G + "cleared 2 pending attachment(s)\n",
           Y + "attachment: cannot find / read " + (tmp.path() / "none").string(),
       })
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n---\n" << out;
  // The ids travel percent-encoded; the apply body names the root.
  const std::string requests = slurp(log);
  // The slash in p/1 becomes %2F; left as it is, it would split the id into two path segments.
  EXPECT_NE(requests.find("GET /workspace/patches/p%2F1/diff\n"), std::string::npos) << requests;
  EXPECT_NE(requests.find("POST /workspace/patches/p2/apply {\"root\":\"/w\"}\n"),
            std::string::npos)
      << requests;
  EXPECT_EQ(requests.find("apply p2\n"), std::string::npos);
  // The service loops without an end of its own, so it has to be told to stop.
  service.signal(SIGTERM);
}

// The publishers of "/publish tool --mcp" and "--http" serve until they are stopped: the chat
// runs them beside itself, goes on with the next lines while their caps serve, and stops them
// when it ends.
TEST(ChatCommandsDaemon, PublishedToolsServeWhileTheChatGoesOn) {
  Daemon a;
  write_file(a.state_dir() / "owner.json", "{}");
  test::TempDir tmp;
  // The path is passed to the MCP server as an argument, and the process id found there later
  // tells whether that server has ended.
  const fs::path pid_file = tmp.path() / "mcp.pid";
  write_file(tmp.path() / "tools.py", zelk::chat_test::kStdioMcpServer);
  const std::string web = "web" + std::to_string(::getpid());
  const auto started = std::chrono::steady_clock::now();
  // The tool server is published first because "/use shout" needs its tool to be registered. The
  // plain line at the end then goes to that tool as a call. No line calls the HTTP cap, so its
  // target does not have to answer.
  auto chat = chat_script(
      a.home(), a.url(""),
      {"/publish tool --mcp python3 " + (tmp.path() / "tools.py").string() + " " +
           pid_file.string(),
       "/publish tool --http http://127.0.0.1:9/none --id " + web, "/use shout", "hello there"});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(chat.exit_code, 0) << chat.out << chat.err;
  // Both publishers would serve on until stopped, so a chat that waited for them would not get to
  // its end by itself.
  EXPECT_LT(took, 60s) << "the chat does not wait for its publishers";
  EXPECT_NE(chat.out.find("[mcp-proxy] 1 tool(s) found:\n  - shout (upper case)\n"),
            std::string::npos)
      << chat.out;
  EXPECT_NE(chat.out.find("[publish-mcp] tools registered.\n"), std::string::npos) << chat.out;
  // This message is looked for in the error stream, while those of the MCP publisher are expected
  // in the normal output.
  EXPECT_NE(chat.err.find("[publish] ✅ '" + web + "' registered; waiting for tasks...\n"),
            std::string::npos)
      << chat.err;
  // The hint to stop a publisher by keyboard must not appear, since here the chat ends it.
  EXPECT_EQ(chat.out.find("Ctrl-C"), std::string::npos) << chat.out;
  // The line after both publishers was answered by the MCP tool through the daemon.
  EXPECT_NE(chat.out.find("HELLO THERE"), std::string::npos) << chat.out << chat.err;
  // The chat ended its publishers: the MCP server is gone and the caps leave the daemon.
  const pid_t server = static_cast<pid_t>(std::stol(slurp(pid_file)));
  // Signal 0 delivers nothing and only tests whether the process exists. It is polled because an
  // ended process still counts as existing until its parent, or whoever inherits it, has collected
  // it.
  EXPECT_TRUE(wait_until([&] { return ::kill(server, 0) != 0; }, 10s)) << "server " << server;
  EXPECT_TRUE(wait_until(
      [&] {
        // The ids are searched with their quotes, so only a complete JSON string matches and not a
        // longer text containing the same letters. Both caps have to be gone in the same answer.
        const std::string caps = curl({"-s", a.url("/capabilities")}).out;
        return caps.find("\"shout\"") == std::string::npos &&
               caps.find("\"" + web + "\"") == std::string::npos;
      },
      20s))
      << curl({"-s", a.url("/capabilities")}).out;
}
