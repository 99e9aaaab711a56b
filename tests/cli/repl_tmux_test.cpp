// The line REPL and the first-run wizard driven on a real terminal (tmux), each run in a
// private network namespace so that the fixed daemon port 127.0.0.1:7878 is its own and tests
// run in parallel. The daemon is the real one, or a small recording stand-in where the test
// needs to see the requests or script the replies.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"
#include "support/http_test_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using zelk::test::run_process;

bool have_private_netns() {
  static const bool ok = [] {
    if (run_process("/bin/sh", {"-c", "command -v tmux >/dev/null"}).exit_code != 0) return false;
    return run_process("/usr/bin/unshare", {"-rn", "/bin/sh", "-c", "ip link set lo up"})
               .exit_code == 0;
  }();
  return ok;
}

#define REQUIRE_TERMINAL_TOOLS() \
  if (!have_private_netns())     \
  GTEST_SKIP() << "tmux, unshare -rn (user and network namespaces) or ip is not available"

void write_exec(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A tmux server of its own running one pane.
class Pane {
 public:
  explicit Pane(const fs::path& script) {
    static std::atomic<int> n{0};
    sock_ = "zelk-repl-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    tmux({"new-session", "-d", "-x", "160", "-y", "60",
          "unshare -rn " + script.string() + "; echo PANE-DONE; sleep 600"});
  }
  ~Pane() { tmux({"kill-server"}); }

  void keys(const std::vector<std::string>& k) {
    std::vector<std::string> args = {"send-keys"};
    args.insert(args.end(), k.begin(), k.end());
    tmux(args);
  }
  // Types a line and presses Enter.
  void line(const std::string& text) {
    tmux({"send-keys", "-l", text});
    keys({"Enter"});
  }
  void type(const std::string& text) { tmux({"send-keys", "-l", text}); }
  std::string screen() { return tmux({"capture-pane", "-p", "-J", "-S", "-500"}).out; }
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return zelk::daemon_test::wait_until([&] { return screen().find(text) != std::string::npos; },
                                         limit);
  }
  int pane_pid() { return std::stoi(tmux({"display", "-p", "#{pane_pid}"}).out); }

 private:
  zelk::test::ProcessOutput tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-L", sock_});
    return run_process("/usr/bin/tmux", args);
  }
  std::string sock_;
};

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The environment lines of a pane script.
std::string script_head(const fs::path& home) {
  std::string s = "#!/bin/sh\nip link set lo up\n";
  for (const std::string& e : zelk::daemon_test::base_env(home)) s += "export '" + e + "'\n";
  return s;
}

