#pragma once

// Running the real zelk binary as a daemon in tests: a temporary HOME, free ports, output
// kept in files, and a child that is always killed and reaped.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
test::ProcessOutput run_zelk(const std::filesystem::path& home, const std::vector<std::string>& args,
                             const std::vector<std::string>& extra_env = {}, int timeout = 60);

// curl with the arguments, bounded to 20 s.
test::ProcessOutput curl(const std::vector<std::string>& args);

// A zelk child running in the background; stdout and stderr go to files in `dir`.
class Child {
 public:
  Child(const std::filesystem::path& dir, const std::vector<std::string>& args,
        const std::vector<std::string>& env, const std::string& name = "zelk");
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
  explicit Daemon(std::vector<std::string> extra_args = {}, std::vector<std::string> env = {});
  ~Daemon();

  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path state_dir() const { return home_.path() / ".zelk"; }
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
  std::uint16_t api_port_;
  std::uint16_t peer_port_;
  std::optional<Child> child_;
};

}  // namespace zelk::daemon_test
