// The process entry as a real process: exit statuses, SIGPIPE, closed descriptors, the
// logging switch, the error report layout.
#include <gtest/gtest.h>

#include <string>

#include "cli/dispatch.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::cli {
namespace {

using test::zelk_binary;

// Every run of the program here gets a HOME of its own, so nothing reaches the real one.
const std::string& scratch_home() {
  static test::TempDir home;
  static const std::string path = home.path().string();
  return path;
}

test::ProcessOutput run_process(const std::string& program, const std::vector<std::string>& args,
                                std::vector<std::string> env = {}) {
  env.push_back("HOME=" + scratch_home());
  return test::run_process(program, args, env);
}

bool mentions(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs a shell line with $ZELK set to the program.
test::ProcessOutput shell(const std::string& line, std::vector<std::string> env = {}) {
  env.push_back("ZELK=" + zelk_binary());
  return run_process("/bin/bash", {"-c", line}, env);
}

TEST(ProcessEntry, ExitStatuses) {
  struct Case {
    std::vector<std::string> words;
    int status;
  };
  const Case cases[] = {
      {{"--help"}, 0},
      {{"--version"}, 0},
      {{"help"}, 0},
      {{"call", "--k", "x"}, 2},
      {{"task"}, 2},
      {{"me", "revoke"}, 2},
      {{"log", "calls", "--api", "http://127.0.0.1:9"}, 1},
      {{"-d", "log", "calls", "--api", "http://127.0.0.1:9"}, 1},
      {{"serve", "--port", "-1"}, 2},
      {{"status"}, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(run_process(zelk_binary(), c.words).exit_code, c.status)
        << ::testing::PrintToString(c.words);
  // The detached spawner of the Windows service wrapper is the one command without a handler
  // here.
  auto p = run_process(zelk_binary(), {"__wrapper_spawn_daemon"});
  EXPECT_EQ(p.exit_code, 1);
  EXPECT_EQ(p.err, "zelk __wrapper_spawn_daemon: this command is not available yet\n");
  EXPECT_EQ(p.out, "");
}

TEST(ProcessEntry, OlderPublishingCommandNamesItsReplacementFirst) {
  auto p = run_process(zelk_binary(), {"brindlex-bridge"});
  EXPECT_EQ(p.err.rfind("⚠ deprecated, prefer: zelk publish brindlex\n", 0), 0u) << p.err;
  EXPECT_EQ(p.exit_code, 1);
}

TEST(ProcessEntry, UsageErrorGoesToStandardErrorWithTheReport) {
  auto p = run_process(zelk_binary(), {"serve", "--announce", "--no-announce"});
  EXPECT_EQ(p.exit_code, 2);
  EXPECT_EQ(p.out, "");
  EXPECT_TRUE(mentions(p.err, "error: the argument")) << p.err;
  EXPECT_TRUE(mentions(p.err, "Usage: zelk serve [OPTIONS]"));
  EXPECT_FALSE(mentions(p.err, "Semantic match"));
}

TEST(ProcessEntry, ClosedPipeDoesNotKillTheProcess) {
  // The reader is gone before anything is written: the write fails, the process exits 0.
  auto p = shell("set -o pipefail; { sleep 0.3; exec \"$ZELK\" --help; } | true; echo rc=$?");
  EXPECT_EQ(p.out, "rc=0\n") << p.err;
  p = shell("set -o pipefail; \"$ZELK\" --help | head -c1; echo \" rc=$?\"");
  EXPECT_EQ(p.out, "z rc=0\n");
}

TEST(ProcessEntry, ClosedStandardDescriptors) {
  auto p = shell("\"$ZELK\" --version >&-; echo rc=$?");
  EXPECT_EQ(p.out, "rc=0\n");
  p = shell("\"$ZELK\" task 2>&- <&-; echo rc=$?");
  EXPECT_EQ(p.out, "rc=2\n");
  // With standard input closed, nothing the program opens takes descriptor 0: it is not a
  // terminal, so the no-command entry runs the foreground daemon path.
  p = shell("timeout -s INT 5 \"$ZELK\" <&- 2>&1 >/dev/null | head -1");
  EXPECT_TRUE(mentions(p.out, "non-interactive stdio detected")) << p.out;
}

TEST(ProcessEntry, NoCommandWithoutTerminalStartsTheForegroundDaemon) {
  // The daemon starts on its defaults (its own HOME) and stops at the interrupt.
  for (const char* line : {"\"$ZELK\" </dev/null", "\"$ZELK\" --daemon </dev/null"}) {
    auto p = shell(std::string("timeout -s INT 5 ") + line);
    EXPECT_TRUE(mentions(p.err,
                         "[zelk] non-interactive stdio detected; starting foreground daemon (use "
                         "`zelk chat --script <file>` for scripted chat)\n"))
        << p.err;
  }
}

TEST(ProcessEntry, LoggingOnlyWhenAskedFor) {
  // A query of a daemon that is not there: it fails and prints nothing on standard output,
  // whichever daemon of another test holds the default port.
  const std::vector<std::string> kNoDaemon{"log", "calls", "--api", "http://127.0.0.1:9"};
  // Set in this process so that the child's environment has exactly these values.
  test::ScopedEnv log{"ZELK_LOG", std::nullopt};
  test::ScopedEnv colour{"NO_COLOR", std::nullopt};
  auto quiet = run_process(zelk_binary(), kNoDaemon);
  EXPECT_EQ(quiet.out, "");
  ::setenv("ZELK_LOG", "debug", 1);
  ::setenv("NO_COLOR", "1", 1);
  auto loud = run_process(zelk_binary(), kNoDaemon);
  EXPECT_TRUE(mentions(loud.out, "DEBUG zelk::main: command line parsed")) << loud.out;
  EXPECT_FALSE(mentions(loud.out, "\x1b["));
  ::setenv("NO_COLOR", "", 1);
  auto coloured = run_process(zelk_binary(), kNoDaemon);
  EXPECT_TRUE(mentions(coloured.out, "\x1b[")) << coloured.out;
  ::setenv("ZELK_LOG", "info,bogus=loud", 1);
  auto filtered = run_process(zelk_binary(), kNoDaemon);
  EXPECT_EQ(filtered.out, "");
  EXPECT_TRUE(mentions(filtered.err, "ignoring invalid log directive 'bogus=loud'"));
  ::setenv("ZELK_LOG", "warn,zelk::main=debug", 1);
  auto targeted = run_process(zelk_binary(), kNoDaemon);
  EXPECT_TRUE(mentions(targeted.out, "command line parsed"));
}

TEST(ProcessEntry, LogDirectives) {
  std::string errors;
  auto d = parse_log_directives("info,zelk::p2p=trace,zelk::p2p::relay=off,x=nope", &errors);
  EXPECT_EQ(errors, "ignoring invalid log directive 'x=nope'\n");
  EXPECT_TRUE(log_enabled(d, 2, "anything"));
  EXPECT_FALSE(log_enabled(d, 3, "anything"));
  EXPECT_TRUE(log_enabled(d, 4, "zelk::p2p::dht"));
  EXPECT_FALSE(log_enabled(d, 0, "zelk::p2p::relay::client"));
  EXPECT_FALSE(log_enabled({}, 0, "x"));
}

TEST(ProcessEntry, ErrorReportLayout) {
  EXPECT_EQ(format_error_report({"boom", {}}), "Error: boom\n");
  EXPECT_EQ(format_error_report({"read config", {"permission denied"}}),
            "Error: read config\n\nCaused by:\n    permission denied\n");
  EXPECT_EQ(format_error_report({"start", {"bind 127.0.0.1:7878", "address in use\nsecond line"}}),
            "Error: start\n\nCaused by:\n"
            "    0: bind 127.0.0.1:7878\n"
            "    1: address in use\n"
            "       second line\n");
  EXPECT_EQ(format_error_report({"a", {"one\ntwo"}}), "Error: a\n\nCaused by:\n    one\n    two\n");
}

}  // namespace
}  // namespace zelk::cli

namespace zelk::cli {
namespace {

boost::asio::awaitable<int> answer(int v) {
  co_return v;
}

TEST(Runtime, RunsAHandlerToItsEnd) {
  EXPECT_EQ(run_on_runtime([] { return answer(7); }), 7);
  EXPECT_EQ(run_on_runtime([]() -> boost::asio::awaitable<int> {
              throw std::runtime_error("boom");
              co_return 0;
            }),
            1);
  EXPECT_EQ(run_on_runtime([]() -> boost::asio::awaitable<Result<void>> { co_return ok(); }), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_on_runtime([]() -> boost::asio::awaitable<Result<void>> {
              co_return Error("bind 127.0.0.1:7878: address in use");
            }),
            1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: bind 127.0.0.1:7878: address in use\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_client_on_runtime([]() -> boost::asio::awaitable<Result<void>> {
              co_return Error("POST http://127.0.0.1:7878/call: connection refused");
            }),
            1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: POST http://127.0.0.1:7878/call: connection refused\n");
  test::ScopedEnv w{"ZELK_WORKER_THREADS", "3"};
  EXPECT_EQ(worker_threads(), 3u);
  EXPECT_EQ(client_threads(), 3u);
  ::setenv("ZELK_WORKER_THREADS", "0", 1);
  EXPECT_GE(worker_threads(), 1u);
  EXPECT_EQ(client_threads(), 1u);  // a client command needs no thread per processor
}

}  // namespace
}  // namespace zelk::cli