// A stand-in daemon on 127.0.0.1:7878 that records every request as one JSON line.
constexpr const char* kFakeDaemon = R"PY(
import http.server, json, sys, time
log, caps = sys.argv[1], json.loads(sys.argv[2])
PEER = "12D3KooWFakePeerForReplTests000000000000000000000abc"
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def reply(self, code, obj):
        b = json.dumps(obj).encode()
        self.send_response(code)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(b)))
        self.end_headers()
        self.wfile.write(b)
    def record(self, body):
        with open(log, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path, "body": body,
                                "token": self.headers.get("X-Zelk-Admin-Token"),
                                "accept": self.headers.get("accept")}) + "\n")
    def do_GET(self):
        self.record(None)
        p = self.path.split("?")[0]
        if p == "/health": return self.reply(200, {"status": "ok"})
        if p == "/info": return self.reply(200, {"peerId": PEER, "capabilities": [c["id"] for c in caps], "multiaddrs": ["/ip4/127.0.0.1/tcp/4001"], "zelkServiceReady": True})
        if p == "/peers": return self.reply(200, {"connected": 2, "peers": []})
        if p == "/capabilities": return self.reply(200, caps)
        if p == "/find": return self.reply(200, {"results": [{"similarity": 0.8765, "peerId": "12D3KooWRemotePeer0000000000000000000000000000xyz", "capability": {"id": "translator", "shortDescription": "translates text"}}]})
        self.reply(404, {"error": "no"})
    def do_DELETE(self):
        self.record(None)
        self.reply(404, {"error": "no such cap"})
    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("content-length", "0")))
        body = json.loads(raw) if raw else None
        self.record(body)
        if self.path.startswith("/call"):
            text = body["input"]["text"]
            self.send_response(200)
            self.send_header("content-type", "text/event-stream")
            self.send_header("connection", "close")
            self.end_headers()
            if text == "fail":
                events = [("error", {"message": "boom"})]
            elif text == "plain":
                events = [("result", {"result": {"text": "just the result"}})]
            else:
                time.sleep(1.5)
                events = [("progress", {"step": 1}), ("chunk", {"text": "Hel"}), ("chunk", {"text": "lo!"}), ("result", {"result": {"text": "not shown"}})]
            for name, data in events:
                self.wfile.write(("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode())
                self.wfile.flush()
                time.sleep(0.2)
            self.close_connection = True
            return
        if self.path == "/capabilities/register":
            return self.reply(200, {"ok": True})
        self.reply(404, {"error": "no"})
http.server.ThreadingHTTPServer(("127.0.0.1", 7878), H).serve_forever()
)PY";

// A pane script that starts the stand-in daemon first.
fs::path fake_daemon_script(const zelk::test::TempDir& dir, const fs::path& home,
                            const std::string& caps_json, const std::string& extra = "") {
  std::ofstream(dir / "fake.py") << kFakeDaemon;
  std::string s = script_head(home) + extra;
  s += "python3 " + (dir / "fake.py").string() + " " + (dir / "requests.jsonl").string() + " '" +
       caps_json + "' &\n";
  s +=
      "for i in $(seq 100); do python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", "
      "7878))' 2>/dev/null && break; sleep 0.1; done\n";
  s += "exec " + zelk::test::zelk_binary() + "\n";
  write_exec(dir / "run.sh", s);
  return dir / "run.sh";
}

std::vector<json> requests(const zelk::test::TempDir& dir) {
  std::vector<json> out;
  std::istringstream in(read_all(dir / "requests.jsonl"));
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(json::parse(l));
  return out;
}

std::vector<json> posts_to(const zelk::test::TempDir& dir, const std::string& path) {
  std::vector<json> out;
  for (const json& r : requests(dir))
    if (r["method"] == "POST" && r["path"] == path) out.push_back(r);
  return out;
}

std::optional<int> session_of(int pid) {
  std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat.substr(close + 2));
  std::string state;
  int ppid, pgrp, session;
  if (!(in >> state >> ppid >> pgrp >> session)) return std::nullopt;
  return session;
}

std::optional<int> daemon_pid(const fs::path& home) {
  std::string text = read_all(home / ".zelk/daemon.pid");
  if (text.empty()) return std::nullopt;
  return std::stoi(text);
}

