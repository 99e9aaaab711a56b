// The cap publishing, inspection and bridge commands as the real binary against real
// daemons and real counterparts: a python3 HTTP service and JSON-lines program behind
// `publish-backend`, the reference MCP server behind `publish mcp`, a python3 runner that
// applies the outside agent's hook contract to `bridge perm-hook`, and the settings file of
// `bridge enable-claude-hook`.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zelk::daemon_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a child process can open it.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

// Posts through curl, which is told to append a newline and the status code after the body. The
// pair is the status and the body without that suffix.
std::pair<int, std::string> post_json(const std::string& url, const json& body,
                                      const std::vector<std::string>& headers = {}) {
  std::vector<std::string> args{"-s",
                                "-w",
                                "\n%{http_code}",
                                "-X",
                                "POST",
                                "-H",
                                "Content-Type: application/json",
                                "--data-binary",
                                body.dump()};
  for (const auto& h : headers) args.insert(args.end(), {"-H", h});
  args.push_back(url);
  const std::string out = curl(args).out;
  // The body may hold newlines of its own, so the last one is the separator: "a\nb\n200" splits
  // into 200 and "a\nb".
  const auto nl = out.rfind('\n');
  // Without a separator there is no status to read. The 0 returned is what call_through takes as a
  // reason to try again.
  if (nl == std::string::npos) return {0, out};
  return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

// Calls `cap` of `serving` through `caller`'s /call until the reply is no routing failure.
json call_through(const Daemon& serving, const Daemon& caller, const std::string& cap,
                  const json& input) {
  // The request goes to the caller's API but names the serving daemon by its dial address, so the
  // call has to cross from one daemon to the other.
  const json body = {{"peer", serving.dial_addr()}, {"capability", cap}, {"input", input}};
  // Declared outside the lambda so that the last attempt survives the wait. The result of the wait
  // is not checked: after 30 seconds the last reply is returned even if it is still a routing
  // failure, and the test's own expectations report it.
  json reply;
  wait_until(
      [&] {
        auto [status, text] = post_json(caller.url("/call"), body);
        // The last argument turns off exceptions, so text that is no JSON gives a discarded value
        // instead of ending the test.
        reply = json::parse(text, nullptr, false);
        // A failed task may come back as plain text: kept as a JSON string.
        if (reply.is_discarded()) reply = json(text);
        const std::string shown = reply.dump();
        // Other failures end the wait too, so a test can look at a backend's HTTP 500. A status of
        // 0 means that curl got no answer at all. The match is on text, so a cap whose own reply
        // contains "not found" would be called again until the time is up.
        return status != 0 && shown.find("unknown capability") == std::string::npos &&
               shown.find("not found") == std::string::npos &&
               shown.find("no such") == std::string::npos;
      },
      30s);
  return reply;
}

// Accepts a bare array as well as an object that wraps it. An empty or broken reply parses to a
// discarded value, which is neither, so the answer is false and the function can be polled while a
// daemon is still starting.
bool cap_listed(const Daemon& d, const std::string& id) {
  auto caps = json::parse(curl({d.url("/capabilities")}).out, nullptr, false);
  if (caps.is_object() && caps.contains("capabilities")) caps = caps["capabilities"];
  if (!caps.is_array()) return false;
  for (const auto& c : caps)
    if (c.is_object() && c.value("id", "") == id) return true;
  return false;
}

// ---- publish-backend ------------------------------------------------------------------------

constexpr const char* kHttpService = R"PY(
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers['Content-Length'])))
        mode = body.get('mode')
        if mode == 'fail':
            out, ctype, status = ('E' * 300).encode(), 'text/plain', 500
        elif mode == 'text':
            out, ctype, status = b'{"looks":"json"}', 'text/plain', 200
        else:
            seen = {'x-team': self.headers.get('X-Team'), 'echo': body}
            out, ctype, status = json.dumps(seen).encode(), 'application/json; charset=utf-8', 200
        self.send_response(status)
        self.send_header('Content-Type', ctype)
        self.send_header('Content-Length', str(len(out)))
        self.end_headers()
        self.wfile.write(out)
