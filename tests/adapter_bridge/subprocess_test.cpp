/*
 * Runs small shell and Python scripts through run_subprocess and checks the JSON result or the
 * error text, then covers settings parsing and word splitting by direct calls. The fixture owns
 * the directory for the scripts and the secret variable, and its run() drives the coroutine to its
 * end so that tests read as plain calls. No script here contacts the proxy it is given, so nothing
 * has to listen at the upstream address. The cancellation test drives the coroutine itself,
 * because it must end a call midway.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter_bridge/adapter.h"
#include "fake_upstream.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::adapter_bridge {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::run_sync;

constexpr const char* kSecretVar = "ZELK_TEST_BRIDGE_SECRET";

proxy::BridgeProxySettings settings() {
  return {"http://127.0.0.1:9/v1", "BRIDGE_URL", kSecretVar, proxy::AuthStyle::bearer};
}

// Returns a fresh policy each time, so a test can change its copy without touching another case.
sandbox::SandboxPolicy level(sandbox::SandboxLevel l) {
  sandbox::SandboxPolicy p;
  p.sandbox_level = l;
  p.env_allowlist = sandbox::default_env_passthrough();
  return p;
}

struct Fixture : ::testing::Test {
  test::TempDir dir;
  test::ScopedEnv secret{kSecretVar, std::string("s3cret-value")};

  // Returns a command line and not just a path. Naming /bin/sh means the file needs no execute
  // permission. The command is later split at white space without quoting, so the path must hold
  // no blanks.
  std::string script(const std::string& name, const std::string& body) {
    std::ofstream(dir / name) << body;
    return "/bin/sh " + (dir / name).string();
  }
  // The defaults are the plainest call: text on stdin, text back, lowest level, nothing passed
  // through. Failures come back in the Result, so a test has to check it before reading the value.
  Result<json> run(std::string cmd, json input, StdinMode in = StdinMode::stdin_text,
                   OutputMode out = OutputMode::text_lines,
                   sandbox::SandboxPolicy policy = level(sandbox::SandboxLevel::l0),
                   std::vector<std::string> passthrough = {},
                   proxy::BridgeProxySettings s = settings()) {
    return run_sync(run_subprocess(std::move(s), std::move(cmd), std::move(passthrough),
                                   std::move(input), std::move(policy), in, out));
  }
};

TEST_F(Fixture, EveryInputAndOutputMode) {
  const std::string cat = script("cat.sh", "cat\n");
  // printf repeats its format for each argument, so every argument ends in a bar, and whatever
  // stdin holds follows. "a|b|x y|" therefore means three arguments and an empty stdin.
  const std::string args = script("args.sh", "printf '%s|' \"$@\"; cat\n");
  // Prints the file named by its argument and ignores stdin, so a case controls the child's output
  // exactly.
  const std::string events = script("events.sh", "cat \"$1\"\n");
  auto events_file = [&](const std::string& name, const std::string& body) {
    std::ofstream(dir / name) << body;
    return events + " " + (dir / name).string();
  };
  struct Case {
    std::string name;
    std::string cmd;
    json input;
    StdinMode in;
    OutputMode out;
    std::string text;
  };
  // In the chunks case the line ending \r\n is accepted, "[1]" is JSON but no event and is skipped
  // like "not json", and "a" and "b" join to "ab". In the next case "z" replaces the gathered "a",
  // and the later chunk "q" no longer counts. An empty final text falls back to the trimmed raw
  // output, events included.
  const Case cases[] = {
      {"stdin-text",
       cat,
       {{"prompt", "hello world"}},
       StdinMode::stdin_text,
       OutputMode::text_lines,
       "hello world"},
      {"stdin-text from a string input", cat, "hi", StdinMode::stdin_text, OutputMode::text_lines,
       "hi"},
      {"stdin-json sends the whole input",
       cat,
       {{"prompt", "p"}, {"n", 1}},
       StdinMode::stdin_json,
       OutputMode::text_lines,
       R"({"n":1,"prompt":"p"})"},
      {"prompt-arg appends one argument, stdin at its end",
       args + " a b",
       {{"text", "x y"}},
       StdinMode::prompt_arg,
       OutputMode::text_lines,
       "a|b|x y|"},
      {"quotes are not unquoted",
       args + " \"two words\"",
       {{"prompt", "p"}},
       StdinMode::prompt_arg,
       OutputMode::text_lines,
       "\"two|words\"|p|"},
      {"text-lines trims", events_file("t1", "  hello\n\n"), "", StdinMode::stdin_text,
       OutputMode::text_lines, "hello"},
      {"chunks gather",
       events_file("e1",
                   "{\"type\":\"chunk\",\"text\":\"a\"}\r\n[1]\nnot "
                   "json\n{\"type\":\"chunk\",\"text\":\"b\"}\n"),
       "", StdinMode::stdin_text, OutputMode::ndjson_events, "ab"},
      {"final replaces and ends",
       events_file("e2",
                   "{\"type\":\"chunk\",\"text\":\"a\"}\n{\"type\":\"final\",\"text\":\"z\"}\n{"
                   "\"type\":\"chunk\",\"text\":\"q\"}\n"),
       "", StdinMode::stdin_text, OutputMode::ndjson_events, "z"},
      {"empty final gives the whole output",
       events_file("e3",
                   "{\"type\":\"chunk\",\"text\":\"a\"}\n{\"type\":\"final\",\"text\":\"\"}\n"),
       "", StdinMode::stdin_text, OutputMode::ndjson_events,
       "{\"type\":\"chunk\",\"text\":\"a\"}\n{\"type\":\"final\",\"text\":\"\"}"},
      {"no events gives the output", events_file("e4", " plain \n"), "", StdinMode::stdin_text,
       OutputMode::ndjson_events, "plain"},
      {"nothing printed", events_file("e5", ""), "", StdinMode::stdin_text, OutputMode::text_lines,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(c.cmd, c.input, c.in, c.out);
    ASSERT_TRUE(got) << got.error().message();
    // Compares the whole object, so a field beside `text` would fail too.
    EXPECT_EQ(*got, json({{"text", c.text}}));
  }
}

TEST_F(Fixture, ChildNeverSeesTheSecretAndGetsTheProxyUrl) {
  // The daemon's own value is also put on the allowlist below, so the injected address has to win
  // over an inherited one.
  test::ScopedEnv preset("BRIDGE_URL", std::string("preset-by-daemon"));
  // The form with "-absent" prints that word only when the variable is unset; a variable passed on
  // with an empty value would still be noticed.
  const std::string cmd =
      script("env.sh", "echo \"${ZELK_TEST_BRIDGE_SECRET-absent} $BRIDGE_URL\"\n");
  for (auto l : {sandbox::SandboxLevel::l0, sandbox::SandboxLevel::l1}) {
    auto policy = level(l);
    policy.env_allowlist.push_back(kSecretVar);  // even when a level would pass it on
    policy.env_allowlist.push_back("BRIDGE_URL");
    auto got = run(cmd, "x", StdinMode::stdin_text, OutputMode::text_lines, policy);
    ASSERT_TRUE(got) << got.error().message();
    const std::string text = (*got)["text"];
    ASSERT_EQ(text.rfind("absent http://127.0.0.1:", 0), 0u) << text;
    // The proxy is gone once the call returned.
    const std::string url = text.substr(std::string("absent ").size());
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    // A random path token follows the port.
    EXPECT_GT(url.size() - url.find('/', 8), 10u);
  }
}

TEST_F(Fixture, FailedExitsCarryTheStatusAndTheStderrExcerpt) {
  // The excerpt is appended as the child wrote it, so its newline stays at the end of the message,
  // unlike the trimmed text of a successful call.
  auto code2 = run(script("two.sh", "echo boom >&2; exit 2\n"), "x");
  ASSERT_FALSE(code2);
  EXPECT_EQ(code2.error().message(), "subprocess exited exit status: 2: boom\n");

  // The shell kills itself, so there is no exit code and the message names the signal instead.
  auto killed = run(script("kill.sh", "echo dying >&2; kill -9 $$\n"), "x");
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "subprocess exited signal: 9 (SIGKILL): dying\n");

  std::string long_err;
  // Each "é" takes two bytes in UTF-8. Of 400 characters the first 300, or 600 bytes, are expected
  // back, so the limit counts characters and cannot cut one in half.
  for (int i = 0; i < 400; ++i) long_err += "é";
  std::ofstream(dir / "long.txt") << long_err;
  // $0 is the script path; the text sits beside it under the script's name.
  std::filesystem::copy_file(dir / "long.txt", dir / "long.sh.txt");
  auto long_fail = run(script("long.sh", "cat \"$0.txt\" >&2; exit 3\n"), "x");
  ASSERT_FALSE(long_fail);
  std::string expected = "subprocess exited exit status: 3: ";
  for (int i = 0; i < 300; ++i) expected += "é";
  EXPECT_EQ(long_fail.error().message(), expected);
}

TEST_F(Fixture, LargeOutputAndLargeInputDoNotDeadlock) {
  // Far more than a pipe holds: a parent that waited for the exit before reading would leave the
  // child blocked in its write.
  auto big_out = run(script("big.sh", "head -c 5000000 /dev/zero | tr '\\0' a\n"), "x");
  ASSERT_TRUE(big_out) << big_out.error().message();
  EXPECT_EQ((*big_out)["text"].get<std::string>().size(), 5'000'000u);

  // Writes 5 MB before it reads any input: only an input write that runs beside the output
  // reads lets this finish.
  std::ofstream(dir / "echo.py")
      << "import sys\nsys.stdout.write('b' * 5000000)\nsys.stdout.flush()\n"
         "data = sys.stdin.read()\nsys.stdout.write(str(len(data)))\n";
  auto both = run(std::string(testing::kPython) + " " + (dir / "echo.py").string(),
                  std::string(5'000'000, 'p'));
  ASSERT_TRUE(both) << both.error().message();
  const std::string text = (*both)["text"];
  // The count is one above the 5,000,000 characters of the prompt, because text mode sends one
  // more character after it. It is white space, which is why the echoed results of other cases
  // lose it in trimming. Seven digits are cut off the end, since the b's come first.
  EXPECT_EQ(text.substr(text.size() - 7), "5000001");
}

// The state letter follows the command name, which is in parentheses and may itself hold blanks or
// parentheses, so the search is for the last one. In "42 (a) b) S 1" that finds the S two places
// on. A zombie counts as not running, and so does a process without an entry.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST_F(Fixture, CancelledCallKillsAndReapsItsChildren) {
  // The script writes its child's id before its own, so once the .pid file has content the .kid
  // file is complete as well. The final wait keeps the shell alive until it is killed.
  const std::string cmd =
      script("sleepy.sh", "sleep 30 & echo $! > \"$0.kid\"; echo $$ > \"$0.pid\"; wait\n");
  // Drive the poll and the race in one coroutine: the call starts first.
  auto call_first = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // Nothing runs yet: an awaitable starts only when it is awaited, here as part of the race.
    auto call = run_subprocess(settings(), cmd, {}, "x", level(sandbox::SandboxLevel::l0),
                               StdinMode::stdin_text, OutputMode::text_lines);
    // The shell creates the file before echo fills it, so existence alone is not enough. The poll
    // gives up after 250 rounds of 20 ms, about 5 seconds, and the check on pid then reports the
    // failure.
    auto watch = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 250 && !(std::filesystem::exists(dir / "sleepy.sh.pid") &&
                                   std::filesystem::file_size(dir / "sleepy.sh.pid") > 0);
           ++i) {
        t.expires_after(std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
      }
    };
    // The lambda object must outlive its coroutine, which reaches the captures through it; calling
    // a temporary lambda here would leave it dangling.
    auto watching = watch();
    auto race = std::move(call) || std::move(watching);
    auto winner = co_await std::move(race);
    // Index 1 is the watcher. The operator cancels the loser and waits for it to finish, so the
    // call's own cleanup is over when this line runs. Index 0 would mean that the call ended by
    // itself.
    EXPECT_EQ(winner.index(), 1u);
  };
  run_sync(call_first());
  std::ifstream pid_in(dir / "sleepy.sh.pid"), kid_in(dir / "sleepy.sh.kid");
  pid_t pid = 0, kid = 0;
  pid_in >> pid;
  kid_in >> kid;
  // An id of 0 would make kill() below address the test's own process group.
  ASSERT_GT(pid, 0);
  // The direct child is killed and reaped: no such process at all.
  EXPECT_EQ(::kill(pid, 0), -1);
  // A killed child that nobody waited for would still be found by kill(), so ESRCH proves the
  // reaping too.
  EXPECT_EQ(errno, ESRCH);
  // Its own child went with its group.
  if (kid > 0)
    for (int i = 0; i < 100 && running(kid); ++i) ::usleep(20'000);
  // The grandchild is not this process's to reap, so its end is polled for up to 100 times 20 ms,
  // and a zombie is accepted.
  EXPECT_FALSE(kid > 0 && running(kid));
}

TEST_F(Fixture, RefusalsBeforeAnythingStarts) {
  auto isolated = level(sandbox::SandboxLevel::l3);
  isolated.engine = sandbox::SandboxEngine::bwrap;
  isolated.restrict_network = true;
  auto docker = level(sandbox::SandboxLevel::l3);
  docker.engine = sandbox::SandboxEngine::docker;
  struct Case {
    std::string cmd;
    json input;
    sandbox::SandboxPolicy policy;
    std::vector<std::string> passthrough;
    std::string message;  // the error begins with it
  };
  // A field of another name and a prompt that is no string give the same error. The spawn error
  // names the first word of the command only, and system text follows it, which is why messages
  // are compared by their beginning.
  const Case cases[] = {
      {" \t ", "x", level(sandbox::SandboxLevel::l0), {}, "bridge cmd is empty"},
      {"sh",
       {{"messages", "x"}},
       level(sandbox::SandboxLevel::l0),
       {},
       "input must contain a `prompt`, `text`, or `message` string field"},
      {"sh",
       {{"prompt", 5}},
       level(sandbox::SandboxLevel::l0),
       {},
       "input must contain a `prompt`, `text`, or `message` string field"},
      {"sh",
       "x",
       level(sandbox::SandboxLevel::l0),
       {"PATH", kSecretVar},
       "bridge manifest leak: `ZELK_TEST_BRIDGE_SECRET` is both `[adapter.proxy].secret_env` and "
       "listed in `env_passthrough` — remove it from env_passthrough"},
      {"sh", "x", isolated, {}, "sandbox level L3 runs this child under bwrap"},
      {"sh", "x", docker, {}, "sandbox level L3 runs this child under docker"},
      {"/nonexistent/tool --x",
       "x",
       level(sandbox::SandboxLevel::l0),
       {},
       "failed to spawn `/nonexistent/tool`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto got =
        run(c.cmd, c.input, StdinMode::stdin_text, OutputMode::text_lines, c.policy, c.passthrough);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().rfind(c.message, 0), 0u) << got.error().message();
  }
  // Removed only after the cases above, which need the secret in place to fail for their own
  // reasons.
  test::ScopedEnv unset(kSecretVar, std::nullopt);
  auto no_secret = run("sh", "x");
  ASSERT_FALSE(no_secret);
  EXPECT_EQ(no_secret.error().message(),
            "proxy mode requires env `ZELK_TEST_BRIDGE_SECRET` set in the daemon process");
}

TEST(ProxySettings, CheckedInOrder) {
  struct Case {
    json proxy;
    std::string message;
  };
  // The cases add one field at a time, so each error names the first one missing. A value that is
  // no object counts as lacking the first field, and the style is matched in exact letter case.
  const Case cases[] = {
      {"x", "proxy.upstream_base_url missing"},
      {json::object(), "proxy.upstream_base_url missing"},
      {{{"upstream_base_url", "u"}}, "proxy.inject_env missing"},
      {{{"upstream_base_url", "u"}, {"inject_env", "I"}}, "proxy.secret_env missing"},
      {{{"upstream_base_url", "u"}, {"inject_env", "I"}, {"secret_env", "S"}},
       "proxy.auth_style missing"},
      {{{"upstream_base_url", "u"},
        {"inject_env", "I"},
        {"secret_env", "S"},
        {"auth_style", "Bearer"}},
       "unknown auth_style `Bearer` (expected bearer | x-api-key)"},
  };
  for (const auto& c : cases) {
    auto got = proxy_settings_from(c.proxy);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
  }
  auto ok = proxy_settings_from({{"upstream_base_url", "http://h/v1///"},
                                 {"inject_env", "I"},
                                 {"secret_env", "S"},
                                 {"auth_style", "x-api-key"}});
  ASSERT_TRUE(ok);
  // All three trailing slashes are gone, so a request path that starts with a slash can be
  // appended directly.
  EXPECT_EQ(ok->upstream_base_url, "http://h/v1");
  EXPECT_EQ(ok->auth_style, proxy::AuthStyle::x_api_key);
}

TEST(SplitWords, UnicodeWhiteSpaceSeparatesNoQuoting) {
  // The ideographic space U+3000 separates like a tab, while the quotes stay in the words: "a b"
  // in quotes becomes two words. Blanks at either end give no empty words.
  EXPECT_EQ(split_words("  sh\t-c\u3000\"a b\"\n"),
            (std::vector<std::string>{"sh", "-c", "\"a", "b\""}));
  // The no-break space counts as white space as well. An empty list is what a blank command comes
  // to, which the call refuses.
  EXPECT_TRUE(split_words(" \u00a0 ").empty());
}

}  // namespace
}  // namespace zelk::adapter_bridge
