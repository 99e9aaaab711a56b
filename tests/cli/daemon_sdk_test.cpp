// The SDK registration socket of a real daemon, driven by an independent WebSocket client
// (the npm `ws` package, installed once into a test-local cache): a cap registered with the
// admin token is called by another node over the network, closing the socket removes it, and
// a client without the token is refused. Also: SIGTERM while a task event stream is open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"
#include "support/scoped_env.h"

namespace zelk::daemon_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Taken from the compile-time path of this source, so the tests need the source tree in place when
// they run.
const fs::path kClientSource = fs::path(__FILE__).parent_path() / "daemon_sdk_js";

// The client's directory with node_modules installed (npm ci from the lock file, once).
fs::path client_dir() {
  // The user's own cache (tests point HOME elsewhere).
  const passwd* pw = ::getpwuid(::getuid());
  fs::path root = fs::path(pw && pw->pw_dir ? pw->pw_dir : "/tmp") / ".cache" / "zelk-daemon-sdk";
  // The directory name is a hash of the lock file's text, so a changed package-lock.json gets a
  // fresh install beside the old one instead of mixing with it.
  fs::path dir =
      root / std::to_string(std::hash<std::string>{}(slurp(kClientSource / "package-lock.json")));
  fs::create_directories(dir);
  // Test processes may run side by side: the exclusive lock lets one install while the others
  // wait, and closing the descriptor releases it. The root must exist by now, because the lock
  // file lies in it.
  int lock = ::open((root / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ::flock(lock, LOCK_EX);
  // The marker, not node_modules itself, decides: an install that was cut short leaves the
  // directory but no marker and is run again.
  if (!fs::exists(dir / "node_modules" / ".installed")) {
    for (const char* f : {"package.json", "package-lock.json"})
      fs::copy_file(kClientSource / f, dir / f, fs::copy_options::overwrite_existing);
    // The directory travels as `$0` of the shell script, so its characters need no escaping inside
    // the command text.
    auto out = test::run_process(
        "/bin/sh", {"-c", "cd \"$0\" && timeout 300 npm ci --no-audit --no-fund --loglevel=error",
                    dir.string()});
    if (out.exit_code == 0) std::ofstream(dir / "node_modules" / ".installed") << "ok\n";
  }
  ::close(lock);
  // The script is not part of the hash, so it is copied on each call. It sits beside node_modules
  // because node looks for `ws` from the script's own directory upwards.
  fs::copy_file(kClientSource / "sdk_client.mjs", dir / "sdk_client.mjs",
                fs::copy_options::overwrite_existing);
  return dir;
}

// A running client; `frames` are its printed lines.
struct SdkClient {
  // Output goes to `sdk-<cap>.out` and `.err` in the daemon's home. Clients that reuse a cap on
  // one daemon share these files, so the earlier one must be gone before the next starts and
  // truncates them.
  SdkClient(const Daemon& d, const fs::path& dir, const std::string& mode, const std::string& token,
            const std::string& cap, const std::string& behaviour)
      : child(d.home(),
              {(dir / "sdk_client.mjs").string(),
               "ws://127.0.0.1:" + std::to_string(d.api_port()) + "/register", mode, token, cap,
               behaviour},
              {}, "sdk-" + cap, "/usr/bin/node") {}
  // Reads the whole output file anew on each call, so polling sees lines as they arrive. A line
  // that is not complete JSON becomes a discarded value instead of an exception, which is why the
  // readers below test is_object().
  std::vector<json> frames() const {
    std::vector<json> out;
    std::istringstream lines(child.out());
    for (std::string line; std::getline(lines, line);)
      out.push_back(json::parse(line, nullptr, false));
    return out;
  }
  std::optional<json> frame(const std::string& type) const {
    for (auto& f : frames())
      if (f.is_object() && f.value("type", "") == type) return f;
    return std::nullopt;
  }
  bool closed() const {
    for (auto& f : frames())
      if (f.is_object() && f.contains("closed")) return true;
    return false;
  }
  Child child;
};

class DaemonSdkSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = client_dir();
    // A failed install skips the test rather than failing it; skipping in SetUp also keeps the
    // test body from running.
    if (!fs::exists(dir_ / "node_modules" / "ws")) GTEST_SKIP() << "npm could not install ws";
  }
  fs::path dir_;
  test::TempDir caller_home_;
  // Declared after caller_home_, whose path its initializer reads. Changing HOME does not move the
  // install cache, since client_dir() goes by the passwd entry.
  test::ScopedEnv home_{"HOME", caller_home_.path().string()};
};