TEST(ReplTerminal, StartsADaemonAndServesTheLineCommands) {
  REQUIRE_TERMINAL_TOOLS();
  zelk::test::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home / ".zelk");
  std::ofstream(home / ".zelk/owner.json") << R"({"ownerId":"zelk1owner"})";
  {
    std::ofstream hist(home / ".zelk/repl_history");
    for (int i = 0; i < 150; ++i) hist << "/old" << i << "\n";
  }
  // Whatever happens below, the daemon the REPL started does not outlive the test.
  struct StopDaemon {
    fs::path home;
    ~StopDaemon() {
      if (auto pid = daemon_pid(home); pid && ::kill(*pid, 0) == 0) ::kill(*pid, SIGKILL);
    }
  } stop_daemon{home};
  // Two REPLs in one namespace: the first starts the daemon, the second finds it and stops it.
  write_exec(dir / "run.sh", script_head(home) + zelk::test::zelk_binary() + "\necho REPL-TWO\n" +
                                 zelk::test::zelk_binary() + "\n");
  Pane pane(dir / "run.sh");
  ASSERT_TRUE(pane.wait_for("> ", 30s)) << pane.screen();
  std::string s = pane.screen();
  EXPECT_NE(s.find("Local daemon is not running. Starting one in the background...\n"
                   "✓ daemon up (http://127.0.0.1:7878)\nzelk  peer 12D3KooW…"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("caps [echo]  peers 0  "), std::string::npos) << s;
  EXPECT_NE(s.find("Type a message to chat with your most-recent cap. `/help` for commands, "
                   "`/update` to upgrade, `/exit` to quit."),
            std::string::npos);

  pane.line("/help extra words");
  EXPECT_TRUE(pane.wait_for("/install-skill")) << pane.screen();
  EXPECT_NE(pane.screen().find("网络 / 身份"), std::string::npos);
  pane.line("/use echo");
  EXPECT_TRUE(pane.wait_for("✓ default cap → echo"));
  pane.line("/use");
  EXPECT_TRUE(pane.wait_for("usage: /use <cap-id>"));
  pane.line("/peers");
  EXPECT_TRUE(pane.wait_for("(no contacts — `zelk peers add"));
  // The contacts book through the REPL: add, rename, a second cap, list, remove.
  pane.line("/peers add 12D3KooWTestPeer0000000000000000000 --alias bob --cap chat");
  EXPECT_TRUE(pane.wait_for("→ call reference: bob_chat")) << pane.screen();
  pane.line("/peers rename bob rob");
  EXPECT_TRUE(pane.wait_for("✅ renamed bob → rob")) << pane.screen();
  pane.line("/peers cap rob code");
  EXPECT_TRUE(pane.wait_for("✅ added cap=code  → reference: rob_code")) << pane.screen();
  pane.line("/peers list");
  EXPECT_TRUE(pane.wait_for("rob_code")) << pane.screen();
  pane.line("/peers rm rob");
  EXPECT_TRUE(pane.wait_for("✅ removed")) << pane.screen();
  pane.line("/find     ");
  EXPECT_TRUE(pane.wait_for("usage: /find <natural-language description>"));
  pane.line("/find a translator");
  EXPECT_TRUE(zelk::daemon_test::wait_until(
      [&] {
        std::string t = pane.screen();
        return t.find("(no matches)") != std::string::npos ||
               t.find("✗ GET http://127.0.0.1:7878/find") != std::string::npos;
      },
      20s))
      << pane.screen();
  pane.line("/HELP");
  EXPECT_TRUE(pane.wait_for("✗ unknown command: /HELP  (run /help for the list)"));
  const std::size_t status_lines = count(pane.screen(), "zelk  peer ");
  pane.line("   ");
  EXPECT_TRUE(zelk::daemon_test::wait_until(
      [&] { return count(pane.screen(), "zelk  peer ") == status_lines + 1; }, 10s));
  // Up recalls the last line (the blank one was not added).
  pane.keys({"Up"});
  EXPECT_TRUE(zelk::daemon_test::wait_until(
      [&] {
        std::string t = pane.screen();
        return t.substr(t.rfind("> ")).starts_with("> /HELP");
      },
      5s))
      << pane.screen();
  pane.keys({"C-u"});
  // Ctrl-R finds an older line by a piece of it; Enter runs it.
  pane.keys({"C-r"});
  pane.type("use ec");
  EXPECT_TRUE(pane.wait_for("(reverse-i-search)`use ec': /use echo")) << pane.screen();
  pane.keys({"Enter"});
  EXPECT_TRUE(zelk::daemon_test::wait_until(
      [&] { return count(pane.screen(), "✓ default cap → echo") == 2; }, 10s));
  pane.keys({"C-c"});
  ASSERT_TRUE(pane.wait_for("bye.\nREPL-TWO")) << pane.screen();

  // The history file: private and at most 100 entries, newest last.
  struct stat st {};
  ASSERT_EQ(::stat((home / ".zelk/repl_history").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string hist = read_all(home / ".zelk/repl_history");
  EXPECT_EQ(count(hist, "\n"), 100u);
  EXPECT_TRUE(hist.ends_with("/find a translator\n/HELP\n/use echo\n")) << hist;

  // The daemon outlived the first REPL and leads a session of its own.
  auto pid = daemon_pid(home);
  ASSERT_TRUE(pid);
  EXPECT_EQ(::kill(*pid, 0), 0);
  EXPECT_EQ(session_of(*pid), *pid);
  EXPECT_NE(session_of(*pid), session_of(pane.pane_pid()));

  // The second REPL finds the daemon up and /stop stops exactly that one.
  ASSERT_TRUE(zelk::daemon_test::wait_until(
      [&] {
        std::string t = pane.screen();
        return t.find("> ", t.find("REPL-TWO")) != std::string::npos;
      },
      20s));
  EXPECT_EQ(pane.screen().find("Local daemon is not running", pane.screen().find("REPL-TWO")),
            std::string::npos);
  pane.line("/stop");
  EXPECT_TRUE(pane.wait_for("✓ sent SIGTERM to 1 zelk serve process(es)\nbye.")) << pane.screen();
  EXPECT_TRUE(zelk::daemon_test::wait_until([&] { return ::kill(*pid, 0) != 0; }, 60s));
  if (::kill(*pid, 0) == 0) ::kill(*pid, SIGKILL);
}

TEST(ReplTerminal, FreeTextStreamsChunksAfterTheSpinner) {
  REQUIRE_TERMINAL_TOOLS();
  zelk::test::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home / ".zelk");
  std::ofstream(home / ".zelk/owner.json") << "{}";
  Pane pane(fake_daemon_script(dir, home, R"([{"id":"bot","shortDescription":"a bot"}])"));
  ASSERT_TRUE(pane.wait_for("> ", 30s)) << pane.screen();
  EXPECT_NE(pane.screen().find("caps [bot]  peers 2  ✓ready"), std::string::npos) << pane.screen();

  pane.line("hello there");
  bool spinner = false;
  ASSERT_TRUE(zelk::daemon_test::wait_until(
      [&] {
        std::string t = pane.screen();
        spinner = spinner || t.find(" thinking") != std::string::npos;
        return t.find("Hello!\n") != std::string::npos;
      },
      20s))
      << pane.screen();
  EXPECT_TRUE(spinner);
  EXPECT_EQ(pane.screen().find("not shown"), std::string::npos);
  pane.line("fail");
  EXPECT_TRUE(pane.wait_for("✗ daemon: boom"));
  pane.line("plain");
  EXPECT_TRUE(pane.wait_for("just the result\n"));
  pane.line("/find a translator");
  EXPECT_TRUE(pane.wait_for("   0.88  translator @ 12D3KooW…000xyz  translates text"))
      << pane.screen();
  pane.line("/whoami");
  EXPECT_TRUE(pane.wait_for("multiaddrs:\n  /ip4/127.0.0.1/tcp/4001"));

  auto calls = posts_to(dir, "/call?stream=1");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["body"],
            json::parse(R"({"peerId":"12D3KooWFakePeerForReplTests000000000000000000000abc",
      "capability":"bot","input":{"text":"hello there"}})"));
  EXPECT_EQ(calls[0]["accept"], "text/event-stream");
  auto reqs = requests(dir);
  EXPECT_EQ(
      std::count_if(reqs.begin(), reqs.end(),
                    [](const json& r) { return r["path"] == "/find?query=a%20translator&k=5"; }),
      1);
  pane.keys({"C-d"});
  EXPECT_TRUE(pane.wait_for("bye."));
}

