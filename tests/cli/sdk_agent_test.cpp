// The agent SDK against real counterparts: its frame loop driven by a stand-in daemon written
// on npm's ws, a supervised cap served to another daemon's caller and registered again after
// its own daemon restarts, and `publish mcp` serving the tools of the reference MCP server.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"
#include "cli/mcp_support.h"
#include "sdk/lib.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::daemon_test {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

// Derived from this source file's path as compiled, so the source tree must still be in place when
// the test runs.
const fs::path kSdkCounterparts = fs::path(__FILE__).parent_path() / "mcp_js";

// An event loop on two threads of the test process.
class Runtime {
 public:
  // The work guard keeps `run()` from returning while nothing is queued. Without it both threads
  // could end before the first coroutine is spawned.
  Runtime() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // `stop()` lets the threads leave `run()` even if a coroutine is still waiting, such as a
  // supervisor's loop. They must be joined before the members go, since destroying a joinable
  // thread ends the process.
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Blocks the calling thread until a pool thread has produced the result. That is why the callers
  // may pass coroutines made from temporary lambdas that capture locals by reference: both outlive
  // the call.
  template <class T>
  T run(asio::awaitable<T> body) {
    std::promise<T> done;
    auto task = [&]() -> asio::awaitable<void> { done.set_value(co_await std::move(body)); };
    asio::co_spawn(io_, task(), asio::detached);
    return done.get_future().get();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Parses without exceptions: a line that is not JSON becomes a discarded value, for which
// `contains` is false, so the readers below pass over it.
std::vector<json> json_lines(const std::string& text) {
  std::vector<json> out;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(json::parse(line, nullptr, false));
  return out;
}

// Answers with the bare `message` if there is one, else with the whole input wrapped:
// {"message":"ping"} gives "ping", {"x":1} gives {"echoed":{"x":1}}.
sdk::TaskHandler echo_handler() {
  return sdk::make_handler([](json input) -> asio::awaitable<Result<json>> {
    if (input.is_object() && input.contains("message")) co_return input["message"];
    co_return json{{"echoed", input}};
  });
}

TEST(SdkFrameLoop, DrivenByAStandInDaemon) {
  const auto dir = mcp_counterparts_dir(kSdkCounterparts);
  if (!fs::exists(dir / "node_modules" / "ws")) GTEST_SKIP() << "npm could not install ws";
  test::TempDir home;
  fs::create_directories(home.path() / ".zelk");
  std::ofstream(home.path() / ".zelk" / ".admin-token") << "tok123\n";
  test::ScopedEnv env_home("HOME", home.path().string());

  Child fake(home.path(), {(dir / "fake_daemon.mjs").string()}, {}, "fake-daemon", "/usr/bin/node");
  ASSERT_TRUE(wait_until([&] { return fake.out().find("\"port\"") != std::string::npos; }, 10s))
      << fake.err();
  // The port comes from the first output line alone; whatever follows would make the text invalid
  // as a single JSON value.
  const int port = json::parse(fake.out().substr(0, fake.out().find('\n')))["port"];

  Runtime rt;
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
  auto conn = rt.run([&]() -> asio::awaitable<Result<sdk::SdkConnection>> {
    // The hello frame must list both caps, with `echo` first, as the checks on it below expect.
    std::vector<protocol::PublisherCapability> caps{sdk::with_defaults("echo", "Echo", {}),
                                                    sdk::with_defaults("waits", "Waits", {})};
    auto connecting =
        sdk::connect(std::move(caps), "ws://127.0.0.1:" + std::to_string(port) + "/register");
    co_return co_await std::move(connecting);
  }());
  ASSERT_TRUE(conn) << conn.error().message();
  conn->handlers->insert("echo", echo_handler());
  auto ex = rt.executor();
  // This handler goes into the context map because it needs the task itself, to reach the list of
  // pending calls.
  conn->context_handlers->insert(
      "waits",
      std::make_shared<const std::function<asio::awaitable<Result<json>>(json, sdk::TaskContext)>>(
          [ex](json, sdk::TaskContext ctx) -> asio::awaitable<Result<json>> {
            // With room for one message, an outcome that arrives before the receive has started is
            // kept, not lost.
            auto channel = std::make_shared<Channel>(ex, 1);
            auto waiter = std::make_shared<sdk::Waiter>();
            // The callback shares ownership of the channel, so it stays valid whenever the call is
            // completed. Success and failure both become text, failures with "error: " in front.
            waiter->complete = [channel](Result<json> r) {
              channel->try_send(boost::system::error_code{},
                                r ? r->dump() : "error: " + r.error().message());
            };
            // Registered before the wait begins, so that a result for "call-1" finds its waiter.
            // The handler then returns the outcome as an error, which puts the text into the frame
            // where the test can read it.
            ctx.task->pending->insert("call-1", waiter);
            std::string outcome = co_await channel->async_receive(asio::use_awaitable);
            co_return Error(outcome);
          }));

  // Waiting for "done" means the whole exchange is in the output before it is parsed.
  ASSERT_TRUE(wait_until([&] { return fake.out().find("\"done\"") != std::string::npos; }, 15s))
      << fake.out() << fake.err();
  EXPECT_TRUE(conn->ready->load());
  // Holds one frame for each task id; a later frame with the same id replaces the earlier one.
  std::map<std::string, json> by_task;
  json hello;
  std::string token;
  bool pong = false;
  std::string wspong;
  for (const auto& line : json_lines(fake.out())) {
    if (line.contains("hello")) {
      hello = line["hello"];
      token = line["token"].is_string() ? line["token"].get<std::string>() : "";
    }
    if (line.contains("wspong")) wspong = line["wspong"];
    if (!line.contains("got")) continue;
    const json& f = line["got"];
    if (f["type"] == "pong") pong = true;
    if (f.contains("taskId")) by_task[f["taskId"]] = f;
  }
  EXPECT_EQ(token, "tok123");
  EXPECT_EQ(hello["version"], 1);
  EXPECT_EQ(hello["capabilities"].size(), 2u);
  EXPECT_EQ(hello["capabilities"][0]["kind"], "tool");
  EXPECT_TRUE(pong);
  EXPECT_EQ(wspong, "abc");
  // No handler was installed under this name. The SDK must answer with an error frame instead of
  // leaving the task open.
  EXPECT_EQ(by_task["t1"], (json{{"type", "error"},
                                 {"taskId", "t1"},
                                 {"message", "no handler for missing"},
                                 {"code", "no-handler"}}));
  EXPECT_EQ(by_task["t2"]["type"], "result");
  EXPECT_EQ(by_task["t2"]["summary"].get<std::string>().size(), 400u);  // 200 two-byte characters
  EXPECT_EQ(by_task["t3"]["type"], "error");
  // The "error: " prefix comes from the waiter's callback above, so this text shows that the
  // pending call was completed with a failure, not left hanging.
  EXPECT_EQ(by_task["t3"]["message"], "error: reverse tool result permissionToken mismatch");
  EXPECT_EQ(by_task["t3"]["code"], "handler-error");
}

// Daemon `a` holds the SDK's cap and `b` only calls it, so each call crosses from one daemon to
// the other.
TEST(SdkAgent, ServesAnotherDaemonsCallerAndRegistersAgainAfterARestart) {
  test::TempDir home;  // outlives the first daemon: the second one starts from the same state
  const fs::path a_home = home.path();
  // On the heap so that it can be shut down in the middle of the test.
  auto a = std::make_unique<Daemon>(std::vector<std::string>{}, std::vector<std::string>{}, a_home);
  Daemon b;
  // The SDK runs in the test process, so HOME has to point at the home of `a` for it to present
  // that daemon's token.
  test::ScopedEnv env_home("HOME", a_home.string());
  auto ws_url = [](const Daemon& d) {
    return "ws://127.0.0.1:" + std::to_string(d.api_port()) + "/register";
  };
  test::ScopedEnv env_url("ZELK_DAEMON_URL", ws_url(*a));

  Runtime rt;
  auto handle = sdk::supervise(rt.executor(), "sdk-echo", "Echoes through the SDK", {},
                               echo_handler(), std::nullopt);
  auto listed = [](const Daemon& d) {
    return curl({d.url("/capabilities")}).out.find("\"sdk-echo\"") != std::string::npos;
  };
  // Registration runs in the background; a call made before the cap is listed could fail.
  ASSERT_TRUE(wait_until([&] { return listed(*a); }, 15s));

  auto call_through_b = [&](const std::string& dial) {
    const json body = {
        {"peer", dial}, {"capability", "sdk-echo"}, {"input", {{"message", "ping"}}}};
    return curl({"-X", "POST", "-H", "Content-Type: application/json", "-d", body.dump(),
                 b.url("/call")})
        .out;
  };
  auto reply = json::parse(call_through_b(a->dial_addr()), nullptr, false);
  EXPECT_EQ(reply["result"], "ping") << reply;

  // The daemon goes away and comes back (same HOME, new ports): the supervisor re-registers.
  a.reset();
  Daemon again({}, {}, a_home);
  // The supervisor is already running and the new daemon has other ports, so it can get there only
  // by reading this variable again for a later attempt.
  test::ScopedEnv env_url2("ZELK_DAEMON_URL", ws_url(again));
  ASSERT_TRUE(wait_until([&] { return listed(again); }, 40s));
  reply = json::parse(call_through_b(again.dial_addr()), nullptr, false);
  EXPECT_EQ(reply["result"], "ping") << reply;
  // Tells the supervisor to end before the runtime's destructor stops the loop.
  handle.stop->store(true);
}

// HOME is an empty directory, so there is no token to send. The daemon must not list the cap, and
// the SDK must report failure instead of waiting forever.
TEST(SdkAgent, WithoutTheTokenTheRegistrationIsRefused) {
  Daemon a;
  test::TempDir stranger;
  test::ScopedEnv env_home("HOME", stranger.path().string());
  Runtime rt;
  // Registration has two stages. An error from the first is passed on as it is; here the refusal
  // shows only in the second, as a "ready" that never comes.
  auto outcome = rt.run([&]() -> asio::awaitable<Result<void>> {
    auto registering =
        sdk::register_handler("sneaky", "No token", {}, echo_handler(),
                              "ws://127.0.0.1:" + std::to_string(a.api_port()) + "/register");
    auto conn = co_await std::move(registering);
    if (!conn) co_return std::move(conn).error();
    auto waiting = conn->wait_ready();
    co_return co_await std::move(waiting);
  }());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "daemon never sent 'ready' within 5s");
  EXPECT_EQ(curl({a.url("/capabilities")}).out.find("sneaky"), std::string::npos);
}

// ---- publish mcp: the reference MCP server's tools as caps --------------------------------

fs::path everything_server() {
  return mcp_counterparts_dir(kSdkCounterparts) / "node_modules" / "@modelcontextprotocol" /
         "server-everything" / "dist" / "index.js";
}

// Calls `echo` of the serving daemon through the caller's /call until the MCP server's tool
// (which replaces the daemon's own echo cap of the same name) answers.
void expect_echo_through(const std::string& serving_addr, const Daemon& caller) {
  const json body = {
      {"peer", serving_addr}, {"capability", "echo"}, {"input", {{"message", "hello mcp"}}}};
  json reply;
  std::string out;
  wait_until(
      [&] {
        out = curl({"-X", "POST", "-H", "Content-Type: application/json", "-d", body.dump(),
                    caller.url("/call")})
                  .out;
        reply = json::parse(out, nullptr, false);
        // An MCP tool's result is an object with `content`. Testing for it tells the server's
        // `echo` from the daemon's own, which may answer first.
        return reply.is_object() && reply.contains("result") && reply["result"].is_object() &&
               reply["result"].contains("content");
      },
      30s);
  // The result of the wait above is not used; after a timeout these checks fail and show the last
  // output.
  ASSERT_TRUE(reply.is_object()) << out;
  EXPECT_TRUE(reply["result"]["content"].is_array()) << out;
  EXPECT_NE(reply["result"].dump().find("hello mcp"), std::string::npos) << out;
}

// A daemon on fixed ports with its own HOME that the test stops and starts again.
class RestartableDaemon {
 public:
  // The start is a separate void function because GoogleTest's ASSERT macros return from the
  // enclosing function and cannot be used in a constructor.
  RestartableDaemon() { start(); }
  ~RestartableDaemon() { stop(); }
  void start() {
    // Both ports stay the same over restarts, so addresses handed out earlier remain valid. The
    // counter gives each run its own name: "restartable-1", then "restartable-2".
    child_.emplace(
        home_.path(),
        std::vector<std::string>{"serve", "--port", std::to_string(peer_port_), "--api-port",
                                 std::to_string(api_port_), "--no-announce"},
        base_env(home_.path()), "restartable-" + std::to_string(++starts_));
    ASSERT_TRUE(wait_until(
        [&] {
          // The limit of 3 seconds keeps one stuck request from using up the whole minute.
          return curl({"--max-time", "3", url("/health")}).out.find("\"ok\"") != std::string::npos;
        },
        60s))
        << child_->err();
  }
  // Does nothing when no daemon is running, so the destructor may call it after an explicit stop.
  void stop() {
    if (!child_) return;
    child_->signal(SIGTERM);
    child_->wait(20s);
    child_.reset();
  }
  const fs::path& home() const { return home_.path(); }
  std::uint16_t api_port() const { return api_port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(api_port_) + path;
  }
  // The peer id is asked from the daemon, so it has to be running.
  std::string dial_addr() const {
    const json info = json::parse(curl({url("/info")}).out, nullptr, false);
    return "/ip4/127.0.0.1/tcp/" + std::to_string(peer_port_) + "/p2p/" +
           info.value("peerId", std::string());
  }