TEST_F(DaemonSdkSocket, RegisteredCapIsCalledOverTheNetworkAndGoesWithItsSocket) {
  Daemon b;
  const std::string b_peer = b.peer_id();
  for (const std::string mode : {"header", "hello"}) {
    std::string cap = "sdk-" + mode;
    SdkClient client(b, dir_, mode, admin_token(b), cap, "answer");
    ASSERT_TRUE(wait_until([&] { return client.frame("ready").has_value(); }, 10s))
        << client.child.out() << client.child.err();
    EXPECT_EQ((*client.frame("ready"))["registered"], json::array({cap}));

    CallerNode a(b.dial_addr());
    auto out = a.call(b_peer, cap, json{{"text", "hi"}});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->result, (json{{"reply", "sdk:hi"}}));
    EXPECT_EQ(out->summary, "sdk answered");
    ASSERT_TRUE(client.frame("task"));
    EXPECT_EQ((*client.frame("task"))["capabilityId"], cap);

    client.child.signal(SIGTERM);
    ASSERT_TRUE(client.child.wait(10s));
    // Only a "not found" error counts, so a timeout or a broken connection cannot pass for
    // removal. It is polled because the daemon may notice the closed socket a little after the
    // client process has ended.
    bool gone = wait_until(
        [&] {
          auto again = a.call(b_peer, cap, json{{"text", "still there?"}});
          return !again && again.error().message().find("not found") != std::string::npos;
        },
        10s);
    EXPECT_TRUE(gone) << "the cap outlived its socket";
  }
}

TEST_F(DaemonSdkSocket, ClientsWithoutTheTokenAreRefused) {
  Daemon b;
  for (auto [mode, token] : {std::pair{"none", ""}, {"hello", "wrong"}, {"header", "wrong"}}) {
    SdkClient client(b, dir_, mode, token, "intruder", "answer");
    // Waiting for the close first gives the check for a missing `ready` its meaning: before that,
    // the frame might merely not have arrived yet.
    ASSERT_TRUE(wait_until([&] { return client.closed(); }, 10s)) << client.child.out();
    EXPECT_FALSE(client.frame("ready")) << mode;
    auto refusal = client.frame("error");
    ASSERT_TRUE(refusal) << mode << ": " << client.child.out();
    EXPECT_FALSE(refusal->value("message", "").empty());
  }
}

TEST_F(DaemonSdkSocket, SigtermDuringAnOpenTaskStreamDrainsAndExits) {
  Daemon b;
  const std::string b_peer = b.peer_id();
  SdkClient client(b, dir_, "header", admin_token(b), "sdk-hold", "hold");
  ASSERT_TRUE(wait_until([&] { return client.frame("ready").has_value(); }, 10s));
  CallerNode a(b.dial_addr());
  protocol::TaskRequest req;
  req.task_id = "held";
  req.capability = "sdk-hold";
  req.input = json{{"text", "wait"}};
  // With async set, the reply is a TaskAccepted with the task's id, so the test goes on while the
  // task is still open.
  req.async = true;
  auto accepted = a.ask(b_peer, req);
  ASSERT_TRUE(accepted) << accepted.error().message();
  ASSERT_TRUE(std::holds_alternative<protocol::TaskAccepted>(*accepted));
  const std::string task = std::get<protocol::TaskAccepted>(*accepted).task_id;
  ASSERT_TRUE(wait_until([&] { return client.frame("task").has_value(); }, 10s));

  // curl's own 60 s limit lies beyond the 0.5 s pause, the 45 s wait for the daemon and the 5 s
  // wait for the stream, 50.5 s together, so curl cannot end the stream by itself and satisfy the
  // last wait.
  Child stream(b.home(), {"-sN", "--max-time", "60", b.url("/task/" + task + "/stream")}, {},
               "stream", "/usr/bin/curl");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(stream.wait(0ms)) << "the stream ended before the signal: " << stream.out();

  // The shutdown's own bounds: a 10 s drain, 2 s for the server, 0.5 s, and the reap.
  b.child().signal(SIGTERM);
  auto code = b.child().wait(45s);
  ASSERT_TRUE(code) << "daemon still running";
  // A daemon killed by the signal would give 143 here (128 + 15), so zero means that it left by
  // its own exit.
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(stream.wait(5s)) << "the event stream stayed open after the daemon exited";
  EXPECT_NE(b.child().err().find("[serve] SIGTERM"), std::string::npos);
}