TEST(ReplTerminal, FreeTextWithoutCapsGivesTheHint) {
  REQUIRE_TERMINAL_TOOLS();
  zelk::test::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home / ".zelk");
  std::ofstream(home / ".zelk/owner.json") << "{}";
  Pane pane(fake_daemon_script(dir, home, "[]"));
  ASSERT_TRUE(pane.wait_for("> ", 30s)) << pane.screen();
  pane.line("anyone there?");
  EXPECT_TRUE(pane.wait_for("✗ no default cap; run /agent add or /use <cap-id> first"));
  pane.line("again");
  ASSERT_TRUE(zelk::daemon_test::wait_until(
      [&] { return count(pane.screen(), "✗ no default cap") == 2; }, 10s));
  // The list was asked again for the second line.
  auto reqs = requests(dir);
  EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(),
                          [](const json& r) { return r["path"] == "/capabilities"; }),
            2);
  EXPECT_TRUE(posts_to(dir, "/call?stream=1").empty());
  pane.line("/exit");
  EXPECT_TRUE(pane.wait_for("bye."));
}

TEST(ReplTerminal, PublishingAndSoulsReachTheDaemonWithTheAdminToken) {
  REQUIRE_TERMINAL_TOOLS();
  zelk::test::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home / ".zelk");
  std::ofstream(home / ".zelk/owner.json") << "{}";
  std::ofstream(home / ".zelk/.admin-token") << "tok-123\n";
  std::ofstream(home / "x.md") << "outside";
  // The editor stand-in writes a SOUL into the file it is given.
  write_exec(
      dir / "editor.sh",
      "#!/bin/sh\ncat > \"$1\" <<'EOF'\n---\nid: bot1\nshort: \"a test bot\"\nllm: "
      "default:cat -n\nvisibility: friends\nallowedOwners:\n  - zelk1aa\n---\nline one\nline "
      "two\nline three\nline four\nEOF\n");
  fs::create_directories(dir / "team");
  std::ofstream(dir / "team/a.md") << "---\nid: alpha\nshort: first\nllm: default:cat\n---\nA\n";
  std::ofstream(dir / "team/b.md") << "---\nshort: second\nllm: ollama:qwen\n---\nB\n";
  fs::create_directories(dir / "bad");
  std::ofstream(dir / "bad/a.md") << "---\nid: gamma\nshort: ok\nllm: default:cat\n---\n";
  std::ofstream(dir / "bad/b.md") << "---\nid: delta\nllm: default:cat\n---\n";
  Pane pane(fake_daemon_script(dir, home, "[]",
                               "export EDITOR='" + (dir / "editor.sh").string() + "'\n"));
  ASSERT_TRUE(pane.wait_for("> ", 30s)) << pane.screen();

  pane.line("/publish tool cat -n --id mytool");
  ASSERT_TRUE(pane.wait_for("  /use mytool    switch to it for chat")) << pane.screen();
  EXPECT_NE(pane.screen().find("✓ cap `mytool` registered"), std::string::npos);
  auto regs = posts_to(dir, "/capabilities/register");
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0]["token"], "tok-123");
  EXPECT_EQ(regs[0]["body"], json::parse(R"({"id":"mytool","cmd":"cat -n","mode":"stdin-text",
      "output":"text-lines","shortDescription":null,"description":null})"));
  EXPECT_TRUE(fs::exists(home / ".zelk/agents/mytool/skills/README.md"));
  EXPECT_NE(read_all(home / ".zelk/agents/mytool/skills/zelk_call.md").find("name: zelk_call"),
            std::string::npos);

  pane.line("/soul new bot1");
  ASSERT_TRUE(pane.wait_for("✓ SOUL agent `bot1` loaded")) << pane.screen();
  regs = posts_to(dir, "/capabilities/register");
  ASSERT_EQ(regs.size(), 2u);
  const fs::path soul_path = home / ".zelk/souls/bot1.md";
  EXPECT_EQ(regs[1]["token"], "tok-123");
  EXPECT_EQ(regs[1]["body"], (json{{"id", "bot1"},
                                   {"cmd", "cat -n"},
                                   {"mode", "stdin-text"},
                                   {"output", "text-lines"},
                                   {"shortDescription", "a test bot"},
                                   {"description", "line one line two line three"},
                                   {"visibility", "friends"},
                                   {"allowedOwners", {"zelk1aa"}},
                                   {"soulPath", soul_path.string()}}));

  pane.line("/publish agent --batch " + (dir / "bad").string());
  ASSERT_TRUE(pane.wait_for("✗ pre-flight validation failed (1 error(s)); aborting:"))
      << pane.screen();
  EXPECT_NE(pane.screen().find("b.md: frontmatter missing `short:` (required for semantic search)"),
            std::string::npos);
  pane.line("/publish agent --batch " + (dir / "team").string());
  ASSERT_TRUE(pane.wait_for("✓ done: 2/2 agent(s) registered")) << pane.screen();
  regs = posts_to(dir, "/capabilities/register");
  ASSERT_EQ(regs.size(), 4u);  // nothing from the failed pre-flight
  EXPECT_EQ(regs[2]["body"]["id"], "alpha");
  EXPECT_EQ(regs[2]["body"]["cmd"], "cat");
  EXPECT_EQ(regs[2]["body"]["description"], "");
  EXPECT_EQ(regs[3]["body"]["id"], "b");
  EXPECT_EQ(regs[3]["body"]["cmd"], "ollama run qwen");
  EXPECT_EQ(regs[3]["token"], "tok-123");

  // Ids never leave the souls folder or the route.
  pane.line("/soul rm ../../x");
  EXPECT_TRUE(pane.wait_for("✗ invalid SOUL id `../../x`"));
  EXPECT_TRUE(fs::exists(home / "x.md"));
  pane.line("/agent rm a/b");
  EXPECT_TRUE(pane.wait_for("✗ 404 Not Found"));
  auto reqs = requests(dir);
  std::vector<std::string> deletes;
  for (const json& r : reqs)
    if (r["method"] == "DELETE") deletes.push_back(r["path"]);
  EXPECT_EQ(deletes, (std::vector<std::string>{"/capabilities/a%2Fb"}));

  // /trust runs this program itself and reports a failing child.
  pane.line("/trust add zelk1friend");
  EXPECT_TRUE(pane.wait_for("✓ running: zelk trust add owner --id zelk1friend"));
  ASSERT_TRUE(zelk::daemon_test::wait_until(
      [&] {
        std::string t = pane.screen();
        return t.rfind("> ") > t.find("✓ running: zelk trust add");
      },
      20s));
  std::string after = pane.screen().substr(pane.screen().find("✓ running: zelk trust add"));
  if (after.find("error:") != std::string::npos ||
      after.find("not available yet") != std::string::npos) {
    EXPECT_NE(after.find("✗ zelk trust exited with status"), std::string::npos) << after;
  }
  pane.line("/exit");
  EXPECT_TRUE(pane.wait_for("bye."));
}

