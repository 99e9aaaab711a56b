// The task views and the tag inspection as the real binary against real daemons on loopback:
// `task-tree` over calls made between two daemons, `watch` following a task to its end and
// redrawing its table in a terminal (tmux), and `inspect tags` with its staleness check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"

namespace zelk::daemon_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Reply {
  int status = 0;
  std::string body;
};

Reply post_json(const std::string& url, const json& body) {
  auto r = curl({"-s", "-X", "POST", "-H", "Content-Type: application/json", "-d", body.dump(),
                 "-w", "\n%{http_code}", url});
  Reply out;
  const auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return out;
  out.body = r.out.substr(0, nl);
  out.status = std::atoi(r.out.c_str() + nl + 1);
  return out;
}

// A shell script run with the test's environment for a daemon's HOME; its standard output
// without the last line feeds.
test::ProcessOutput shell(const Daemon& d, const std::string& script) {
  std::vector<std::string> env = base_env(d.home());
  env.push_back("ZELK=" + test::zelk_binary());
  env.push_back("API=" + d.url(""));
  return test::run_process("/bin/sh", {"-c", script}, env);
}

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

std::string unique(const std::string& stem) {
  return stem + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
}

bool have(const char* tool) {
  return test::run_process("/bin/sh", {"-c", std::string("command -v ") + tool}).exit_code == 0;
}

// A tmux server of the test's own (private socket), killed at the end whatever happened.
struct TmuxServer {
  std::string socket;
  test::ProcessOutput run(std::vector<std::string> args) const {
    std::vector<std::string> full{"tmux", "-L", socket};
    full.insert(full.end(), args.begin(), args.end());
    return test::run_process("/usr/bin/env", full);
  }
  ~TmuxServer() { run({"kill-server"}); }
};