TEST_F(DaemonSdkSocket, SixteenConcurrentCallsAnsweredOutOfOrderMeetTheirOwnReplies) {
  // One caller sends sixteen calls at once, so the per-client limits are set above that number.
  Daemon b({}, {"ZELK_MAX_CONCURRENT_TASKS_PER_CLIENT=32", "ZELK_RATE_LIMIT_PER_SEC=100"});
  const std::string b_peer = b.peer_id();
  SdkClient client(b, dir_, "header", admin_token(b), "sdk-many", "reverse16");
  ASSERT_TRUE(wait_until([&] { return client.frame("ready").has_value(); }, 10s));
  auto listed = curl({b.url("/capabilities")});
  EXPECT_NE(listed.out.find("\"sdk-many\""), std::string::npos) << listed.out;

  CallerNode a(b.dial_addr());
  // Sized before the threads start, so each thread writes its own slot and the vector does not
  // move.
  std::vector<std::optional<Result<agent::capability::ExecOutput>>> outs(16);
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i)
    callers.emplace_back([&, i] { outs[i] = a.call(b_peer, "sdk-many", json{{"n", i}}); });
  for (auto& t : callers) t.join();
  std::vector<std::string> task_order;
  for (auto& f : client.frames())
    if (f.is_object() && f.value("type", "") == "task") task_order.push_back(f["taskId"]);
  ASSERT_EQ(task_order.size(), 16u) << client.child.out();
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(outs[i] && *outs[i]) << i << ": " << (outs[i] ? outs[i]->error().message() : "");
    const auto& out = **outs[i];
    // Payload and summary both carry the caller's own number, so a reply handed to the wrong
    // caller shows at once.
    EXPECT_EQ(out.result["echo"], (json{{"n", i}})) << i;
    EXPECT_EQ(out.summary, "answered " + std::to_string(i));
  }
  // The publisher answered the sixteenth task first.
  EXPECT_NE(task_order.front(), task_order.back());

  client.child.signal(SIGTERM);
  ASSERT_TRUE(client.child.wait(10s));
  EXPECT_TRUE(wait_until(
      [&] { return curl({b.url("/capabilities")}).out.find("sdk-many") == std::string::npos; },
      10s))
      << "the cap outlived its socket";
}

TEST_F(DaemonSdkSocket, SilentPublisherTimesOutAfterThirtySeconds) {
  Daemon b;
  const std::string b_peer = b.peer_id();
  SdkClient client(b, dir_, "hello", admin_token(b), "sdk-silent", "hold");
  ASSERT_TRUE(wait_until([&] { return client.frame("ready").has_value(); }, 10s));
  CallerNode a(b.dial_addr());
  const auto start = std::chrono::steady_clock::now();
  auto out = a.call(b_peer, "sdk-silent", json{{"text", "anyone?"}});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out);
  auto task = client.frame("task");
  ASSERT_TRUE(task) << client.child.out();
  const std::string expected =
      "task " + (*task)["taskId"].get<std::string>() + " timed out after 30s";
  EXPECT_NE(out.error().message().find(expected), std::string::npos) << out.error().message();
  // The bound is a second under the timeout, to rule out an early error without demanding exact
  // timing.
  EXPECT_GE(waited, 29s);
}

}  // namespace
}  // namespace zelk::daemon_test