TEST(ReplTerminal, WizardRunsOnAnEmptyHome) {
  REQUIRE_TERMINAL_TOOLS();
  zelk::test::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home);
  fs::create_directories(dir / "bin");
  // A stand-in for the coding-agent tool that the pasted key's preset drives.
  write_exec(dir / "bin" / "claude", "#!/bin/sh\nexit 0\n");
  struct StopDaemon {
    fs::path home;
    ~StopDaemon() {
      if (auto pid = daemon_pid(home); pid && ::kill(*pid, 0) == 0) ::kill(*pid, SIGKILL);
    }
  } stop_daemon{home};
  // The program's preset table is empty; the test supplies the row the pasted key picks.
  const fs::path presets = dir / "presets.json";
  {
    std::ofstream(presets) << R"([{"id":"claude","displayName":"Claude Code","program":"claude",)"
                              R"("command":"claude -p","installHint":"npm i -g claude"}])";
  }
  write_exec(dir / "run.sh", script_head(home) + "export PATH='" + (dir / "bin").string() +
                                 ":/usr/bin:/bin'\nexport ZELK_TEST_LLM_PRESETS='" +
                                 presets.string() + "'\nexec " + zelk::test::zelk_binary() + "\n");
  Pane pane(dir / "run.sh");
  ASSERT_TRUE(pane.wait_for("[1/3] Create your owner identity (for cross-node trust)", 30s))
      << pane.screen();
  EXPECT_NE(pane.screen().find("Welcome to zelk ✨\nThree steps to get chatting: identity, attach "
                               "an LLM, start the daemon."),
            std::string::npos);

  // Step 1 is `zelk init` on the same terminal: restore from a known mnemonic.
  ASSERT_TRUE(pane.wait_for("Choose:", 30s)) << pane.screen();
  pane.line("2");
  ASSERT_TRUE(pane.wait_for("Paste your mnemonic (12–24 words):")) << pane.screen();
  pane.line(
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "about");
  ASSERT_TRUE(pane.wait_for("✅ Owner key restored from mnemonic to")) << pane.screen();
  EXPECT_TRUE(fs::exists(home / ".zelk" / "owner.json"));

  // Step 2 starts the daemon; step 3 offers the ways to attach a model.
  ASSERT_TRUE(pane.wait_for("[2/3] Starting the daemon in the background...")) << pane.screen();
  ASSERT_TRUE(pane.wait_for("✓ daemon up (http://127.0.0.1:7878)", 30s)) << pane.screen();
  ASSERT_TRUE(pane.wait_for("  Pick [1]: ")) << pane.screen();
  EXPECT_NE(pane.screen().find("  [3] Use existing CLI login (检测到：无 —— 这条选了会跳过)"),
            std::string::npos)
      << pane.screen();
  pane.line("1");
  ASSERT_TRUE(pane.wait_for("  API key (input hidden): ")) << pane.screen();
  const std::string key = "sk-ant-wizard-0123456789";
  pane.line(key);
  ASSERT_TRUE(pane.wait_for(" (mode 600)")) << pane.screen();
  const fs::path key_file = home / ".zelk" / "auth-proxy" / "anthropic-key.json";
  EXPECT_NE(pane.screen().find("  ✓ anthropic key 存到 " + key_file.string() + " (mode 600)"),
            std::string::npos)
      << pane.screen();
  EXPECT_EQ(pane.screen().find(key), std::string::npos) << "the key is never shown";
  EXPECT_EQ(json::parse(read_all(key_file)), json({{"accessToken", key}}));
  EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The share card names the registered cap, then the REPL opens on the running daemon.
  ASSERT_TRUE(pane.wait_for("✓ Setup complete. Type a message to chat; `/help` lists commands."))
      << pane.screen();
  std::string s = pane.screen();
  EXPECT_NE(s.find("─── share with friends ───\n  peerId : 12D3KooW"), std::string::npos) << s;
  EXPECT_NE(s.find(" --cap claude\n"), std::string::npos) << s;
  ASSERT_TRUE(pane.wait_for("\n> ", 30s)) << pane.screen();
  EXPECT_EQ(count(pane.screen(), "[1/3]"), 1u);
  pane.line("/exit");
  EXPECT_TRUE(pane.wait_for("PANE-DONE")) << pane.screen();
}