s = http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H)
s.serve_forever()
)PY";

// Answers one line per request line. The flush is needed because Python buffers output to a pipe
// in blocks, and the reader would wait for a reply that was never sent. A request with "die" ends
// the program without an answer.
constexpr const char* kLineProgram = R"PY(
import json, sys, time
for line in sys.stdin:
    req = json.loads(line)
    if req.get('die'):
        sys.exit(0)
    time.sleep(req.get('sleep', 0))
    print(json.dumps({'n': req.get('n')}), flush=True)
)PY";

// The service picks its reply by the "mode" of the request: an error of 300 characters, JSON text
// labelled as plain text, or an echo in real JSON. The three calls below take these branches in
// the order echo, text, fail.
TEST(PublishBackend, HttpServiceAnswersByContentTypeAndCutsFailures) {
  test::TempDir tmp;
  write_text(tmp.path() / "svc.py", kHttpService);
  const std::uint16_t port = free_port();
  Child service(tmp.path(), {(tmp.path() / "svc.py").string(), std::to_string(port)}, {}, "svc",
                "/usr/bin/python3");
  // The cap is published on the first daemon and called through the second, so the replies below
  // have also passed between daemons.
  Daemon a, b;
  Child pub(a.home(),
            {"publish-backend", "--id", "svc", "--description", "python service", "--backend",
             "http://127.0.0.1:" + std::to_string(port) + "/task", "--header", "X-Team: one",
             "--header", "X-Team:two", "--header", "no colon here", "--daemon-url", a.url("")},
            base_env(a.home()), "pub-http");
  // Registration happens in a separate process, so it has to be polled for. The publisher's error
  // output is shown on failure because that is where its progress goes.
  ASSERT_TRUE(wait_until([&] { return cap_listed(a, "svc"); }, 20s)) << pub.err();

  json ok = call_through(a, b, "svc", {{"q", 1}});
  // Of the two X-Team headers the later wins, and it was given without a space after the colon.
  // The header with no colon at all must not keep the publisher from starting.
  EXPECT_EQ(ok["result"]["x-team"], "two") << ok;
  EXPECT_EQ(ok["result"]["echo"]["q"], 1) << ok;
  json text = call_through(a, b, "svc", {{"mode", "text"}});
  // The body looks like JSON but is labelled text/plain. The label decides, so the body comes back
  // as a string under "text" and is not parsed.
  EXPECT_EQ(text["result"], json({{"text", "{\"looks\":\"json\"}"}})) << text;
  json fail = call_through(a, b, "svc", {{"mode", "fail"}});
  // The service sends 300 characters and 200 may come back. This check alone would also pass on an
  // uncut body; the search for 201 in a row below is what proves the cut.
  EXPECT_NE(fail.dump().find("HTTP 500 Internal Server Error: " + std::string(200, 'E')),
            std::string::npos)
      << fail;
  EXPECT_EQ(fail.dump().find(std::string(201, 'E')), std::string::npos) << fail;

  const std::string err = pub.err();
  EXPECT_NE(err.find("[publish] id=svc  kind=tool\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[publish] self-check"), std::string::npos) << err;
  EXPECT_NE(err.find("[publish] ✅ 'svc' registered; waiting for tasks"), std::string::npos) << err;
}

