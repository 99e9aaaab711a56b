// Bridged runs with real child processes: one-shot and streamed replies, the emit protocol,
// time-outs and limits, the credential proxy's environment, sessions kept by the outside tool,
// and real bubblewrap.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "agent/agent_fixtures.h"
#include "agent/bridge/bridge_exec.h"
#include "agent/file_token_registry.h"
#include "agent/runtime/async_task.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::agent::bridge::bridge_exec {
namespace {

namespace fs = std::filesystem;
using capability::ExecOutput;
using capability::ExecuteError;
using fixtures::run_co;
using nlohmann::json;

std::string run_slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Tells whether a process has ended, counting a zombie as ended because it only waits to be
// reaped. The state letter follows the command name in parentheses, and that name may itself
// contain ")", so the last one is searched: in "42 (sh) Z" it is at index 6 and the state at 8.
bool run_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls because a signal takes effect some time after it is sent, and an orphan is reaped by
// another process.
bool run_eventually_gone(int pid, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (run_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The shell creates the file before echo writes to it, so an empty file is retried like a missing
// one. After 500 tries, about five seconds, the result is 0.
int run_read_pid(const fs::path& p) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream f(p);
    int pid = 0;
    if (f >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// Each test gets a temporary directory as HOME, so caller workspaces, sessions and pid files from
// one test cannot be seen by another.
class BridgeRun : public ::testing::Test {
 protected:
  BridgeRun()
      : home_("HOME", dir_.path().string()), cgroup_("ZELK_CGROUP_DISABLE", std::string("1")) {}

  // An executable script in the test's directory.
  std::string script(const std::string& name, const std::string& body,
                     const std::string& shebang = "#!/bin/sh") {
    const fs::path p = dir_.path() / "bin" / name;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement. That has to happen before the
    // script runs, since Linux refuses to execute a file still open for writing.
    std::ofstream(p) << shebang << "\n" << body;
    ::chmod(p.c_str(), 0755);
    return p.string();
  }

  std::shared_ptr<BridgeCapability> cap(BridgeCapSettings s) {
    // This id also becomes the agent's directory name, which the bubblewrap test relies on when it
    // builds the expected path.
    if (s.id.empty()) s.id = "coder";
    auto built = BridgeCapability::create(std::move(s));
    // ASSERT cannot be used here, because it returns without a value and this function has to
    // return one.
    EXPECT_TRUE(built) << built.error().message();
    return built->first;
  }

  BridgeCapSettings trusted(const std::string& cmd, BridgeMode mode = BridgeMode::stdin_text) {
    BridgeCapSettings s;
    s.cmd = cmd;
    s.mode = mode;
    s.trust_caller = true;  // no workspace: runs at the cap's own level
    return s;
  }

  // Runs the call on the fixture's own loop with a bound of 60 seconds, so a child that hangs
  // fails its test instead of stopping the suite.
  capability::ExecResult run(const BridgeCapability& c, json input,
                             capability::ExecContext ctx = {}) {
    return run_co(io_, c.execute_with_context(std::move(ctx), std::move(input)),
                  std::chrono::seconds(60));
  }

  // Collects events until next() yields nothing. The closing Done or Failed event is part of the
  // list, which is why the tests look for it at the end.
  std::vector<capability::ExecStreamItem> drain(capability::ExecStream& s) {
    std::vector<capability::ExecStreamItem> items;
    for (;;) {
      auto item = run_co(io_, s.next(), std::chrono::seconds(60));
      if (!item) break;
      items.push_back(std::move(*item));
    }
    return items;
  }

  // Declared before home_, whose initialiser reads its path; members are initialised in the order
  // of declaration and destroyed in reverse, so HOME is restored before the directory goes.
  test::TempDir dir_;
  test::ScopedEnv home_;
  test::ScopedEnv cgroup_;
  boost::asio::io_context io_;
};

TEST_F(BridgeRun, OneShotRepliesAndFailures) {
  auto echo = cap(trusted(script("echo", "cat")));
  auto r = run(*echo, json{{"prompt", "hello"}});
  // The streamed message is evaluated only when the assertion fails, so std::get for the error
  // does not throw after a success.
  ASSERT_TRUE(std::holds_alternative<ExecOutput>(r)) << std::get<ExecuteError>(r).display();
  // Output that is not JSON is wrapped as the "text" member. "hello" has 5 bytes, hence the "5b"
  // in the summary.
  EXPECT_EQ(std::get<ExecOutput>(r).result, (json{{"text", "hello"}}));
  EXPECT_EQ(std::get<ExecOutput>(r).summary, "ran " + echo->config().cmd + " (5b stdout)");

  auto js = cap(trusted(script("js", R"(echo '{"a":1,"__attachments":[1]}')")));
  r = run(*js, json("x"));
  // Output that parses as an object becomes the result itself, without its reserved attachment
  // member.
  EXPECT_EQ(std::get<ExecOutput>(r).result, (json{{"a", 1}}));

  auto fail = cap(trusted(script("fail", "echo out; exit 2")));
  r = run(*fail, json("x"));
  ASSERT_TRUE(std::holds_alternative<ExecuteError>(r));
  // The two blanks after the colon surround the child's error output, which is empty here.
  EXPECT_EQ(std::get<ExecuteError>(r).text, "exit 2:  (stdout: out)");

  BridgeCapSettings missing = trusted("/nonexistent/tool");
  r = run(*cap(missing), json("x"));
  // A trusted cap without a level runs without a sandbox, so the engine is given as `none`, and
  // the failed spawn is reported through the same text as a failed engine.
  EXPECT_EQ(std::get<ExecuteError>(r).text.rfind(
                "publisher 上 sandbox engine `none` 不可用 (spawn /nonexistent/tool: No such file "
                "or directory). 该 cap 因 visibility=public",
                0),
            0u)
      << std::get<ExecuteError>(r).text;
}

// A child that exits without reading its input: its exit status decides, not the feed.
TEST_F(BridgeRun, ChildThatIgnoresItsInputStillAnswers) {
  auto c = cap(trusted(script("ignorer", "echo ok")));
  // Four MiB is far more than a pipe holds by default, so the feed cannot finish and breaks off
  // when the child exits.
  auto r = run(*c, json(std::string(4 << 20, 'x')));
  ASSERT_TRUE(std::holds_alternative<ExecOutput>(r)) << std::get<ExecuteError>(r).display();
  EXPECT_EQ(std::get<ExecOutput>(r).result["text"], "ok");
}

// A child that floods its output fails the run, and its whole group is killed.
TEST_F(BridgeRun, OutputBeyondTheByteCapFailsTheRunAndKillsTheGroup) {
  // The limits apply to the whole process, so a test that lowers them has to put the defaults
  // back.
  OutputLimits small;
  small.max_output_bytes = 1 << 20;
  set_output_limits_for_tests(small);
  const fs::path pidfile = dir_.path() / "flood.pid";
  // The shell starts a sleep in the background and then turns into head, which is the process that
  // floods. The recorded pid is the sleep's, so its end shows that more than the direct child was
  // killed.
  auto flood = cap(trusted(script(
      "flood", "sleep 60 & echo $! > " + pidfile.string() + "; exec head -c 100000000 /dev/zero")));
  auto r = run(*flood, json("x"));
  // Restored before the first assertion, since a failing ASSERT leaves the test at once and would
  // pass the small limit on to later tests.
  set_output_limits_for_tests(OutputLimits{});
  ASSERT_TRUE(std::holds_alternative<ExecuteError>(r));
  EXPECT_EQ(std::get<ExecuteError>(r).text, "stdout: output exceeds 1048576 bytes");
  EXPECT_TRUE(run_eventually_gone(run_read_pid(pidfile)));
}

// A line beyond the cap fails a streamed run, and what the child left behind is killed too.
TEST_F(BridgeRun, StreamedLineBeyondTheCapFailsTheRun) {
  OutputLimits small;
  small.max_line_bytes = 1024;
  set_output_limits_for_tests(small);
  const fs::path pidfile = dir_.path() / "line.pid";
  // The script writes 4096 characters without a line break against a limit of 1024, then stays
  // alive as sleep. exec keeps the pid, so the one recorded at the start is still right.
  BridgeCapSettings s =
      trusted(script("longline", "echo $$ > " + pidfile.string() +
                                     "; head -c 4096 /dev/zero | tr '\\0' a; exec sleep 60"),
              BridgeMode::prompt_arg);
  auto stream = run_co(io_, cap(s)->execute_stream(json("p")));
  auto items = drain(*stream);
  set_output_limits_for_tests(OutputLimits{});
  // The failure is the only event; no part of the overlong line is delivered as a chunk.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<capability::Failed>(items[0]).error.text, "stdout: line exceeds 1024 bytes");
  EXPECT_TRUE(run_eventually_gone(run_read_pid(pidfile)));
}

// A child that exits while something it started still holds its output: the call still ends,
// and the leftover is killed.
TEST_F(BridgeRun, LeftoversOfAnExitedChildAreKilled) {
  const fs::path pidfile = dir_.path() / "left.pid";
  // The background sleep inherits the child's output pipe, so end of file would not come for 60
  // seconds after the shell has exited. The run therefore cannot wait for end of file alone.
  auto c =
      cap(trusted(script("leaver", "sleep 60 & echo $! > " + pidfile.string() + "; echo done")));
  auto r = run(*c, json("x"));
  ASSERT_TRUE(std::holds_alternative<ExecOutput>(r)) << std::get<ExecuteError>(r).display();
  EXPECT_EQ(std::get<ExecOutput>(r).result["text"], "done");
  EXPECT_TRUE(run_eventually_gone(run_read_pid(pidfile)));
}

// The time-out is armed before the input is fed: a child that never reads a large input
// is still stopped; after the graceful window a grandchild ignoring SIGTERM goes too.
TEST_F(BridgeRun, TimeoutStopsChildAndStubbornGrandchild) {
  // Shortened from the 30 seconds restored below, because the script ignores SIGTERM and would
  // otherwise use up the whole window.
  set_grace_window_for_tests(std::chrono::seconds(1));
  const fs::path pids = dir_.path() / "pids";
  // An ignored signal stays ignored in started programs, so the trap covers the sleep as well, and
  // SIGKILL is what ends both. The file receives the shell's pid first and the sleep's second.
  auto slow = cap(trusted(script(
      "slow", "trap '' TERM; sleep 60 & echo $$ $! > " + pids.string() + "; wait; sleep 60")));
  auto settings_cap = slow;
  // Both pointers refer to the same capability, so the time-out set here applies to `slow`.
  settings_cap->mutable_config().bridge_timeout_secs = 1;
  const std::string big(8 << 20, 'x');
  auto r = run(*slow, json(big));
  set_grace_window_for_tests(std::chrono::seconds(30));
  ASSERT_TRUE(std::holds_alternative<ExecuteError>(r));
  EXPECT_EQ(std::get<ExecuteError>(r).text, "timeout after 1s");
  std::ifstream f(pids);
  int child = 0, grandchild = 0;
  f >> child >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(run_eventually_gone(child));
  EXPECT_TRUE(run_eventually_gone(grandchild));
  // The run must also leave the table of running tasks, or a later stop request would find an
  // entry for a process that has ended.
  EXPECT_EQ(run_co(io_, inflight_count()), 0u);
}

TEST_F(BridgeRun, DeadlineBecomesTheChildsCpuLimit) {
  auto limits = cap(trusted(script("limits", "grep 'Max cpu time' /proc/$$/limits")));
  // 1000 milliseconds become one second of CPU time. The pattern below expects the value twice, as
  // the soft and the hard limit.
  auto r = run(*limits, json{{"prompt", "x"}, {"__zelkDeadlineMs", 1000}});
  ASSERT_TRUE(std::holds_alternative<ExecOutput>(r)) << std::get<ExecuteError>(r).display();
  const std::string text = std::get<ExecOutput>(r).result["text"];
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(Max cpu time\s+1\s+1\s+seconds)"))) << text;
}

// With a credential proxy bound, the daemon's own provider keys and base URLs stay out of
// the child; the proxy's own pair goes in.
TEST_F(BridgeRun, CredentialProxyWithholdsTheDaemonsProviderVariables) {
  // One variable is a key and the other a base URL of a different provider, so the test fails if
  // only keys, or only one provider's names, are withheld.
  test::ScopedEnv key("OPENAI_API_KEY", std::string("daemon-real-key"));
  test::ScopedEnv url("ANTHROPIC_BASE_URL", std::string("https://daemon.example"));
  BridgeCapSettings s = trusted(script("env", "env"));
  s.use_auth_proxy = true;
  // Nothing has to listen on this address, as the child only prints its environment.
  s.auth_proxy = AuthProxyBinding{"http://127.0.0.1:1/v1", "proxy-key", true};
  s.allow_plain_fallback = true;
  auto c = cap(s);
  capability::ExecContext ctx;
  ctx.bridge.reserved_flag = true;  // host bypass: L0, the whole environment otherwise
  auto r = run(*c, json("x"), ctx);
  ASSERT_TRUE(std::holds_alternative<ExecOutput>(r)) << std::get<ExecuteError>(r).display();
  const std::string env = std::get<ExecOutput>(r).result["text"];
  EXPECT_EQ(env.find("daemon-real-key"), std::string::npos) << env;
  EXPECT_EQ(env.find("daemon.example"), std::string::npos) << env;
}

// Without its own passthrough list a sandboxed child sees only the runs' default names.
TEST_F(BridgeRun, SandboxedChildSeesOnlyTheDefaultAllowlist) {
  test::ScopedEnv groq("GROQ_API_KEY", std::string("groq-secret"));
  test::ScopedEnv lang("LANG", std::string("C.UTF-8"));
  BridgeCapSettings s = trusted(script("envl1", "env"));
  s.sandbox_level = sandbox::SandboxLevel::l1;
  auto r = run(*cap(s), json("x"));
  ASSERT_TRUE(std::holds_alternative<ExecOutput>(r)) << std::get<ExecuteError>(r).display();
  const std::string env = std::get<ExecOutput>(r).result["text"];
  EXPECT_EQ(env.find("groq-secret"), std::string::npos) << env;
  // The positive check matters as much as the negative one, since an empty environment would pass
  // the first.
  EXPECT_NE(env.find("LANG=C.UTF-8"), std::string::npos) << env;
}

TEST_F(BridgeRun, EmitProtocolEndToEndWithLargeAttachmentBecomingAReference) {
  // The script reads the prompt as one line, then waits for an answer after each frame, so the
  // bridge has to keep its input open. It flushes each frame because output to a pipe is buffered,
  // and both sides would otherwise wait for each other. The payload is 256 × 24576 bytes, which is
  // 6 MiB. Its last line is plain JSON and becomes the result.
  const std::string py = R"(import base64, json, sys
prompt = sys.stdin.readline().strip()
data = base64.b64encode(bytes(range(256)) * (6 * 1024 * 4)).decode()
print(json.dumps({"__zelk_emit": {"seq": 7, "attachment": {"type": "inline", "name": "big.bin", "mimeType": "application/octet-stream", "data": data}}}), flush=True)
ack = json.loads(sys.stdin.readline())
print(json.dumps({"__zelk_emit": {"seq": 8}}), flush=True)
nack = json.loads(sys.stdin.readline())
print(json.dumps({"prompt": prompt, "ack": ack, "nack": nack}))
)";
  BridgeCapSettings s = trusted(script("emitter", py, "#!/usr/bin/env python3"));
  // This is the same media type that the script puts on its attachment.
  s.experimental_emits = {"application/octet-stream"};
  auto c = cap(s);
  auto r = run(*c, json{{"prompt", "go"}});
  ASSERT_TRUE(std::holds_alternative<ExecOutput>(r)) << std::get<ExecuteError>(r).display();
  ExecOutput& out = std::get<ExecOutput>(r);
  EXPECT_EQ(out.result["prompt"], "go");
  EXPECT_EQ(out.result["ack"], (json{{"__zelk_ack", {{"ok", true}, {"seq", 7}}}}));
  // The frame with seq 8 has no attachment. It is answered with an error, yet the run goes on and
  // ends normally.
  EXPECT_EQ(out.result["nack"],
            (json{{"__zelk_ack", {{"error", "missing attachment"}, {"ok", false}, {"seq", 8}}}}));
  // Only the accepted frame leaves an attachment; the rejected one adds nothing.
  ASSERT_EQ(out.attachments.size(), 1u);

  protocol::AgentResponse response =
      protocol::TaskCompleted{"t1", out.result, out.summary, std::nullopt, out.attachments};
  file_token_registry::FileTokenRegistry tokens(std::chrono::seconds(60), 64u << 20);
  // The response is changed in place: the inline bytes give way to a reference with a token, and
  // the name stays the same.
  runtime::rewrite_returned_attachments(response, true, "caller", "me", "cap", tokens);
  const auto& att = std::get<protocol::TaskCompleted>(response).attachments.at(0);
  ASSERT_TRUE(std::holds_alternative<protocol::ReferenceAttachment>(att));
  EXPECT_FALSE(std::get<protocol::ReferenceAttachment>(att).token.empty());
  EXPECT_EQ(std::get<protocol::ReferenceAttachment>(att).name, "big.bin");
}

// Streaming: chunks arrive while the child still waits on a fifo the test holds; the last
// event carries the usage; a second run shows that dropping the stream kills the child.
TEST_F(BridgeRun, StreamingChunksFinalUsageAndDroppedConsumer) {
  // Opening a fifo for reading blocks until someone opens it for writing, so the script stops
  // after its first chunk for as long as the test wants.
  const fs::path fifo = dir_.path() / "gate";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path pidfile = dir_.path() / "stream.pid";
  // The raw string is closed and opened again around each path, which places the paths as literals
  // in the Python source.
  const std::string py = R"(import json, os, sys
open(")" + pidfile.string() +
                         R"(", "w").write(str(os.getpid()))
print(json.dumps({"type": "chunk", "text": "he"}), flush=True)
open(")" + fifo.string() +
                         R"(").read()
print(json.dumps({"type": "chunk", "text": "llo"}), flush=True)
print(json.dumps({"type": "final", "usage": {"output_tokens": 2}}), flush=True)
)";
  BridgeCapSettings s = trusted(script("streamer", py, "#!/usr/bin/env python3"));
  s.output_mode = OutputMode::ndjson_events;
  s.mode = BridgeMode::prompt_arg;
  auto c = cap(s);
  {
    auto stream = run_co(io_, c->execute_stream(json("p")));
    // This chunk has to be delivered while the child is still running; a bridge that held output
    // back until exit would run into the time limit here.
    auto first = run_co(io_, stream->next());
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<capability::Chunk>(*first));
    EXPECT_EQ(std::get<capability::Chunk>(*first).text, "he");
    const int pid = run_read_pid(pidfile);
    EXPECT_FALSE(run_gone(pid)) << "the child is still blocked on the fifo";
    // Opening the fifo releases the script, and closing it at the end of the statement gives its
    // read() an end of file.
    std::ofstream(fifo) << "go";
    auto rest = drain(*stream);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(std::get<capability::Chunk>(rest[0]).text, "llo");
    const ExecOutput& done = std::get<capability::Done>(rest[1]).output;
    // The final result joins the chunks, "he" and "llo", to 5 bytes and copies the usage from the
    // closing event.
    EXPECT_EQ(done.result, (json{{"text", "hello"}, {"usage", {{"output_tokens", 2}}}}));
    EXPECT_EQ(done.summary, "streamed (ndjson, 5b text)");
  }
  // Without this the second run could be checked against the first run's pid, which has already
  // ended.
  fs::remove(pidfile);
  int pid = 0;
  {
    // The stream is destroyed at the end of this block. Nobody opens the fifo this time, so the
    // child cannot end by itself and its end proves that it was killed.
    auto stream = run_co(io_, c->execute_stream(json("p")));
    auto first = run_co(io_, stream->next());
    ASSERT_TRUE(first && std::holds_alternative<capability::Chunk>(*first));
    pid = run_read_pid(pidfile);
  }
  // The run notices the dropped stream on its own task; let the loop turn.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // run_eventually_gone would not do here, as it sleeps without running io_, where the kill takes
  // place.
  while (!run_gone(pid) && std::chrono::steady_clock::now() < end)
    io_.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(run_gone(pid));
}

// Streaming runs apply the owner's tool policy too.
TEST_F(BridgeRun, StreamingAppliesTheToolPolicy) {
  // The file name "claude" selects the flags of that tool. The brackets make an empty argument
  // visible in the output.
  BridgeCapSettings s =
      trusted(script("claude", R"(for a in "$@"; do echo "[$a]"; done)"), BridgeMode::prompt_arg);
  s.tool_policy = protocol::ToolPolicy{std::vector<std::string>{}, std::nullopt, std::nullopt};
  auto c = cap(s);
  auto stream = run_co(io_, c->execute_stream(json("prompt")));
  auto items = drain(*stream);
  ASSERT_FALSE(items.empty());
  const ExecOutput& done = std::get<capability::Done>(items.back()).output;
  // The policy comes before the prompt, and the empty allow-list arrives as a real empty argument,
  // printed as "[]".
  EXPECT_EQ(done.result["text"], "[--allowedTools]\n[]\n[prompt]");
}

// An immediate stop kills the child's whole group: a grandchild (the tool inside a sandbox
// engine) goes with it.
TEST_F(BridgeRun, ImmediateStopKillsTheWholeGroup) {
  // The child is spawned and registered by hand here, without a run around it, so nothing but
  // kill_inflight can stop it.
  const fs::path pids = dir_.path() / "group.pids";
  auto child =
      Child::spawn({"/bin/sh", "-c", "sleep 60 & echo $! > " + pids.string() + "; wait"}, true);
  ASSERT_TRUE(child);
  // Both ids are read before the child is moved into the slot, after which this pointer no longer
  // holds it.
  const auto pid = (*child)->pid();
  const auto pgid = (*child)->pgid();
  auto slot = std::make_shared<ChildSlotState>();
  slot->child = std::move(*child);
  register_inflight(
      InflightEntry{"group-task", "coder", pgid, std::chrono::steady_clock::now(), slot, pid});
  const int grandchild = run_read_pid(pids);
  ASSERT_GT(grandchild, 0);
  // The first stop reports that it found the task. The second reports false, because the entry is
  // gone and cannot be killed twice.
  EXPECT_TRUE(run_co(io_, kill_inflight("group-task")));
  EXPECT_FALSE(run_co(io_, kill_inflight("group-task")));
  // The direct child has to be gone as soon as the call returns, whereas the grandchild, which is
  // not ours to reap, is polled for.
  EXPECT_TRUE(run_gone(static_cast<int>(pid)));
  EXPECT_TRUE(run_eventually_gone(grandchild));
}

// The total-time limit of a streamed run ends it with its own failure and stops the child.
TEST_F(BridgeRun, StreamingTotalTimeLimit) {
  set_grace_window_for_tests(std::chrono::seconds(1));
  const fs::path pidfile = dir_.path() / "limit.pid";
  BridgeCapSettings s =
      trusted(script("hang", "echo $$ > " + pidfile.string() + "; echo started; exec sleep 60"),
              BridgeMode::prompt_arg);
  auto c = cap(s);
  // This limit on total time is separate from bridge_timeout_secs and has its own failure text.
  c->mutable_config().bridge_max_secs = 1;
  auto stream = run_co(io_, c->execute_stream(json("p")));
  auto items = drain(*stream);
  set_grace_window_for_tests(std::chrono::seconds(30));
  // Output sent before the limit is still delivered, and the failure follows as the last event.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::get<capability::Chunk>(items[0]).text, "started\n");
  EXPECT_EQ(std::get<capability::Failed>(items[1]).error.text,
            "max total timeout: subprocess ran past 1s safety cap");
  EXPECT_TRUE(run_eventually_gone(run_read_pid(pidfile)));
}

// A stand-in tool that keeps sessions: turn 1 captures the id, turn 2 resumes it, and a lost
// session falls back once to the stateless strategy.
TEST_F(BridgeRun, SessionStandInResumesAndFallsBackOnce) {
  const std::string py = R"(import json, os, sys, uuid
store = os.path.join(os.environ.get("TOOL_STORE"), "sessions")
os.makedirs(store, exist_ok=True)
prompt = sys.stdin.read().strip()
args = sys.argv[1:]
if args[:1] == ["--new"]:
    sid = str(uuid.uuid4()); turn = 1
    print(json.dumps({"type": "system", "session_id": sid}))
elif args[:1] == ["--resume"]:
    sid = args[1]
    path = os.path.join(store, sid)
    if not os.path.exists(path):
        print("Error: No such session: " + sid, file=sys.stderr); sys.exit(1)
    turn = int(open(path).read()) + 1
else:
    print("stateless: " + prompt); sys.exit(0)
open(os.path.join(store, sid), "w").write(str(turn))
print("turn %d: %s" % (turn, prompt))
)";
  BridgeCapSettings s = trusted(script("sessiontool", py, "#!/usr/bin/env python3"));
  // Keeps the session files inside the test's directory, where the test can delete them to imitate
  // a lost session.
  s.env["TOOL_STORE"] = dir_.path().string();
  protocol::NativeCli native;
  native.new_argv = {"--new"};
  // The placeholder is replaced by the id captured in an earlier turn.
  native.resume_argv = {"--resume", "{external_session_id}"};
  // The id is taken from an output line whose "/type" is "system", at "/session_id", which matches
  // what the script prints for "--new".
  native.capture_session_id =
      protocol::CaptureSpec{protocol::NdjsonField{"/type", "system", "/session_id"}};
  // The first strategy is tried first; the stateless one takes over when the session turns out to
  // be invalid.
  s.session_strategy = protocol::FallbackStrategy{protocol::SessionStrategy{native},
                                                  protocol::SessionStrategy{protocol::Stateless{}}};
  auto c = cap(s);
  capability::ExecContext ctx;
  ctx.bridge.set_session_id("s1");
  // The context is passed as a copy because the later turns go on using this one.
  auto r1 =
      run_co(io_, execute_with_session_fallback(*c, capability::ExecContext(ctx), json("one")));
  ASSERT_TRUE(std::holds_alternative<ExecOutput>(r1)) << std::get<ExecuteError>(r1).display();
  const auto sid = std::get<ExecOutput>(r1).external_session_id;
  ASSERT_TRUE(sid);
  // The test plays the part of the session store: it carries the turn count and the captured id
  // into the next call, which then resumes instead of starting anew.
  ctx.bridge.turn_count = 1;
  ctx.bridge.external_session_id = sid;
  auto r2 =
      run_co(io_, execute_with_session_fallback(*c, capability::ExecContext(ctx), json("two")));
  ASSERT_TRUE(std::holds_alternative<ExecOutput>(r2)) << std::get<ExecuteError>(r2).display();
  // The stored 1 was read and raised to 2, which shows that the captured id reached the tool.
  EXPECT_EQ(std::get<ExecOutput>(r2).result["text"], "turn 2: two");
  fs::remove_all(dir_.path() / "sessions");
  // A plain run does not fall back, so it shows the error kind by which a lost session is told
  // apart from other failures. The call after it takes the same input and context through the
  // fallback.
  auto direct = run(*c, json("three"), ctx);
  ASSERT_TRUE(std::holds_alternative<ExecuteError>(direct));
  EXPECT_EQ(std::get<ExecuteError>(direct).kind, ExecuteError::Kind::native_cli_session_invalid);
  auto r3 =
      run_co(io_, execute_with_session_fallback(*c, capability::ExecContext(ctx), json("three")));
  ASSERT_TRUE(std::holds_alternative<ExecOutput>(r3)) << std::get<ExecuteError>(r3).display();
  EXPECT_EQ(std::get<ExecOutput>(r3).result["text"], "stateless: three");
}

