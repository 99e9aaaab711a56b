// The MCP auto-reply loop with stand-in model tools on PATH: the command lines it builds, the
// message reaching the tool as data, a hung tool killed at the time-out, and the loop polling
// a stand-in daemon's inbox and posting the answer back.
#include "cli/auto_reply_http.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::cli::auto_reply_http {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

// A directory of executable stand-ins put first on PATH.
struct StandIns {
  StandIns() : path("PATH", (dir.path().string() + ":" + std::getenv("PATH"))) {}
  void tool(const std::string& name, const std::string& body) {
    const fs::path p = dir.path() / name;
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before anything can execute it.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
  }
  // Must stay declared before path: members are initialised in declaration order, and the
  // initialiser of path reads dir.
  test::TempDir dir;
  test::ScopedEnv path;
};

// Runs one tool call to its end on a private io_context. The lambda captures by reference, which
// holds because the parameters and the promise outlive io.run().
Result<std::string> run_blocking(ToolCommand command, std::string message,
                                 std::chrono::milliseconds timeout) {
  asio::io_context io;
  std::promise<Result<std::string>> done;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto running = run_tool(command, message, timeout);
        done.set_value(co_await std::move(running));
      },
      asio::detached);
  io.run();
  return done.get_future().get();
}

TEST(AutoReplyTools, CommandLinesKeepTheMessageAsData) {
  // The message looks like an option on purpose. It has to come after the "--" that ends option
  // parsing, or the tool would read it as a flag.
  const std::string msg = "--version please";
  auto claude = tool_command("claude", msg, std::string("/tmp/x/system.md"));
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->args,
            (std::vector<std::string>{"-p", "--output-format=text", "--system-prompt-file",
                                      "/tmp/x/system.md", "--", msg}));
  // Here "auto" resolves to codex, which gets the directory of the system file through --cd:
  // /tmp/x/system.md becomes /tmp/x.
  auto codex = tool_command("auto", msg, std::string("/tmp/x/system.md"));
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->program, "codex");
  EXPECT_EQ(codex->args, (std::vector<std::string>{"exec", "--skip-git-repo-check", "--color=never",
                                                   "--cd", "/tmp/x", "--", msg}));
  // An empty model name is kept as an empty argument, and the message is absent from the arguments
  // because this tool reads it from standard input.
  auto ollama = tool_command("ollama:", msg, std::nullopt);
  ASSERT_TRUE(ollama);
  EXPECT_EQ(ollama->args, (std::vector<std::string>{"run", ""}));
  EXPECT_TRUE(ollama->message_on_stdin);
  EXPECT_FALSE(tool_command("codex2", msg, std::nullopt));
  EXPECT_EQ(unknown_llm_error("codex2"), "auto-reply: 不认识的 llm \"codex2\"");
}

TEST(AutoReplyTools, StandInsAnswerFailAndAreKilledAtTheTimeOut) {
  StandIns bin;
  // Prints its last argument and its working directory's contents.
  bin.tool("claude", "for a; do last=\"$a\"; done\nprintf '  %s|%s  \\n' \"$last\" \"$(ls -A)\"\n");
  // cat ends only at end of input, so an answer also shows that standard input was closed after
  // the message.
  bin.tool("ollama", "cat\n");
  bin.tool("codex", "echo 'it broke' >&2\nexit 3\n");
  // Records the shell's own pid before sleeping. The 30 s sleep is far beyond both the 500 ms
  // time-out and the 10 s bound checked below.
  bin.tool("hang", "echo $$ > \"$PIDFILE\"\nsleep 30\necho late\n");

  auto answer = run_blocking(*tool_command("claude", "--help", std::nullopt), "--help", 10s);
  ASSERT_TRUE(answer) << answer.error().message();
  // The script prints two spaces on each side and a newline, so this also expects the output to be
  // trimmed.
  EXPECT_EQ(*answer, "--help|");  // the message as text, an empty working directory

  answer = run_blocking(*tool_command("ollama:tiny", "-v hi", std::nullopt), "-v hi", 10s);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "-v hi");

  answer = run_blocking(*tool_command("codex", "x", std::nullopt), "x", 10s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "codex exited Some(3): it broke");

  answer = run_blocking(ToolCommand{"no-such-tool-anywhere", {}, false}, "x", 10s);
  ASSERT_FALSE(answer);
  // Only the start is compared, since the rest is the system's own error text.
  EXPECT_EQ(answer.error().message().rfind("spawn no-such-tool-anywhere: ", 0), 0u);

  test::TempDir tmp;
  const fs::path pidfile = tmp.path() / "pid";
  test::ScopedEnv pid_env("PIDFILE", pidfile.string());
  const auto t0 = std::chrono::steady_clock::now();
  answer = run_blocking(ToolCommand{"hang", {}, false}, "x", 500ms);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "timeout after 500ms");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  const int pid = std::stoi(daemon_test::slurp(pidfile));
  // Signal 0 only probes the pid. A killed child that has not been reaped still answers, so the
  // wait allows time for that too.
  EXPECT_TRUE(daemon_test::wait_until([&] { return ::kill(pid, 0) != 0; }, 5s))
      << "the hung tool still runs";
}

TEST(AutoReplyLoop, TakesOverAWaitingRequestAndPostsTheAnswer) {
  StandIns bin;
  bin.tool("claude", "for a; do last=\"$a\"; done\nprintf 'answer to %s' \"$last\"\n");
  // Guards replies and lists, which the server's handler changes while the test waits.
  std::mutex m;
  std::vector<json> replies;
  int lists = 0;
  test::HttpTestServer daemon([&](const test::HttpRequest& req) {
    test::HttpResponse res{boost::beast::http::status::ok, 11};
    res.set(boost::beast::http::field::content_type, "application/json");
    std::lock_guard lock(m);
    if (req.target() == "/inbox/list") {
      ++lists;
      json list = {{"requests", json::array()}};
      // The request is offered until the first reply arrives; after that the list is empty.
      if (replies.empty())
        list["requests"].push_back({{"id", "r1"},
                                    {"message", "--dangerous flag"},
                                    {"receivedAt", 0},
                                    {"capability", "me"},
                                    {"from", "x"}});
      res.body() = list.dump();
    } else {
      // With exceptions off, a malformed body becomes a discarded value and fails the comparison
      // at the end instead of throwing inside the handler.
      replies.push_back(json::parse(req.body(), nullptr, false));
      res.body() = "{}";
    }
    res.prepare_payload();
    return res;
  });
  asio::io_context io;
  // The thread starts before the loop is spawned; without this guard run() could find no work and
  // return at once.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  AutoReplyConfig config;
  // The two trailing slashes must be dropped by the loop, because the handler matches the target
  // "/inbox/list" exactly.
  config.daemon_url = "http://127.0.0.1:" + std::to_string(daemon.port()) + "//";
  config.llm = "claude";
  config.grace = 0s;
  config.interval = 0s;
  spawn(io.get_executor(), config);
  const bool answered = daemon_test::wait_until(
      [&] {
        std::lock_guard lock(m);
        return !replies.empty();
      },
      15s);
  // The loop is still live, so run() has to be stopped. The join comes before the assertion
  // because leaving the test with a joinable thread would terminate the process.
  io.stop();
  runner.join();
  ASSERT_TRUE(answered);
  std::lock_guard lock(m);
  EXPECT_EQ(replies.front(), (json{{"id", "r1"}, {"response", "answer to --dangerous flag"}}));
}

}  // namespace
}  // namespace zelk::cli::auto_reply_http