// The backend here is a child program that reads requests on its standard input. Replies carry
// back the request's "n", which shows whether an answer reached the call it belongs to.
TEST(PublishBackend, LineProgramAnswersInOrderAndFailsOnceItDied) {
  test::TempDir tmp;
  write_text(tmp.path() / "lines.py", kLineProgram);
  Daemon a, b;
  Child pub(a.home(),
            {"publish-backend", "--id", "lines", "--description", "json lines", "--backend-cmd",
             "python3 " + (tmp.path() / "lines.py").string(), "--daemon-url", a.url("")},
            base_env(a.home()), "pub-lines");
  ASSERT_TRUE(wait_until([&] { return cap_listed(a, "lines"); }, 20s)) << pub.err();
  // Warm the route, then three calls at once: each gets its own answer back.
  EXPECT_EQ(call_through(a, b, "lines", {{"n", 0}})["result"]["n"], 0);
  std::vector<std::thread> callers;
  // Sized before the threads start, so each writes to an element of its own and the vector never
  // reallocates under them.
  std::vector<json> replies(3);
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&, i] {
      // The index is captured by value because the loop variable changes while the threads run.
      // The sleep of 0.3 seconds in the backend makes the three calls overlap, so mixed up answers
      // would show.
      replies[i] = call_through(a, b, "lines", {{"n", i + 1}, {"sleep", 0.3}});
    });
  // The threads write into replies by reference, so all must be joined before it is read.
  for (auto& t : callers) t.join();
  // Thread 2 sent n = 3 and must get 3 back, whichever call was served first.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(replies[i]["result"]["n"], i + 1) << replies[i];

  (void)call_through(a, b, "lines", {{"die", true}});
  // The reply to the "die" call is ignored; what counts is that a later call fails with a clear
  // reason instead of hanging.
  json after = call_through(a, b, "lines", {{"n", 9}});
  const std::string text = after.dump();
  // Which text appears depends on where the dead program is noticed: at the end of its output when
  // reading, or as a broken pipe when writing the request.
  EXPECT_TRUE(text.find("subprocess closed stdout (early exit?)") != std::string::npos ||
              text.find("Broken pipe") != std::string::npos)
      << text;
  EXPECT_NE(pub.err().find("[publish] backend-cmd subprocess started: python3 "),
            std::string::npos);
}

// No daemon is started here, so each message has to come from checking the arguments, before a
// failed connection could hide it.
TEST(PublishBackend, ArgumentErrorsComeFirst) {
  test::TempDir home;
  // Each row is wrong in a single respect, so its message cannot come from another check. A
  // command of blanks counts as empty, and a schema file that cannot be read is reported with its
  // path.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--id", "", "--description", "d", "--backend", "http://x"}, "--id required"},
      {{"--id", "a", "--description", "", "--backend", "http://x"}, "--description required"},
      {{"--id", "a", "--description", "d"}, "specify either --backend <url> or --backend-cmd"},
      {{"--id", "a", "--description", "d", "--backend-cmd", "   "}, "backend-cmd is empty"},
      {{"--id", "a", "--description", "d", "--backend", "http://x", "--schema",
        "/nonexistent/s.json"},
       "read /nonexistent/s.json"},
  };
  for (const auto& [args, message] : cases) {
    std::vector<std::string> full{"publish-backend"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = run_zelk(home.path(), full, {}, 20);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}

// ---- publish mcp ----------------------------------------------------------------------------

constexpr const char* kStatelessMcp = R"PY(
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_POST(self):
        msg = json.loads(self.rfile.read(int(self.headers['Content-Length'])))
        if 'id' not in msg:
            self.send_response(202); self.send_header('Content-Length', '0'); self.end_headers(); return
        m = msg['method']
        if m == 'initialize':
            res = {'protocolVersion': '2025-06-18', 'capabilities': {'tools': {}}, 'serverInfo': {'name': 's', 'version': '1'}}
        elif m == 'tools/list':
            res = {'tools': [{'name': 'shout', 'description': 'upper case', 'inputSchema': {'type': 'object'}},
                             {'name': 'bad/name', 'inputSchema': {'type': 'object'}}]}
        elif m == 'tools/call':
            res = {'content': [{'type': 'text', 'text': msg['params']['arguments']['text'].upper()}]}
        else:
            res = {}
        out = json.dumps({'jsonrpc': '2.0', 'id': msg['id'], 'result': res}).encode()
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(out)))
        self.end_headers()
        self.wfile.write(out)
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
)PY";