// Real bubblewrap: an L0 cap with a caller workspace runs at L3; HOME is the workspace and
// writable, the daemon's ~/.ssh is not there, the reply is parsed and stdout.log written.
TEST_F(BridgeRun, CallerWorkspaceRunsUnderRealBubblewrap) {
  // The engine is pinned so that the test does not run under another one, and it is skipped where
  // bubblewrap cannot work.
  test::ScopedEnv engine("ZELK_L3_ENGINE", std::string("bwrap"));
  if (sandbox::detect_l3_engine() != sandbox::SandboxEngine::bwrap)
    GTEST_SKIP() << "bubblewrap cannot create a sandbox on this machine";
  fs::create_directories(dir_.path() / ".ssh");
  // A decoy key lies in the daemon's HOME but outside the caller's workspace, so the sandbox must
  // hide it.
  std::ofstream(dir_.path() / ".ssh/id_ed25519") << "secret";
  // The script prints one JSON object, with true or false unquoted, so the result's "ssh" member
  // is a real boolean.
  const std::string body =
      "echo written > \"$HOME/probe\"\n"
      "if [ -e " +
      (dir_.path() / ".ssh/id_ed25519").string() +
      " ]; then ssh=true; else ssh=false; fi\n"
      "printf '{\"home\":\"%s\",\"ssh\":%s}\\n' \"$HOME\" \"$ssh\"\n";
  BridgeCapSettings s;
  s.cmd = script("boxed", body);
  s.mode = BridgeMode::stdin_text;
  auto c = cap(s);
  capability::ExecContext ctx;
  ctx.bridge.set_caller_peer_id("12D3KooWCallerPeerIdForTheBubblewrapTest");
  ctx.bridge.set_session_id("sess-1");
  auto r = run(*c, json("x"), ctx);
  ASSERT_TRUE(std::holds_alternative<ExecOutput>(r)) << std::get<ExecuteError>(r).display();
  const ExecOutput& out = std::get<ExecOutput>(r);
  // The token depends on the salt stored under HOME, so the expected path is computed with the
  // same function after the run and not written out.
  const fs::path ws =
      dir_.path() / ".zelk/agents/coder/callers" / caller_dir_token(ctx.bridge.caller_peer_id());
  EXPECT_EQ(out.result["home"], ws.string());
  EXPECT_EQ(out.result["ssh"], false);
  // The file is read from outside the sandbox, which proves that the write reached the real
  // workspace and not a temporary layer.
  EXPECT_EQ(run_slurp(ws / "probe"), "written\n");
  const std::string log = run_slurp(ws / "sessions/sess-1/stdout.log");
  // The log opens with a header line before the child's output, so the search for the output must
  // not assume that it comes first.
  EXPECT_EQ(log.rfind("── ", 0), 0u) << log;
  EXPECT_NE(log.find("\"ssh\":false"), std::string::npos) << log;
  // The reported working directory is the session's own directory, one for each session below the
  // caller's workspace.
  EXPECT_EQ(out.cap_cwd, (ws / "sessions/sess-1").string());
}

}  // namespace
}  // namespace zelk::agent::bridge::bridge_exec