TEST(TaskViewsDaemons, TaskTreeOfCallsBetweenTwoDaemons) {
  if (!have("jq")) GTEST_SKIP() << "jq is not installed";
  Daemon a, b;
  const std::string root = unique("root");
  const std::string child = unique("child");
  const std::string grandchild = unique("grand");
  const std::string failed = unique("failed");
  struct CallCase {
    std::string cap;
    std::string task;
    std::optional<std::string> parent;
    int status;
  };
  const std::vector<CallCase> calls = {
      {"echo", root, std::nullopt, 200},
      {"echo", child, root, 200},
      {"echo", grandchild, child, 200},
      {"no-such-cap", failed, root, 500},
  };
  test::TempDir tmp;
  for (const auto& c : calls) {
    json input = {{"text", c.task}, {"__zelkTaskId", c.task}};
    if (c.parent) input["__zelkParentTaskId"] = *c.parent;
    const json body = {{"peer", b.dial_addr()}, {"capability", c.cap}, {"input", input}};
    if (!c.parent) {
      auto r = post_json(a.url("/call"), body);
      ASSERT_EQ(r.status, c.status) << r.body;
      continue;
    }
    // A call made on behalf of another task waits for the owner's approval: accept it.
    Child caller(tmp.path(),
                 {"-s", "--max-time", "40", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                  "-H", "Content-Type: application/json", "-d", body.dump(), a.url("/call")},
                 {}, "curl-" + c.task, "/usr/bin/curl");
    std::string held;
    ASSERT_TRUE(wait_until(
        [&] {
          auto list = json::parse(curl({a.url("/approvals/chain")}).out, nullptr, false);
          if (!list.is_object() || !list["pending"].is_array() || list["pending"].empty())
            return false;
          held = list["pending"][0]["id"];
          return true;
        },
        20s));
    auto accepted = run_zelk(a.home(), {"approvals", "accept", held, "--api", a.url("")});
    ASSERT_EQ(accepted.exit_code, 0) << accepted.err;
    ASSERT_EQ(caller.wait(30s), 0);
    EXPECT_EQ(caller.out(), std::to_string(c.status)) << c.cap << " " << c.task;
  }

  // Text: the root, its two children in call order, the grandchild two spaces deeper.
  auto text = run_zelk(a.home(), {"task-tree", root, "--api", a.url("/")});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  const std::regex rows("✓ \\[" + root.substr(0, 8) +
                        "\\] echo( @ [^ ]+)?  \\(\\d+ms\\)\n"
                        "  ✓ \\[" +
                        child.substr(0, 8) +
                        "\\] echo( @ [^ ]+)?  \\(\\d+ms\\)\n"
                        "    ✓ \\[" +
                        grandchild.substr(0, 8) +
                        "\\] echo( @ [^ ]+)?  \\(\\d+ms\\)\n"
                        "  ✗ \\[" +
                        failed.substr(0, 8) +
                        "\\] no-such-cap( @ [^ ]+)?  \\(\\d+ms\\)(  err: .*)?\n");
  EXPECT_TRUE(std::regex_match(text.out, rows)) << text.out;

  // The alias, and JSON read back with jq.
  auto js = shell(a, "\"$ZELK\" tree " + root +
                         " --json --api \"$API\" | jq -c '[.root, .count, [.nodes[] | "
                         "[.taskId, .parentTaskId, .capability, .ok, (.latencyMs|type), "
                         "(keys|join(\",\"))]]]'");
  ASSERT_EQ(js.exit_code, 0) << js.err;
  const std::string keys = "capability,error,id,latencyMs,ok,parentTaskId,peerId,taskId";
  const json expected = {
      root, 4,
      json::array({json::array({root, nullptr, "echo", true, "number", keys}),
                   json::array({child, root, "echo", true, "number", keys}),
                   json::array({failed, root, "no-such-cap", false, "number", keys}),
                   json::array({grandchild, child, "echo", true, "number", keys})})};
  auto got = json::parse(js.out, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << js.out;
  // The daemon lists the calls level by level; compare without depending on that order.
  auto sorted = [](json v) {
    std::sort(v[2].begin(), v[2].end());
    return v;
  };
  EXPECT_EQ(sorted(got), sorted(expected)) << js.out;

  // A subtree from the child down, and an id the daemon has no call for.
  auto sub = run_zelk(a.home(), {"task-tree", child, "--api", a.url("")});
  EXPECT_EQ(sub.out.find("✓ [" + child.substr(0, 8) + "] echo"), 0u) << sub.out;
  EXPECT_NE(sub.out.find("\n  ✓ [" + grandchild.substr(0, 8) + "] echo"), std::string::npos);
  EXPECT_EQ(sub.out.find(root.substr(0, 8)), std::string::npos) << sub.out;
  const std::string odd = unique("no/such task");
  auto missing = run_zelk(a.home(), {"task-tree", odd, "--api", a.url("")});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  // The id travels percent-encoded and arrives whole.
  EXPECT_NE(missing.err.find("daemon returned 404 Not Found: no task tree for " + odd),
            std::string::npos)
      << missing.err;

  // The workflow command's status view is the same view.
  auto wf = run_zelk(a.home(), {"workflow", "status", root, "--api", a.url("")});
  EXPECT_EQ(wf.exit_code, 0) << wf.err;
  EXPECT_EQ(wf.out, text.out);

  // No daemon there.
  const std::string closed = "http://127.0.0.1:" + std::to_string(free_port());
  auto down = run_zelk(a.home(), {"task-tree", root, "--api", closed});
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_NE(down.err.find("Error: GET " + closed + "/tasks/" + root + "/tree"), std::string::npos)
      << down.err;
}

TEST(TaskViewsDaemons, WatchFollowsAStreamedCallToItsEndAndThenListsIt) {
  if (!have("tmux")) GTEST_SKIP() << "tmux is not installed";
  test::TempDir tmp;
  const auto lines = write_script(tmp.path(), "lines.sh",
                                  "echo one\nsleep 2\nprintf 'two\\033]0;owned\\007\\n'\n");
  Daemon b({"--no-sandbox", "--bridge", "lines=" + lines.string()}, {"ZELK_CGROUP_DISABLE=1"});
  Daemon a;
  auto started =
      post_json(a.url("/call?async=1&stream=1"),
                {{"peer", b.dial_addr()}, {"capability", "lines"}, {"input", {{"prompt", "go"}}}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = json::parse(started.body)["taskId"];

  // Stream mode, to the end of the task: progress, the chunks, the result; exit status 0.
  auto watched = run_zelk(a.home(), {"watch", id, "--api", a.url("//")}, {}, 60);
  ASSERT_EQ(watched.exit_code, 0) << watched.err << watched.out;
  EXPECT_EQ(watched.err, "[watch] streaming " + a.url("/task/" + id + "/stream") + "\n");
  const std::string t = "\\[\\d\\d:\\d\\d:\\d\\d\\] ";
  for (const std::string& pattern :
       {t + "progr  dialing", t + "chunk  one", t + "DONE   .*  \\(\\d+ms\\)"})
    EXPECT_TRUE(std::regex_search(watched.out, std::regex(pattern))) << pattern << "\n"
                                                                     << watched.out;
  // The output is a pipe here: the peer's bytes pass as they are.
  EXPECT_NE(watched.out.find("two\x1b]0;owned\x07"), std::string::npos) << watched.out;
  EXPECT_TRUE(std::regex_search(watched.out, std::regex(t + "DONE   [^\n]*\n$"))) << watched.out;

  // On a terminal the peer's control characters are dropped: the title stays the test's.
  {
    const TmuxServer term{unique("zelk-watch-stream")};
    std::string cmd = "env";
    for (const auto& e : base_env(a.home())) cmd += " '" + e + "'";
    cmd += " " + test::zelk_binary() + " watch " + id + " --api " + a.url("");
    ASSERT_EQ(term.run({"new-session", "-d", "-x", "120", "-y", "30", "sleep 1; " + cmd}).exit_code,
              0);
    term.run({"set-option", "-g", "remain-on-exit", "on"});
    term.run({"select-pane", "-T", "untouched"});
    ASSERT_TRUE(wait_until(
        [&] {
          return term.run({"list-panes", "-F", "#{pane_dead}"}).out == "1\n";
        },
        20s));
    const std::string shown = term.run({"capture-pane", "-p", "-J"}).out;
    EXPECT_NE(shown.find("] chunk  two]0;owned"), std::string::npos) << shown;
    EXPECT_NE(shown.find("] DONE   "), std::string::npos) << shown;
    EXPECT_EQ(term.run({"list-panes", "-F", "#{pane_title}"}).out, "untouched\n");
  }

  // An id the daemon does not know.
  auto unknown = run_zelk(a.home(), {"watch", "no-such-task", "--api", a.url("")});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("Error: 404 Not Found: daemon /task/:id/stream failed"),
            std::string::npos)
      << unknown.err;

  // Poll mode on a terminal: the table with the finished task, redrawn until Ctrl-C.
  const TmuxServer server{unique("zelk-watch-poll")};
  auto tmux = [&](std::vector<std::string> args) { return server.run(std::move(args)); };
  std::string cmd = "env";
  for (const auto& e : base_env(a.home())) cmd += " '" + e + "'";
  cmd += " " + test::zelk_binary() + " watch --api " + a.url("/");
  ASSERT_EQ(tmux({"new-session", "-d", "-x", "120", "-y", "30", cmd}).exit_code, 0);
  tmux({"set-option", "-g", "remain-on-exit", "on"});
  auto screen = [&] { return tmux({"capture-pane", "-p", "-J"}).out; };
  auto pad = [](std::string s, std::size_t width) { return s.append(width - s.size(), ' '); };
  const std::string header = pad("TASK", 10) + " " + pad("CAP", 20) + " " + pad("PHASE", 18) + " " +
                             pad("STATUS", 10) + " " + pad("AGE", 8) + " IDLE";
  const std::regex row(id.substr(0, 8) + "   " + pad("lines", 20) + " " + pad("completed", 18) +
                       " " + pad("completed", 10) + " \\d+[sm] +\\d+[sm]");
  EXPECT_TRUE(wait_until([&] { return std::regex_search(screen(), row); }, 20s)) << screen();
  // The screen is cleared before every table: the header is on the top line.
  EXPECT_EQ(screen().rfind(header, 0), 0u) << screen();
  // Redrawn every 2 s: the idle time of the row moves on.
  const std::string first = screen();
  EXPECT_TRUE(wait_until([&] { return screen() != first; }, 10s)) << screen();
  tmux({"send-keys", "C-c"});
  EXPECT_TRUE(wait_until(
      [&] {
        return tmux({"list-panes", "-F", "#{pane_dead}"}).out == "1\n";
      },
      10s))
      << screen();

  // Without a daemon the poll goes on and says why on standard error.
  const std::string closed = "http://127.0.0.1:" + std::to_string(free_port());
  auto polling = run_zelk(a.home(), {"watch", "--api", closed}, {}, 5);
  EXPECT_EQ(polling.exit_code, 124);  // ended by timeout(1), not by itself
  EXPECT_EQ(polling.err.find("[watch] polling " + closed + "/tasks every 2s (Ctrl-C to exit)\n"),
            0u)
      << polling.err;
  EXPECT_NE(polling.err.find("[watch] daemon /tasks fetch failed: GET " + closed + "/tasks: "),
            std::string::npos)
      << polling.err;
  EXPECT_EQ(polling.out, "");
}

TEST(TaskViewsDaemons, InspectTagsShowsRefreshesAndClears) {
  if (!have("sha256sum")) GTEST_SKIP() << "sha256sum is not installed";
  Daemon d;
  const fs::path md = d.state_dir() / "agents" / "echo" / "AGENTS.md";
  fs::create_directories(md.parent_path());
  std::ofstream(md) << "# echo\n\nRepeats its input.\n";
  const std::vector<std::string> env = {"ZELK_DAEMON_URL=" + d.url("")};
  auto inspect = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"inspect", "tags", "echo"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_zelk(d.home(), args, env);
  };
  auto sha256sum = [&] {
    auto r = test::run_process("/usr/bin/sha256sum", {md.string()});
    return r.out.substr(0, r.out.find(' '));
  };
  const std::string quoted = "\"" + md.string() + "\"";

  // Nothing derived yet: tags null, no warning, the file shown.
  auto plain = inspect({});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out.rfind("--- derived tags for cap `echo` ---\n{\n  \"id\": \"echo\",\n  "
                            "\"tags\": null\n}\n\n--- " +
                                quoted + " ---\n# echo\n\nRepeats its input.\n\n",
                            0),
            0u)
      << plain.out;
  EXPECT_EQ(plain.out.find("warning:"), std::string::npos);

  // Refresh: the tags carry the SHA-256 of the file, the same as sha256sum's.
  auto refreshed = inspect({"--refresh"});
  ASSERT_EQ(refreshed.exit_code, 0) << refreshed.err << refreshed.out;
  EXPECT_EQ(refreshed.out.rfind("re-extracted tags for cap `echo`\n--- derived tags for cap "
                                "`echo` ---\n",
                                0),
            0u)
      << refreshed.out;
  EXPECT_NE(refreshed.out.find("\"sourceSha256\": \"" + sha256sum() + "\""), std::string::npos)
      << refreshed.out;
  EXPECT_EQ(refreshed.out.find("warning:"), std::string::npos) << refreshed.out;

  // The file changes: the warning with the command that fixes it.
  std::ofstream(md, std::ios::app) << "Also counts.\n";
  auto stale = inspect({});
  ASSERT_EQ(stale.exit_code, 0) << stale.err;
  EXPECT_NE(stale.out.find("\n\nwarning: AGENTS.md changed after DerivedTags extraction\nrefresh "
                           "with: zelk inspect tags echo --refresh\n\n--- " +
                           quoted + " ---\n"),
            std::string::npos)
      << stale.out;
  auto again = inspect({"--refresh"});
  EXPECT_NE(again.out.find("\"sourceSha256\": \"" + sha256sum() + "\""), std::string::npos)
      << again.out;
  EXPECT_EQ(again.out.find("warning:"), std::string::npos) << again.out;

  // Clear: one line, and the tags are gone.
  auto cleared = inspect({"--clear"});
  ASSERT_EQ(cleared.exit_code, 0) << cleared.err;
  EXPECT_EQ(cleared.out, "cleared derived tags for cap `echo`\n");
  EXPECT_NE(inspect({}).out.find("\"tags\": null"), std::string::npos);

  // Both flags: refused before anything is sent.
  auto both = inspect({"--refresh", "--clear"});
  EXPECT_EQ(both.exit_code, 1);
  EXPECT_EQ(both.out, "");
  EXPECT_NE(both.err.find("--refresh and --clear are mutually exclusive"), std::string::npos);

  // Without the token file the admin requests are refused by the daemon.
  fs::rename(d.state_dir() / ".admin-token", d.state_dir() / ".admin-token.kept");
  auto refused = inspect({"--clear"});
  fs::rename(d.state_dir() / ".admin-token.kept", d.state_dir() / ".admin-token");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("daemon returned 403 Forbidden: "), std::string::npos) << refused.err;

  // A cap without AGENTS.md, and an id that is not a plain name.
  fs::remove(md);
  auto no_md = inspect({});
  EXPECT_EQ(no_md.exit_code, 0) << no_md.err;
  EXPECT_NE(no_md.out.find("\n(no AGENTS.md at " + quoted + ": No such file or directory)\n"),
            std::string::npos)
      << no_md.out;
  // A cap whose descriptor accepts files: its section follows, AGENTS.md or not.
  const json reg = {{"id", "reader"},          {"cmd", "/bin/cat"},
                    {"mode", "stdin-json"},    {"sandboxLevel", "L0"},
                    {"shortDescription", "r"}, {"accepts", {"text/plain", "image/*"}}};
  auto registered = curl({"-X", "POST", "-H", "Content-Type: application/json", "-H",
                          "X-Zelk-Admin-Token: " + admin_token(d), "-d", reg.dump(),
                          d.url("/capabilities/register")});
  ASSERT_NE(registered.out.find("\"ok\":true"), std::string::npos) << registered.out;
  const std::string section =
      "\n## Accepts (auto)\n\n_Generated from cap schema — do not edit; change `cap.accepts` to "
      "update._\n\n- text/plain\n- image/*\n\n";
  const fs::path reader_md = d.state_dir() / "agents" / "reader" / "AGENTS.md";
  fs::remove(reader_md);
  auto reader = run_zelk(d.home(), {"inspect", "tags", "reader"}, env);
  EXPECT_EQ(reader.exit_code, 0) << reader.err;
  EXPECT_NE(reader.out.find("(no AGENTS.md at \"" + reader_md.string() +
                            "\": No such file or directory)\n" + section),
            std::string::npos)
      << reader.out;
  // echo accepts nothing: no section.
  EXPECT_EQ(no_md.out.find("Accepts (auto)"), std::string::npos) << no_md.out;

  auto escape = run_zelk(d.home(), {"inspect", "tags", ".."}, env);
  EXPECT_EQ(escape.exit_code, 1);
  EXPECT_NE(escape.err.find("cap id is not a plain name: .."), std::string::npos) << escape.err;
}

TEST(TaskViewsDaemons, InspectTagsSendsTheTokenOnlyToLoopbackOrHttps) {
  // 127.0.0.1 written in the old hexadecimal form is no loopback name to the check: the
  // request goes out without the token (and the daemon's Host check refuses it).
  Daemon d;
  const std::string other = "http://0x7f.1:" + std::to_string(d.api_port());
  auto r = run_zelk(d.home(), {"inspect", "tags", "echo", "--clear"}, {"ZELK_DAEMON_URL=" + other});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("admin token not sent to " + other), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zelk::daemon_test