TEST(InstallSkill, WritesEachFoundToolsSkillAndAValidCodexConfigOnce) {
  zelk::test::TempDir dir;
  // A HOME whose path needs escaping inside a TOML string.
  const fs::path home = dir / "we\"ird\\home";
  fs::create_directories(home / ".claude");
  fs::create_directories(home / ".codex");
  fs::create_directories(dir / "bin");
  for (const char* tool : {"claude", "codex"})
    write_exec(dir / "bin" / tool, "#!/bin/sh\nexit 0\n");
  const std::string path_env = "PATH=" + (dir / "bin").string() + ":/usr/bin:/bin";
  auto first = zelk::daemon_test::run_zelk(home, {"install-skill"}, {path_env});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("✓ Installed zelk skill for claude"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("✓ Installed zelk skill for codex"), std::string::npos);
  EXPECT_NE(first.out.find("  ✓ Registered in "), std::string::npos);
  for (const char* tool : {".claude", ".codex"})
    EXPECT_NE(read_all(home / tool / "skills/zelk/SKILL.md")
                  .find("<!-- zelk-skill-version: 0.1.0-alpha.46 -->"),
              std::string::npos);
  const fs::path config = home / ".codex/config.toml";
  const std::string config_text = read_all(config);
  auto parsed = run_process("/usr/bin/python3",
                            {"-c",
                             "import sys, tomllib; d = tomllib.load(open(sys.argv[1], 'rb')); "
                             "print(d['skills']['config'][0]['path'])",
                             config.string()});
  ASSERT_EQ(parsed.exit_code, 0) << parsed.err << config_text;
  EXPECT_EQ(parsed.out, (home / ".codex/skills/zelk/SKILL.md").string() + "\n");

  auto second = zelk::daemon_test::run_zelk(home, {"install-skill"}, {path_env});
  ASSERT_EQ(second.exit_code, 0);
  EXPECT_NE(second.out.find("already at 0.1.0-alpha.46; skipping"), std::string::npos)
      << second.out;
  EXPECT_EQ(read_all(config), config_text);

  zelk::test::TempDir empty;
  auto none = zelk::daemon_test::run_zelk(empty.path(), {"install-skill"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out,
            "ℹ Neither ~/.claude/ nor ~/.codex/ detected; run `zelk install-skill <provider>` "
            "explicitly.\n");
}

}  // namespace

