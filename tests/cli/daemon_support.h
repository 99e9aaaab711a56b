#pragma once

// Running the real zelk binary as a daemon in tests: a temporary HOME, free ports, output
// kept in files, and a child that is always killed and reaped.
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "agent/node.h"
#include "agent/remote_call.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zelk::daemon_test {

using namespace std::chrono_literals;

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// Polls `ready` every 50 ms until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit);

// The whole file, or "" when it cannot be read.
std::string slurp(const std::filesystem::path& path);

// The environment every test child gets: HOME, no built-in bootstrap nodes, no update
// poller, no sandbox engine probe noise.
std::vector<std::string> base_env(const std::filesystem::path& home);

// Runs zelk to its end (bounded by `timeout` seconds through `timeout(1)`).
test::ProcessOutput run_zelk(const std::filesystem::path& home,
                             const std::vector<std::string>& args,
                             const std::vector<std::string>& extra_env = {}, int timeout = 60);

// curl with the arguments, bounded to 20 s.
test::ProcessOutput curl(const std::vector<std::string>& args);

// A zelk child running in the background; stdout and stderr go to files in `dir`.
class Child {
 public:
  Child(const std::filesystem::path& dir, const std::vector<std::string>& args,
        const std::vector<std::string>& env, const std::string& name = "zelk",
        const std::string& program = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signo) const;
  // The exit status once the child ended within `limit` (128 + signal when a signal ended
  // it); none when it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit);
  std::string out() const { return slurp(out_path_); }
  std::string err() const { return slurp(err_path_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
};

// A `zelk serve` on free ports with its own HOME, waited for until /health answers.
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> extra_args = {}, std::vector<std::string> env = {},
                  std::optional<std::filesystem::path> home = std::nullopt);
  ~Daemon();

  // The daemon's HOME: its own temporary one, or the one given (kept across restarts).
  const std::filesystem::path& home() const {
    return home_override_ ? *home_override_ : home_.path();
  }
  std::filesystem::path state_dir() const { return home() / ".zelk"; }
  std::uint16_t api_port() const { return api_port_; }
  std::uint16_t peer_port() const { return peer_port_; }
  std::string url(const std::string& path) const;
  Child& child() { return *child_; }
  bool healthy() const;
  // GET /info's member `peerId`, and a loopback dial address "/ip4/127.0.0.1/tcp/<port>/p2p/<id>".
  std::string peer_id() const;
  std::string dial_addr() const;

 private:
  test::TempDir home_;
  std::optional<std::filesystem::path> home_override_;
  std::uint16_t api_port_;
  std::uint16_t peer_port_;
  std::optional<Child> child_;
};

// The daemon's admin token, as its state directory holds it.
std::string admin_token(const Daemon& d);

// An agent node of the test process (the calling side), on its own io thread.
class CallerNode {
 public:
  explicit CallerNode(const std::string& bootstrap)
      : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    transport::node::NodeConfig cfg;
    cfg.listen_addrs = {p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()};
    cfg.bootstrap_peers = {p2p::Multiaddr::parse(bootstrap).value()};
    cfg.enable_relay_client = false;
    auto started = run(agent::node::AgentNode::start(io_.get_executor(), cfg));
    if (!started) throw std::runtime_error(started.error().message());
    node_.emplace(std::move(*started));
  }
  ~CallerNode() {
    if (node_) run(agent::node::AgentNode::shutdown(std::move(*node_)));
    work_.reset();
    io_.stop();
    thread_.join();
  }
  template <class T>
  T run(boost::asio::awaitable<T> body) {
    std::promise<T> done;
    auto task = [&]() -> boost::asio::awaitable<void> { done.set_value(co_await std::move(body)); };
    boost::asio::co_spawn(io_, task(), boost::asio::detached);
    return done.get_future().get();
  }
  void run(boost::asio::awaitable<void> body) {
    std::promise<void> done;
    auto task = [&]() -> boost::asio::awaitable<void> {
      co_await std::move(body);
      done.set_value();
    };
    boost::asio::co_spawn(io_, task(), boost::asio::detached);
    done.get_future().get();
  }
  Result<agent::capability::ExecOutput> call(const std::string& peer, const std::string& cap,
                                             nlohmann::json input) {
    auto id = p2p::PeerId::parse(peer).value();
    return run(
        agent::remote_call::call_remote(node_->state(), id, cap, std::move(input), std::nullopt));
  }
  Result<agent::capability::ExecOutput> echo(const std::string& peer, nlohmann::json input) {
    return call(peer, "echo", std::move(input));
  }
  // The agent request as it is, and its reply.
  Result<protocol::AgentResponse> ask(const std::string& peer, protocol::AgentRequest req) {
    auto id = p2p::PeerId::parse(peer).value();
    return run(node_->state()->transport->send_agent_request(id, std::move(req)));
  }
  std::string peer_id() const { return node_->state()->local_peer_text; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::optional<agent::node::AgentNode> node_;
};

// A call waiting on a thread of its own when the test leaves early (a failed ASSERT) would
// hold the thread's join until the call's own time-out, and the test would end as a time-out
// without its message. Declared after the thread, this ends the daemon in that case, which
// fails the waiting call at once; a thread already joined leaves the daemon alone.
class EndDaemonIfStillWaiting {
 public:
  EndDaemonIfStillWaiting(Daemon& daemon, std::jthread& caller)
      : daemon_(daemon), caller_(caller) {}
  ~EndDaemonIfStillWaiting() {
    if (caller_.joinable()) daemon_.child().signal(SIGKILL);
  }
  EndDaemonIfStillWaiting(const EndDaemonIfStillWaiting&) = delete;
  EndDaemonIfStillWaiting& operator=(const EndDaemonIfStillWaiting&) = delete;

 private:
  Daemon& daemon_;
  std::jthread& caller_;
};

}  // namespace zelk::daemon_test
