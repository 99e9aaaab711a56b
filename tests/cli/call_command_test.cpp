// `zelk call`, `task`, `approvals` and `action` as the real binary against real daemons on
// loopback: the three reply modes, the task follow-ups, the road without a daemon, a saturated
// peer, attachments, held forwarded calls and the admin-token guard.
#include <gtest/gtest.h>
#include <signal.h>

#include <dirent.h>

#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"
#include "core/crypto.h"

namespace zelk::daemon_test::callcmd_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The stream is a temporary, so the script is closed when its statement ends. That matters because
// Linux refuses to execute a file that is still open for writing.
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Returns the raw output of sqlite3, line end included. It is used here to compare one count with
// another, so it needs no conversion to a number.
std::string sql(const fs::path& db, const std::string& query) {
  return test::run_process("/usr/bin/sqlite3", {db.string(), query}).out;
}

// Whether a process whose command line mentions `needle` is alive.
bool process_running(const std::string& needle) {
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    // Processes appear in /proc under their numeric ids; other entries, such as self, are skipped
    // by their first character.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string cmdline = slurp(fs::path("/proc") / e->d_name / "cmdline");
    // The arguments are separated by NUL bytes in cmdline. Turning these into spaces lets a needle
    // such as "sleep 61.25" span two arguments.
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    std::string stat = slurp(fs::path("/proc") / e->d_name / "stat");
    // In stat the state letter follows the command name, which stands in parentheses, so ") Z "
    // marks a process that has ended but has not been collected by its parent. It must not count
    // as alive.
    const bool zombie = stat.find(") Z ") != std::string::npos;
    if (!zombie && cmdline.find(needle) != std::string::npos) found = true;
  }
  ::closedir(d);
  return found;
}

// The JSON document at the start of `text` (a pretty-printed reply).
json first_json(const std::string& text) {
  // With exceptions off, bad input gives a discarded value instead of a throw. The text must be
  // one document, since anything but white space after it makes the parse fail too.
  return json::parse(text, nullptr, false);
}