namespace {

// `zelk share` against a stand-in /info, with caps.json marking local-only caps.
std::string share_output(const std::string& info_json, const std::string& caps_json) {
  zelk::test::TempDir home;
  fs::create_directories(home / ".zelk");
  std::ofstream(home / ".zelk/caps.json") << caps_json;
  zelk::test::HttpTestServer server([&](const zelk::test::HttpRequest& req) {
    zelk::test::HttpResponse res{zelk::test::http::status::ok, 11};
    res.set("content-type", "application/json");
    res.body() = req.target() == "/info" ? info_json : "{}";
    res.prepare_payload();
    return res;
  });
  auto out = zelk::daemon_test::run_zelk(
      home.path(), {"share", "--api", "http://127.0.0.1:" + std::to_string(server.port())});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  return out.out;
}

TEST(ShareCard, OffersTheFirstShareableCapAndNamesLocalOnlyOnes) {
  const std::string caps =
      R"([{"id":"a","cmd":"cat","trustCaller":true},{"id":"notes","cmd":"cat","trustCaller":true},
          {"id":"ghost","cmd":"cat","trustCaller":true}])";
  EXPECT_EQ(share_output(R"({"peerId":"P1","capabilities":["echo","a","b"]})", caps),
            "─── share with friends ───\n  peerId : P1\n  friend pastes:\n"
            "    zelk find --pid P1 --cap b\n"
            "    zelk call --peer-id P1 --cap b --input '{\"text\":\"hi\"}'\n\n"
            "  local-only caps not included in share output (trustCaller=true): a\n\n");
  EXPECT_EQ(share_output(R"({"peerId":"P1","capabilities":["echo","notes"]})", caps),
            "─── share with friends ───\n  peerId : P1\n"
            "  warning: all registered non-echo caps are trustCaller=true and local-only:\n"
            "      notes\n  To publish a shareable LLM cap, run:\n"
            "    zelk auth set sk-ant-... && zelk publish llm claude\n\n");
  EXPECT_EQ(share_output(R"({"peerId":"P1","capabilities":["echo"]})", caps),
            "─── share with friends ───\n  peerId : P1\n\n");
  EXPECT_EQ(share_output(R"({"capabilities":[1,"c"]})", "[]"),
            "─── share with friends ───\n  friend pastes:\n    zelk find --pid  --cap c\n"
            "    zelk call --peer-id  --cap c --input '{\"text\":\"hi\"}'\n\n");
  EXPECT_EQ(share_output(R"({"other":1})", "[]"), "");
}

TEST(ShareCard, PrintsNothingWhenTheDaemonIsDown) {
  zelk::test::TempDir home;
  auto out = zelk::daemon_test::run_zelk(
      home.path(),
      {"share", "--api", "http://127.0.0.1:" + std::to_string(zelk::daemon_test::free_port())});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, "");
}

}  // namespace