 private:
  // The order matters: the child is declared last and so destroyed first, while its home directory
  // still exists.
  test::TempDir home_;
  std::uint16_t api_port_ = free_port();
  std::uint16_t peer_port_ = free_port();
  int starts_ = 0;
  std::optional<Child> child_;
};

// The publisher starts the MCP server itself and talks to it over stdio. The test then follows one
// publisher through a call, a daemon restart, another call and Ctrl-C.
TEST(PublishMcp, ServesTheReferenceServersToolsOverStdio) {
  if (!fs::exists(everything_server())) GTEST_SKIP() << "npm could not install server-everything";
  RestartableDaemon a;
  Daemon b;
  auto env = base_env(a.home());
  env.push_back("ZELK_DAEMON_URL=ws://127.0.0.1:" + std::to_string(a.api_port()) + "/register");
  Child publisher(
      a.home(),
      {"publish", "--api", a.url(""), "mcp", "node " + everything_server().string() + " stdio"},
      env, "publish-stdio");
  expect_echo_through(a.dial_addr(), b);
  EXPECT_NE(publisher.out().find("[publish-mcp] tools registered. Ctrl-C to stop.\n"),
            std::string::npos)
      << publisher.out();

  // The daemon restarts: the publisher registers the tools again and they answer as before.
  // (`get-sum` is one of the server's own tools; the daemon's built-in echo is always there.)
  const std::string before = curl({a.url("/capabilities")}).out;
  ASSERT_NE(before.find("\"get-sum\""), std::string::npos) << before;
  a.stop();
  // Makes sure the daemon is really gone; otherwise the old process could supply the list that is
  // checked after the restart.
  ASSERT_NE(curl({"--max-time", "3", a.url("/health")}).exit_code, 0);
  a.start();
  std::string after;
  EXPECT_TRUE(wait_until(
      [&] {
        after = curl({a.url("/capabilities")}).out;
        return after.find("\"get-sum\"") != std::string::npos;
      },
      45s))
      << "after the restart: " << after << "\n"
      << publisher.err();
  expect_echo_through(a.dial_addr(), b);

  // Ctrl-C ends the publisher and the server it started.
  const std::string server_pids =
      test::run_process("/usr/bin/pgrep", {"-P", std::to_string(publisher.pid())}).out;
  // Taken while the publisher is alive: `pgrep -P` looks children up by their parent, and they get
  // another parent once it exits.
  ASSERT_FALSE(server_pids.empty());
  publisher.signal(SIGINT);
  ASSERT_TRUE(publisher.wait(10s).has_value());
  EXPECT_NE(publisher.out().find("\n[publish-mcp] stopping\n"), std::string::npos);
  // One pid per line, each ended by a newline: "12\n34\n" gives 12, then 34, and the loop ends
  // when no newline is left.
  for (std::size_t pos = 0, nl; (nl = server_pids.find('\n', pos)) != std::string::npos;
       pos = nl + 1) {
    const int pid = std::atoi(server_pids.substr(pos, nl - pos).c_str());
    // Signal 0 sends nothing and only asks whether the process can be signalled; a non-zero result
    // here means it has gone.
    EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }, 5s)) << "server " << pid << " left";
  }
}