// The server offers two tools, one with a slash in its name. It keeps no session and answers in
// plain JSON, so the publisher has to manage without a session id or an event stream.
TEST(PublishMcpServer, StatelessHttpServerToolsBecomeCapsAndOddNamesAreRefused) {
  test::TempDir tmp;
  write_text(tmp.path() / "mcp.py", kStatelessMcp);
  const std::uint16_t port = free_port();
  Child server(tmp.path(), {(tmp.path() / "mcp.py").string(), std::to_string(port)}, {}, "mcp",
               "/usr/bin/python3");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  // curl prints 000 as long as nothing accepts the connection. The server has no handler for GET
  // and answers with an error status, which is enough to show that it is listening.
  ASSERT_TRUE(wait_until(
      [&] {
        return curl({"-o", "/dev/null", "-w", "%{http_code}", url}).out != "000";
      },
      20s));
  Daemon a, b;
  Child pub(a.home(), {"publish", "--api", a.url(""), "mcp", "--transport", "http", url},
            base_env(a.home()), "pub-mcp-http");
  // There is no separate wait for registration: until the cap exists the reply is a routing
  // failure, which call_through retries.
  json reply = call_through(a, b, "shout", {{"text", "hello"}});
  // The input was in lower case, so the capitals prove that the tool itself ran.
  EXPECT_NE(reply.dump().find("HELLO"), std::string::npos) << reply;
  const std::string out = pub.out();
  EXPECT_NE(out.find("[publish-mcp] Http → " + url + "\n"), std::string::npos) << out;
  // The listing shows what the server offers, before names are judged, so the refused tool appears
  // in it too. A tool without a description gets empty brackets.
  EXPECT_NE(out.find("[mcp-proxy] 2 tool(s) found:\n  - shout (upper case)\n  - bad/name ()\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("zelk publish mcp --transport http " + url + "\n"), std::string::npos) << out;
  EXPECT_NE(pub.err().find("not a plain name; not published"), std::string::npos) << pub.err();
  // The call to "shout" worked above, so one refused name does not keep the other tool from being
  // published.
  EXPECT_FALSE(cap_listed(a, "bad/name"));
}

// ---- bridge perm-hook -----------------------------------------------------------------------

// Runs the hook as the outside agent does: the tool use on standard input; exit 0 means its
// standard output is the decision, exit 2 blocks the tool, anything else is a hook error.
constexpr const char* kHookRunner = R"PY(
import json, subprocess, sys
tool_use = {'tool_name': 'Bash', 'tool_input': {'command': 'ls'}, 'session_id': 's1',
            'cwd': '/tmp', 'extra': 1}
p = subprocess.run(sys.argv[1:], input=json.dumps(tool_use), capture_output=True, text=True,
                   timeout=60)
if p.returncode == 2:
    print('blocked')
elif p.returncode != 0:
    print('hook-error', p.returncode)
else:
    out = json.loads(p.stdout)['hookSpecificOutput']
    assert out['hookEventName'] == 'PreToolUse'
    print(out['permissionDecision'], out['permissionDecisionReason'])
)PY";

// Gives the runner the hook's whole command line and returns what it prints: the decision, a
// space, the reason and a newline. If the runner itself raises an exception, its standard output
// is empty and the comparisons in the test fail.
std::string run_hook(const fs::path& runner, const std::vector<std::string>& env,
                     const std::string& daemon) {
  std::vector<std::string> args{
      runner.string(), test::zelk_binary(), "bridge", "perm-hook", "--cap-id",
      "coder",         "--daemon",          daemon};
  return test::run_process("/usr/bin/python3", args, env).out;
}

// Walks the hook through its outcomes: nothing stored, allowed, denied, daemon down, daemon silent
// and bad input. The runner sends the same tool and session each time, so a stored decision
// applies to the next run against the same daemon.
TEST(PermHook, StoredDecisionsAndEveryFailureMapToTheContract) {
  test::TempDir tmp;
  write_text(tmp.path() / "runner.py", kHookRunner);
  const fs::path runner = tmp.path() / "runner.py";
  const std::string secret = "hook-secret";
  // The daemon gets its token with the "Bearer " prefix, while the hook and the curl calls use the
  // bare value. Both forms have to match.
  Daemon a({}, {"ZELK_AUTH_TOKEN=Bearer " + secret});
  const std::vector<std::string> env{"HOME=" + tmp.path().string(), "ZELK_ADMIN_TOKEN=" + secret,
                                     "USER=tester"};

  // Nothing stored: the owner is asked (a pending approval appears).
  std::string none = run_hook(runner, env, a.url("/"));
  // The address was passed with a trailing slash, and the reason repeats it as given.
  EXPECT_EQ(none, "ask zelk daemon @ " + a.url("/") + "\n");
  auto pending = json::parse(
      curl({a.url("/approvals/pending"), "-H", "X-Zelk-Auth: " + secret}).out, nullptr, false);
  // Has to stop the test when it fails, since the next line reads the first element.
  ASSERT_TRUE(pending.is_array() && !pending.empty()) << pending;
  const std::string id = pending[0].value("id", "");
  // The owner allows: stored for this cap, tool and session.
  auto decided = post_json(a.url("/approvals/" + id + "/decide"), {{"decision", "allow"}},
                           {"X-Zelk-Auth: " + secret});
  ASSERT_EQ(decided.first, 200) << decided.second;
  // The same tool use as before now gets the stored answer. The daemon address is written without
  // the slash this time, which makes no difference to the decision.
  EXPECT_EQ(run_hook(runner, env, a.url("")), "allow zelk daemon @ " + a.url("") + "\n");

  // A denied session.
  Daemon d({}, {"ZELK_AUTH_TOKEN=Bearer " + secret});
  (void)run_hook(runner, env, d.url(""));
  auto pending_d =
      json::parse(curl({d.url("/approvals/pending"), "-H", "X-Zelk-Auth: " + secret}).out);
  // This second daemon knows nothing of the approval stored in the first, so its hook run left a
  // request of its own to deny.
  ASSERT_FALSE(pending_d.empty());
  ASSERT_EQ(post_json(d.url("/approvals/" + pending_d[0].value("id", "") + "/decide"),
                      {{"decision", "deny"}}, {"X-Zelk-Auth: " + secret})
                .first,
            200);
  // A refusal is reported as a decision with exit status 0. With status 2 the runner would print
  // "blocked" and this would fail.
  EXPECT_EQ(run_hook(runner, env, d.url("")), "deny zelk daemon @ " + d.url("") + "\n");

  // A daemon that is down, one that accepts and never answers, and bad input: ask, exit 0.
  const std::uint16_t closed = free_port();
  // Nothing listens on the port, so the connection is refused at once and the reason names the
  // request that failed.
  const std::string down = run_hook(runner, env, "http://127.0.0.1:" + std::to_string(closed));
  EXPECT_TRUE(down.starts_with("ask zelk perm-hook: POST http://127.0.0.1:")) << down;
  // The kernel completes connections for a listening socket even if accept is never called. The
  // hook can therefore connect and send its request, but no answer comes.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  // The port in addr was 0, so bind chose a free one. getsockname writes it back in network byte
  // order, hence the ntohs below.
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string hang =
      run_hook(runner, env, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  ::close(listener);
  EXPECT_TRUE(hang.starts_with("ask zelk perm-hook: ")) << hang;
  // The hook must give up within the 60 seconds that the runner allows. Otherwise the runner
  // raises an exception and prints no decision.
  EXPECT_NE(hang.find("timed out"), std::string::npos) << hang;

  // With "sh -c" the first argument after the script becomes $0, so the program's path needs no
  // quoting inside the script text.
  auto no_cap = test::run_process("/bin/sh",
                                  {"-c",
                                   "echo '{\"tool_name\":\"Bash\",\"tool_input\":{}}' | \"$0\" "
                                   "bridge perm-hook --token hook-secret",
                                   test::zelk_binary()},
                                  {"HOME=" + tmp.path().string()});
  // A missing cap id is a setup error, yet the status stays 0, since the runner treats statuses
  // other than 0 and 2 as hook errors and ignores the output.
  EXPECT_EQ(no_cap.exit_code, 0);
  EXPECT_NE(no_cap.out.find("\"permissionDecision\":\"ask\""), std::string::npos) << no_cap.out;
  EXPECT_NE(no_cap.out.find("ZELK_CAP_ID required (env or --cap-id)"), std::string::npos);
  // The cap id is given here, so the check that failed above passes and the incomplete tool use is
  // what gets reported.
  auto bad = test::run_process(
      "/bin/sh",
      {"-c",
       "echo '{\"tool_name\":\"Bash\"}' | \"$0\" bridge perm-hook --cap-id c --token hook-secret",
       test::zelk_binary()},
      {"HOME=" + tmp.path().string()});
  EXPECT_EQ(bad.exit_code, 0);
  EXPECT_NE(bad.out.find("missing field `tool_input`"), std::string::npos) << bad.out;
  // The token never shows.
  for (const auto* r : {&no_cap, &bad}) {
    EXPECT_EQ(r->out.find(secret), std::string::npos);
    EXPECT_EQ(r->err.find(secret), std::string::npos);
  }
}

// ---- bridge enable-claude-hook --------------------------------------------------------------

TEST(EnableClaudeHook, MergesKeepsModeFollowsLinksAndRefusesNonObjects) {
  test::TempDir tmp;
  // The real file and the link sit in different folders, so an update that replaced the link would
  // leave the real file unchanged.
  const fs::path real = tmp.path() / "real" / "settings.json";
  fs::create_directories(real.parent_path());
  write_text(real,
             R"({"zeta":1,"allowedTools":["Read"],"disallowedTools":["X"],"alpha":{"b":1,"a":2}})");
  ::chmod(real.c_str(), 0640);
  const fs::path link = tmp.path() / "link.json";
  fs::create_symlink(real, link);
  auto r = run_zelk(tmp.path(), {"bridge", "enable-claude-hook", "--allow", "Write", "--allow",
                                 "Edit", "--cap-id", "ignored", "--path", link.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The message shows the lists passed on the command line, not the merged file: disallowedTools
  // is printed as empty although the file keeps its "X".
  EXPECT_EQ(r.out, "zelk: updated Claude Code settings at " + link.string() +
                       "\nzelk: allowedTools=[\"Write\", \"Edit\"] disallowedTools=[]\n");
  // Renaming a new file over the given path would have turned the link into a plain file.
  EXPECT_TRUE(fs::is_symlink(link));
  // A list that is passed replaces the old one, so "Read" is gone. A list that is not passed
  // stays, as do unrelated members. Keys come out sorted at both levels, with an indent of two and
  // no newline at the end.
  EXPECT_EQ(
      slurp(real),
      "{\n  \"allowedTools\": [\n    \"Write\",\n    \"Edit\"\n  ],\n  \"alpha\": {\n    "
      "\"a\": 2,\n    \"b\": 1\n  },\n  \"disallowedTools\": [\n    \"X\"\n  ],\n  \"zeta\": 1\n}");
  struct stat st {};
  ::stat(real.c_str(), &st);
  // The mask drops the file type bits. The mode set before the update must survive, even if the
  // content is written to a new file first.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A new file under HOME: owner-only, its folder created.
  auto fresh = run_zelk(tmp.path(), {"bridge", "enable-claude-hook", "--disallow", "Bash"});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  const fs::path made = tmp.path() / ".claude" / "settings.json";
  // The list that was not passed is absent, not written as an empty array.
  EXPECT_EQ(json::parse(slurp(made)), json({{"disallowedTools", {"Bash"}}}));
  ::stat(made.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const fs::path arr = tmp.path() / "array.json";
  write_text(arr, "[1,2]");
  auto refused = run_zelk(tmp.path(),
                          {"bridge", "enable-claude-hook", "--allow", "R", "--path", arr.string()});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(
      refused.err.find("top-level is array (expected JSON object); refusing non-destructive merge"),
      std::string::npos)
      << refused.err;
  // The refusal has to come before anything is written, so the file keeps its exact text.
  EXPECT_EQ(slurp(arr), "[1,2]");
  auto nothing = run_zelk(tmp.path(), {"bridge", "enable-claude-hook"});
  EXPECT_NE(nothing.err.find("nothing to write: pass --allow <tool> and/or --disallow <tool>"),
            std::string::npos);
}

// Kills the command after a varying delay and checks that the settings file is still one of two
// complete versions. An update that truncated the file and wrote it in place could be caught half
// done.
TEST(EnableClaudeHook, KillMidWriteLeavesTheOldOrTheNewFileWhole) {
  test::TempDir tmp;
  const fs::path path = tmp.path() / "settings.json";
  json old = json::object();
  // The values alone come to 20000 times 50 characters, a million bytes, which makes the write
  // long enough for a kill to fall inside it.
  for (int i = 0; i < 20000; ++i) old["member" + std::to_string(i)] = std::string(50, 'v');
  write_text(path, old.dump(2));
  json expected_new = old;
  expected_new["allowedTools"] = {"Read"};
  // The fixed seed repeats the same delays in each run of the test, though where a kill lands
  // still depends on the machine.
  std::mt19937 rng(7);
  int saw_new = 0;
  for (int round = 0; round < 12; ++round) {
    Child c(tmp.path(),
            {"bridge", "enable-claude-hook", "--allow", "Read", "--path", path.string()},
            base_env(tmp.path()), "hook" + std::to_string(round));
    // The delay is 0 to 59 milliseconds, so kills may fall before, during or after the write.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 60));
    c.signal(SIGKILL);
    // The process must be gone before the file is read, or the read could race with a write still
    // under way.
    c.wait(5s);
    // A file cut short gives a discarded value here, which the next line reports together with the
    // round.
    json now = json::parse(slurp(path), nullptr, false);
    ASSERT_FALSE(now.is_discarded()) << "round " << round;
    // Comparing whole documents also catches a file that parses but has lost members.
    EXPECT_TRUE(now == old || now == expected_new) << "round " << round;
    // Restores the old content so that the next round has a change to make. Otherwise a later
    // round would find the new version without having written it.
    if (now == expected_new) {
      ++saw_new;
      write_text(path, old.dump(2));
    }
  }
  // The count is not checked, since timing decides it.
  SUCCEED() << saw_new << " rounds finished before the kill";
}

// ---- inspection commands against two daemons ------------------------------------------------

TEST(InspectCommands, CapabilitiesPsLsCleanupAndVisibility) {
  Daemon a, b;
  // capabilities
  auto list = run_zelk(a.home(), {"capabilities", "--api", a.url("//")});
  // The address was passed with two slashes at the end, and the request must still reach the right
  // path.
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find(" capabilities on this node:\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("] echo\n"), std::string::npos) << list.out;
  auto as_json = run_zelk(a.home(), {"capabilities", "--json", "--api", a.url("")});
  auto doc = json::parse(as_json.out, nullptr, false);
  ASSERT_TRUE(doc.is_object() && doc["capabilities"].is_array()) << as_json.out;
  auto detail = run_zelk(a.home(), {"capabilities", "echo", "--api", a.url("")});
  EXPECT_TRUE(detail.out.starts_with("id:           echo\n")) << detail.out;
  auto unknown = run_zelk(a.home(), {"capabilities", "nope", "--json", "--api", a.url("")});
  EXPECT_EQ(unknown.exit_code, 1);
  // The error stays plain text even with --json, and goes on to list the known ids.
  EXPECT_NE(unknown.err.find("capability not found: nope\nknown: "), std::string::npos);
  // After one call the stats show up.
  (void)call_through(a, b, "echo", {{"message", "hi"}});
  auto with_stats = run_zelk(b.home(), {"capabilities", "--api", b.url("")});
  auto detail_a = run_zelk(a.home(), {"capabilities", "echo", "--api", a.url("")});
  // The first daemon served the call, so the stats are looked for there and not on the caller.
  EXPECT_NE(detail_a.out.find("stats:        total "), std::string::npos) << detail_a.out;
  auto down = run_zelk(a.home(), {"capabilities", "--api", "http://127.0.0.1:1"});
  EXPECT_NE(down.exit_code, 0);
  EXPECT_NE(down.err.find("zelk daemon 没在跑（http://127.0.0.1:1）"), std::string::npos)
      << down.err;

  // ps
  auto ps_all = run_zelk(a.home(), {"ps", "--all", "--api", a.url("/")});
  ASSERT_EQ(ps_all.exit_code, 0) << ps_all.err;
  // Either form is fine, since the test does not fix whether a task is still on record by now.
  EXPECT_TRUE(ps_all.out.starts_with("TASK       CAP") || ps_all.out == "(no active tasks)\n")
      << ps_all.out;
  auto ps_json = run_zelk(a.home(), {"ps", "--json", "--api", a.url("")});
  EXPECT_TRUE(json::parse(ps_json.out, nullptr, false).is_array()) << ps_json.out;

  // ls over exactly the two daemons' ports
  const std::uint16_t lo = std::min(a.api_port(), b.api_port());
  const std::uint16_t hi = std::max(a.api_port(), b.api_port());
  // The scan covers the ports between the two daemons, so it is skipped when they are 200 or more
  // apart.
  if (hi - lo < 200) {
    auto ls = run_zelk(a.home(), {"ls", "--port-start", std::to_string(lo), "--port-end",
                                  std::to_string(hi), "--json"});
    auto found = json::parse(ls.out, nullptr, false);
    ASSERT_TRUE(found.is_array()) << ls.out << ls.err;
    std::set<std::string> ids;
    for (const auto& d : found) ids.insert(d.value("peerId", ""));
    // Other daemons may be listening within the range, so both ids must be present but more are
    // allowed.
    EXPECT_TRUE(ids.contains(a.peer_id()) && ids.contains(b.peer_id())) << ls.out;
    auto peers = run_zelk(a.home(), {"ls", "--peers", "--port-start", std::to_string(lo),
                                     "--port-end", std::to_string(hi)});
    EXPECT_NE(peers.out.find("=== :" + std::to_string(a.api_port()) + "  peerId="),
              std::string::npos)
        << peers.out;
  }
  auto backwards = run_zelk(a.home(), {"ls", "--port-start", "9", "--port-end", "8"});
  EXPECT_NE(backwards.err.find("--port-start (9) > --port-end (8)"), std::string::npos);

  // cleanup-zombies and visibility-purge
  auto cleanup = run_zelk(a.home(), {"cleanup-zombies", "--api", a.url("")});
  ASSERT_EQ(cleanup.exit_code, 0) << cleanup.err;
  // Both daemons were started by this test, so no bridge process of theirs can be older than 30
  // minutes.
  EXPECT_EQ(cleanup.out, "killed 0 bridge subprocess(es) started_at > 30 min ago\n");
  auto pub = run_zelk(a.home(), {"visibility-purge", "--api", a.url("")});
  EXPECT_EQ(pub.exit_code, 0) << pub.err;
  // A public daemon has nothing to purge, which counts as success. The last check below runs the
  // same command under another level and expects failure.
  EXPECT_EQ(pub.out, "Visibility is public — nothing to purge.\n");

  // /info follows the access level as POST /access changes it, and so does the purge.
  auto info_visibility = [&] {
    // A reply without the field gives "?", which equals none of the expected values.
    return json::parse(curl({a.url("/info")}).out, nullptr, false).value("visibility", "?");
  };
  EXPECT_EQ(info_visibility(), "public");
  // The level that is set and the visibility shown use different words. The order matters: the
  // loop ends on "friends", and the purge after it expects the daemon to be gated.
  for (const auto& [level, shown] : {std::pair{"private", "unlisted"}, {"friends", "gated"}}) {
    auto set = curl({"-s", "-H", "X-Zelk-Admin-Token: " + admin_token(a), "-H",
                     "Content-Type: application/json", "-d", json{{"level", level}}.dump(),
                     a.url("/access")});
    ASSERT_NE(set.out.find(shown), std::string::npos) << set.out << set.err;
    EXPECT_EQ(info_visibility(), shown) << level;
  }
  auto gated = run_zelk(a.home(), {"visibility-purge", "--api", a.url("")});
  // Off the public level the same command reports that it cannot do the purge and exits 1, so a
  // caller does not take the work as done.
  EXPECT_EQ(gated.exit_code, 1) << gated.out;
  EXPECT_NE(gated.err.find("embed-server DELETE endpoint not yet implemented"), std::string::npos)
      << gated.err;
  EXPECT_NE(gated.err.find("visibility=gated"), std::string::npos) << gated.err;
}

}  // namespace
}  // namespace zelk::daemon_test