// Uses two daemons: commands talk to A, and A calls the capabilities of B. One asynchronous task
// is followed from its start to the list, and a second one is cancelled while it runs.
TEST(CallCommand, PlainStreamedAndAsyncCallsWithTheirTasks) {
  test::TempDir tmp;
  // With exec the sleep replaces the shell, so ending the bridged child ends the sleep itself. The
  // unusual duration lets process_running tell it from other sleeps on the machine.
  const auto slow = script(tmp.path(), "slow-cancel-me.sh", "exec sleep 61.25\n");
  Daemon b({"--no-sandbox", "--bridge", "slow=" + slow.string()});
  Daemon a;
  const std::string api = "--api=" + a.url("");

  // Plain, by address first so that A knows B, then by peer id.
  auto r = run_zelk(a.home(), {"call", api, "--peer", b.dial_addr(), "--cap", "echo", "--input",
                               R"({"text":"hi"})"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[call] daemon 在跑，走 HTTP /call (" + a.url("") + ")"), std::string::npos)
      << r.err;
  // Extra slashes at the end of the address must make no difference.
  r = run_zelk(a.home(), {"call", api + "///", "--peer-id", b.peer_id(), "--cap", "echo", "--input",
                          R"({"text":"again"})"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json plain = first_json(r.out);
  EXPECT_EQ(plain["result"]["echo"]["text"], "again") << r.out;
  EXPECT_EQ(plain["summary"], "echoed");
  // Pretty-printed with sorted members.
  EXPECT_EQ(r.out.rfind("{\n  \"latencyMs\": ", 0), 0u) << r.out;

  // Streamed: the result line on stdout, the progress on stderr.
  r = run_zelk(a.home(), {"call", api, "--peer-id", b.peer_id(), "--cap", "echo", "--stream",
                          "--input", R"({"n":1})"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[stream] dialing"), std::string::npos) << r.err;
  json streamed = first_json(r.out);
  EXPECT_EQ(streamed["result"]["echo"], json({{"n", 1}})) << r.out;

  // Asynchronous: the task id, then wait, logs and list see it completed.
  r = run_zelk(a.home(), {"call", api, "--peer-id", b.peer_id(), "--cap", "echo", "--async"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The task id is the first line of stdout and the hint goes to stderr, so a script can take the
  // id without filtering.
  std::string id = r.out.substr(0, r.out.find('\n'));
  ASSERT_FALSE(id.empty());
  EXPECT_NE(r.err.find("[call] task started; tail with: zelk task logs " + id), std::string::npos);
  r = run_zelk(a.home(), {"task", "wait", id, "--timeout", "30", api});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(first_json(r.out)["status"]["state"], "completed") << r.out;
  // The --api option is accepted before the subcommand as well as after it. The task has already
  // completed, so logs prints its done line and ends by itself.
  r = run_zelk(a.home(), {"task", api, "logs", id}, {}, 30);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[done] echoed ("), std::string::npos) << r.err;
  r = run_zelk(a.home(), {"task", "list", api});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("TASK_ID", 0), 0u) << r.out;
  // The id goes into the pattern unescaped, so it must not contain characters that are special in
  // a regular expression.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(id + " +echo +completed +[0-9]+s\n"))) << r.out;
  r = run_zelk(a.home(), {"task", "get", "no-such-task", api});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no such task: no-such-task"), std::string::npos) << r.err;

  // Cancel a long one: the bridged child on B goes away.
  r = run_zelk(a.home(), {"call", api, "--peer-id", b.peer_id(), "--cap", "slow", "--async",
                          "--input", R"({"prompt":"x"})"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  id = r.out.substr(0, r.out.find('\n'));
  // The cancel has to wait until the child really runs on B. Otherwise the later check that it is
  // gone could pass without a child ever having started.
  ASSERT_TRUE(wait_until([&] { return process_running("sleep 61.25"); }, 15s));
  r = run_zelk(a.home(), {"task", "cancel", id, api});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "cancelled " + id + "\n");
  EXPECT_TRUE(wait_until([&] { return !process_running("sleep 61.25"); }, 15s))
      << "the bridged child still runs after the cancel";
  r = run_zelk(a.home(), {"task", "get", id, api});
  EXPECT_EQ(first_json(r.out)["status"]["state"], "cancelled") << r.out;
}

TEST(CallCommand, WithoutADaemonTheCommandDialsThePeerItself) {
  Daemon b;
  test::TempDir home;
  // None of the test's daemons listens on this port, which pushes the command onto its own road of
  // dialing the peer.
  const std::string nowhere = "--api=http://127.0.0.1:" + std::to_string(free_port());
  auto r = run_zelk(home.path(), {"call", nowhere, "--peer", b.dial_addr(), "--cap", "echo",
                                  "--input", R"({"x":1})", "--timeout", "20"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_NE(r.err.find("[call] daemon 不在，fallback ephemeral client（冷启动会慢些）"),
            std::string::npos);
  EXPECT_EQ(r.out.rfind("client peerId: 12D3KooW", 0), 0u) << r.out;
  // On this road the result and the summary are printed as titled sections, whereas a daemon's
  // reply is printed as a single JSON document.
  EXPECT_NE(r.out.find("\n\n=== result ===\n{\n  \"echo\": {\n    \"x\": 1\n  }\n}\n"
                       "=== summary ===\nechoed\n"),
            std::string::npos)
      << r.out;

  // No /p2p/ component: refused before any node starts.
  r = run_zelk(home.path(),
               {"call", nowhere, "--peer", "/ip4/127.0.0.1/tcp/4001", "--cap", "echo"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("multiaddr must contain /p2p/<peer-id> suffix"), std::string::npos);
  EXPECT_EQ(r.out.find("client peerId"), std::string::npos) << r.out;
  // Not JSON is an error on this road.
  r = run_zelk(home.path(),
               {"call", nowhere, "--peer", b.dial_addr(), "--cap", "echo", "--input", "hello"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("parse --input JSON"), std::string::npos) << r.err;
}

TEST(CallCommand, SaturatedPeerIsRetriedThenGivenUp) {
  test::TempDir tmp;
  const auto slow = script(tmp.path(), "slow.sh", "sleep 20\necho late\n");
  // This daemon and A both allow one session per client, so a single running call is enough to
  // reach the limit.
  Daemon b({"--no-sandbox", "--bridge", "slow=" + slow.string()},
           {"ZELK_MAX_SESSIONS_PER_CLIENT=1"});
  Daemon a({}, {"ZELK_MAX_SESSIONS_PER_CLIENT=1"});
  const std::string api = "--api=" + a.url("");
  Child holder(tmp.path(), {"call", api, "--peer", b.dial_addr(), "--cap", "slow", "--input", "{}"},
               base_env(a.home()));
  // The slow call must hold the only session before the next calls are made; otherwise one of them
  // could get in first and succeed.
  ASSERT_TRUE(wait_until([&] { return process_running(slow.string()); }, 15s));

  const auto begin = std::chrono::steady_clock::now();
  // One retry means two attempts in all, which is why the message says 1/2. The announced wait of
  // 2 seconds just fits the budget given by --max-wait.
  auto r = run_zelk(a.home(), {"call", api, "--peer", b.dial_addr(), "--cap", "echo",
                               "--max-retries", "1", "--max-wait", "2"});
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.err.find("[call] daemon 满载 (0/1 sessions); 等 2s 重试 (attempt 1/2)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("daemon at capacity (0/1 sessions used); retried 1 times, giving up. "
                       "Either: `zelk sessions kill <id>` to release one, or `zelk call "
                       "--max-retries N` with a higher N, or call a different peer"),
            std::string::npos)
      << r.err;
  // Makes sure that the announced wait really took place before the second attempt.
  EXPECT_GE(took, 2s);
  // With no retries left the budget message does not apply; with a spent budget it does.
  r = run_zelk(a.home(), {"call", api, "--peer", b.dial_addr(), "--cap", "echo", "--max-retries",
                          "5", "--max-wait", "1"});
  // Five retries are allowed here but only one second of waiting, so the time budget is what ends
  // the call, and the message names it instead of the retry count.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("--max-wait 1s exhausted. Try again later or call a different peer."),
            std::string::npos)
      << r.err;
  // Ends the client that holds the session, so the test need not sit out the 20 seconds of the
  // script.
  holder.signal(SIGTERM);
}

TEST(CallCommand, AttachmentsGoInlineAndEmptyFilesAreRefused) {
  test::TempDir tmp;
  // A cap of B that takes files: it answers the SHA-256 of the bytes it received.
  const auto digest = script(
      tmp.path(), "digest.sh",
      "exec python3 -c 'import sys,json,base64,hashlib; a=json.load(sys.stdin)[\"__attachments\"]"
      "[0]; print(json.dumps({\"got\": hashlib.sha256(base64.b64decode(a[\"data\"])).hexdigest(),"
      " \"declared\": a[\"sha256\"], \"type\": a[\"type\"], \"name\": a[\"name\"]}))'\n");
  Daemon b({"--no-sandbox"});
  {
    // The accepted type is the one the command gives a .bin file, as the "attached" line checked
    // below shows. The stdin-json mode matches the script, which reads one JSON object from its
    // standard input.
    const json reg = {{"id", "digest"},
                      {"cmd", digest.string()},
                      {"mode", "stdin-json"},
                      {"trustCaller", true},
                      {"sandboxLevel", "L0"},
                      {"shortDescription", "digest"},
                      {"accepts", {"application/octet-stream"}}};
    auto done = curl({"-X", "POST", "-H", "Content-Type: application/json", "-H",
                      "X-Zelk-Admin-Token: " + admin_token(b), "-d", reg.dump(),
                      b.url("/capabilities/register")});
    // Without the registration the calls below would fail for another reason than the one under
    // test, so the test stops here.
    ASSERT_NE(done.out.find("\"ok\":true"), std::string::npos) << done.out << done.err;
  }
  Daemon a;
  const std::string api = "--api=" + a.url("");
  std::string bytes(1024, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values: 3, 10, 17 and so on. NUL bytes
  // and bytes that are not valid text are included, so a step that treats the file as text would
  // change the hash.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  std::ofstream(tmp.path() / "one-kib.bin", std::ios::binary) << bytes;
  // Computed from the bytes in memory, independently of the command and of the script that answers
  // the call.
  const std::string sha = crypto::sha256_hex(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));

  auto r =
      run_zelk(a.home(), {"call", api, "--peer", b.dial_addr(), "--cap", "digest", "--attach",
                          (tmp.path() / "one-kib.bin").string(), "--input", R"({"prompt":"x"})"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[call] ✚ attached " + (tmp.path() / "one-kib.bin").string() +
                       " (inline application/octet-stream)"),
            std::string::npos)
      << r.err;
  const json seen = first_json(r.out)["result"];
  EXPECT_EQ(seen["type"], "inline") << r.out;
  EXPECT_EQ(seen["name"], "one-kib.bin") << r.out;
  // The declared hash travelled with the call, and "got" was computed by the script from the
  // decoded bytes. Checking both against the local hash shows that the content and its description
  // arrived unchanged.
  EXPECT_EQ(seen["declared"], sha) << r.out;
  EXPECT_EQ(seen["got"], sha) << r.out;

  // The number of audit rows on A before the refused calls. An equal number afterwards shows that
  // they left no trace there.
  const std::string rows_before = sql(a.state_dir() / "zelk.db", "select count(*) from audit");
  // Constructing the stream is enough to create a file of zero bytes.
  std::ofstream(tmp.path() / "empty.txt");
  r = run_zelk(a.home(), {"call", api, "--peer", b.dial_addr(), "--cap", "digest", "--attach",
                          (tmp.path() / "empty.txt").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("is empty (0 bytes) — refusing to send"), std::string::npos) << r.err;
  // The refusal must come before the file is reported as attached.
  EXPECT_EQ(r.err.find("[call] ✚ attached"), std::string::npos);
  EXPECT_EQ(sql(a.state_dir() / "zelk.db", "select count(*) from audit"), rows_before);

  // Over the inline limit: hashed and refused, nothing sent.
  {
    // Six blocks of 1048576 bytes make 6291456, the number expected in the message. The enclosing
    // braces close the stream, and so flush it, before the command reads the file.
    std::ofstream big(tmp.path() / "big.bin", std::ios::binary);
    const std::string block(1 << 20, 'z');
    for (int i = 0; i < 6; ++i) big << block;
  }
  r = run_zelk(a.home(), {"call", api, "--peer", b.dial_addr(), "--cap", "digest", "--attach",
                          (tmp.path() / "big.bin").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("6291456 bytes (sha256 "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("refusing to send"), std::string::npos) << r.err;
  EXPECT_EQ(sql(a.state_dir() / "zelk.db", "select count(*) from audit"), rows_before);
}

// Three parties take part: a caller that blocks, A that holds its call, and the approvals commands
// that look at it and decide. The caller runs as a child process because it cannot return before
// the decision.
TEST(CallCommand, HeldForwardedCallIsSeenAndAccepted) {
  Daemon b;
  // The 30 seconds have to outlast the 3 second watch and the refused attempt below, so that the
  // call is still pending when it is accepted.
  Daemon a({}, {"ZELK_CHAIN_APPROVAL_TIMEOUT_SECS=30"});
  test::TempDir tmp;
  const std::string api = "--api=" + a.url("");
  Child caller(
      tmp.path(),
      {"call", api, "--peer", b.dial_addr(), "--cap", "echo", "--input", R"({"text":"hold me"})"},
      [&] {
        auto env = base_env(a.home());
        // This variable is what makes A hold the call: the same kind of call without it goes
        // straight through in the other tests.
        env.push_back("ZELK_PARENT_TASK_ID=t-held");
        return env;
      }());
  std::string id;
  ASSERT_TRUE(wait_until(
      [&] {
        auto chain = json::parse(curl({a.url("/approvals/chain")}).out, nullptr, false);
        // The daemon may not have the call yet, and a reply that is not JSON becomes a discarded
        // value rather than an exception. In both cases the loop simply polls again.
        if (!chain.is_object() || !chain["pending"].is_array() || chain["pending"].empty())
          return false;
        id = chain["pending"][0]["id"];
        return true;
      },
      15s));
  // The watch without prompts shows it, then ends at its time limit.
  auto watched = run_zelk(a.home(), {"approvals", "watch", "--no-prompt", api}, {}, 3);
  (void)watched;
  // Deciding needs the token: a HOME without one is refused.
  test::TempDir stranger;
  auto r = run_zelk(stranger.path(), {"approvals", "accept", id, api});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("HTTP 403 Forbidden"), std::string::npos) << r.err;
  // The same id is used again, so the refused attempt must have left the held call pending.
  r = run_zelk(a.home(), {"approvals", "accept", id, api});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "   ✓ accept " + id + "\n");
  // The caller has been blocked since before the watch. It ends only now and prints the peer's
  // reply like a call that was never held.
  ASSERT_TRUE(caller.wait(20s).has_value());
  EXPECT_EQ(first_json(caller.out())["result"]["echo"]["text"], "hold me") << caller.out();
  r = run_zelk(a.home(), {"approvals", "list", api});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A decided call must no longer be listed.
  EXPECT_EQ(r.out, "(nothing pending)\n");
}

// The interactive watch in a terminal: a held call with alternatives, answered "p 1".
TEST(CallCommand, InteractiveWatchPicksAnAlternative) {
  // Going through env and which searches PATH, so tmux need not be in one fixed directory.
  if (test::run_process("/usr/bin/env", {"which", "tmux"}).exit_code != 0)
    GTEST_SKIP() << "tmux is not installed";
  Daemon b, c;
  Daemon a({}, {"ZELK_CHAIN_APPROVAL_TIMEOUT_SECS=30"});
  test::TempDir tmp;
  const std::string api = "--api=" + a.url("");
  // A knows both peers; a find under a session id leaves the alternatives for that session.
  for (const Daemon* d : {&b, &c})
    ASSERT_EQ(
        run_zelk(a.home(), {"call", api, "--peer", d->dial_addr(), "--cap", "echo"}).exit_code, 0);
  // The session id given here has to be the one passed to the call below, as it ties the
  // alternatives to that call.
  auto found = curl({a.url("/find?query=echo&k=50&session=sess-alt")});
  ASSERT_NE(found.out.find("\"results\""), std::string::npos) << found.out;

  const std::string sock = "zelk-watch-" + std::to_string(::getpid());
  // Puts the private socket in front of the given arguments, so these commands never touch another
  // tmux server of the user.
  auto tmux = [&](std::vector<std::string> args) {
    std::vector<std::string> full{"tmux", "-L", sock};
    full.insert(full.end(), args.begin(), args.end());
    return test::run_process("/usr/bin/env", full);
  };
  std::string cmd = "env";
  // The quotes keep a value with spaces together when tmux hands the line to a shell. A value must
  // not contain a single quote itself.
  for (const auto& e : base_env(a.home())) cmd += " '" + e + "'";
  cmd += " " + test::zelk_binary() + " approvals watch " + api;
  ASSERT_EQ(tmux({"new-session", "-d", "-x", "200", "-y", "50", cmd}).exit_code, 0);
  // The flag -J joins wrapped lines, so a long entry can be searched as one string, and -S -200
  // includes the scrollback.
  auto screen = [&] { return tmux({"capture-pane", "-p", "-J", "-S", "-200"}).out; };
  // The call is made only after the watch has come up, so the watch sees it arrive.
  ASSERT_TRUE(wait_until([&] { return screen().find("⏳ watching") != std::string::npos; }, 30s))
      << screen();

  Child caller(tmp.path(),
               {"call", api, "--peer", b.dial_addr(), "--cap", "echo", "--session", "sess-alt",
                "--input", R"({"text":"route me"})"},
               [&] {
                 auto env = base_env(a.home());
                 env.push_back("ZELK_PARENT_TASK_ID=t-watch");
                 return env;
               }());
  // The prompt comes after the description of the call, so once it shows, the screen can be read
  // in full.
  ASSERT_TRUE(wait_until([&] { return screen().find("action> ") != std::string::npos; }, 30s))
      << screen();
  const std::string shown = screen();
  EXPECT_NE(shown.find("⛓  chain-call pending  id=capv-"), std::string::npos) << shown;
  EXPECT_NE(shown.find("   input: route me"), std::string::npos) << shown;
  EXPECT_NE(shown.find("   alternates ("), std::string::npos) << shown;
  // Other daemons on this host may be alternates too: pick C's echo by its short peer id.
  const std::string c_short =
      c.peer_id().substr(0, 6) + "\u2026" + c.peer_id().substr(c.peer_id().size() - 4) + " / echo";
  std::string pick;
  // Visits each line that starts a numbered entry, resuming one character after the last hit.
  for (std::size_t at = shown.find("     ["); at != std::string::npos;
       at = shown.find("     [", at + 1)) {
    const std::string line = shown.substr(at, shown.find('\n', at) - at);
    // The prefix of five spaces and a bracket is six characters long, so the number starts at
    // offset 6. For an entry [2] the closing bracket is at offset 7, and substr(6, 1) gives 2.
    if (line.find(c_short) != std::string::npos) pick = line.substr(6, line.find(']') - 6);
  }
  // With an empty pick the command typed below would have no number, so the test ends with the
  // screen as its message.
  ASSERT_FALSE(pick.empty()) << "C's echo is not among the alternates:\n" << shown;
  // The first argument is typed as text, for example "p 2", and Enter is taken as the key.
  tmux({"send-keys", "p " + pick, "Enter"});
  EXPECT_TRUE(
      wait_until([&] { return screen().find("   ✓ pick capv-") != std::string::npos; }, 30s))
      << screen();
  ASSERT_TRUE(caller.wait(40s).has_value());
  const json routed = first_json(caller.out());
  ASSERT_TRUE(routed.is_object()) << caller.out() << caller.err();
  // The text must be the one given to the original call, so the input has to survive the change of
  // peer.
  EXPECT_EQ(routed["result"]["echo"]["text"], "route me") << caller.out();
  tmux({"kill-server"});
}

TEST(CallCommand, ActionRouteAndCompleteNeedTheTokenFile) {
  Daemon a;
  test::TempDir stranger;
  const std::string api = "--api=" + a.url("");
  // The same command is run from a home without A's token file and then from A's own home, so the
  // token accounts for the different answers.
  auto r = run_zelk(stranger.path(), {"action", "route", "12D3KooWpeer", api});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("daemon rejected: 403 Forbidden"), std::string::npos) << r.err;
  r = run_zelk(a.home(), {"action", "route", "12D3KooWpeer", api});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "✓ next pending action will route to: 12D3KooWpeer\n");
  r = run_zelk(a.home(), {"action", "list", api});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Choosing a route prepares for the next action but does not create one, so the list stays
  // empty.
  EXPECT_EQ(r.out, "(no pending user actions)\n");

  r = run_zelk(stranger.path(),
               {"action", "complete", "act-1", "--result", R"({"kind":"completed"})", api});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("daemon rejected: 403 Forbidden"), std::string::npos) << r.err;
  // With the token the request passes the guard; an unknown action is the daemon's refusal.
  r = run_zelk(a.home(),
               {"action", "complete", "act-1", "--result", R"({"kind":"completed"})", api});
  EXPECT_EQ(r.err.find("403"), std::string::npos) << r.err;

  // A secret from a file; a malformed one is never echoed.
  test::TempDir tmp;
  // The string is never closed, so the parse fails inside the secret value itself, where an error
  // that quotes its input would reveal it.
  std::ofstream(tmp.path() / "secret.json") << R"({"kind":"secret","value":"hunter2-oops)";
  r = run_zelk(a.home(), {"action", "complete", "act-1", "--result",
                          "@" + (tmp.path() / "secret.json").string(), api});
  EXPECT_EQ(r.exit_code, 1);
  // Only the position of the error is reported, which is enough to find it in the file.
  EXPECT_NE(r.err.find("parse --result JSON: syntax error at line 1, column"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zelk::daemon_test::callcmd_test