// Here the test starts the MCP server, and the publisher is given its URL instead of a command to
// run.
TEST(PublishMcp, ServesTheReferenceServersToolsOverHttp) {
  if (!fs::exists(everything_server())) GTEST_SKIP() << "npm could not install server-everything";
  const std::uint16_t port = free_port();
  test::TempDir tmp;
  Child server(tmp.path(), {everything_server().string(), "streamableHttp"},
               {"PORT=" + std::to_string(port)}, "everything-http", "/usr/bin/node");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  ASSERT_TRUE(wait_until(
      [&] {
        // curl prints 000 when it got no HTTP response. Any other status, even an error for this
        // plain GET, shows that the server is listening.
        return curl({"-o", "/dev/null", "-w", "%{http_code}", url}).out != "000";
      },
      20s))
      << server.err();
  Daemon a, b;
  auto env = base_env(a.home());
  env.push_back("ZELK_DAEMON_URL=ws://127.0.0.1:" + std::to_string(a.api_port()) + "/register");
  Child publisher(a.home(), {"publish", "--api", a.url(""), "mcp", "--transport", "http", url}, env,
                  "publish-http");
  expect_echo_through(a.dial_addr(), b);
  EXPECT_NE(publisher.out().find("[publish-mcp] tools registered. Ctrl-C to stop.\n"),
            std::string::npos)
      << publisher.out();
}

}  // namespace
}  // namespace zelk::daemon_test
