/*
 * Starts real daemons, curl and other programs as child processes for the tests and reads back
 * what they print. Daemon picks two ports, builds an environment with base_env() and merged_env(),
 * and runs `serve` in a Child until /health answers and the pid file names that child; its
 * accessors then ask the running daemon over HTTP. Child owns one process: its output goes to
 * files, and its exit status is kept in `status_` once it is reaped, after which the pid is not
 * signalled again. wait_until() is the polling loop under both.
 */
#include "cli/daemon_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cctype>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace zelk::daemon_test {

namespace fs = std::filesystem;

// Binding to port 0 lets the kernel choose, and getsockname() reads the choice, in network byte
// order. The socket is closed again, so the number is a likely free port and not a reservation.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The condition is tried before the clock is read, so a zero limit still gives one check. The wait
// can outlast the limit by one 50 ms pause and by the time `ready` itself takes.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// A file that cannot be opened reads as an empty string, so a pid file not yet written simply
// fails the comparison in Daemon.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {
// `base` with the entries of `extra` added; an entry of `extra` replaces the one of the same
// name in `base` (the first of two duplicates is the one a child's getenv sees).
std::vector<std::string> merged_env(std::vector<std::string> base,
                                    const std::vector<std::string>& extra) {
  for (const auto& e : extra) {
    // The `=` stays in the name, so `HOME=` replaces HOME but leaves `HOMEPAGE=` alone. Each entry
    // needs that sign.
    const auto name = e.substr(0, e.find('=') + 1);
    std::erase_if(base, [&](const std::string& b) { return b.starts_with(name); });
    base.push_back(e);
  }
  return base;
}
}  // namespace

std::vector<std::string> base_env(const fs::path& home) {
  return {"HOME=" + home.string(), "ZELK_NO_DEFAULT_BOOTSTRAP=1", "ZELK_NO_AUTO_UPDATE=1",
          "ZELK_EMBED_URL=http://127.0.0.1:9", "ZELK_NPM_REGISTRY=http://127.0.0.1:9",
          // no user service manager here to put bridged children into scopes
          "ZELK_CGROUP_DISABLE=1"};
}

test::ProcessOutput run_zelk(const fs::path& home, const std::vector<std::string>& args,
                             const std::vector<std::string>& extra_env, int timeout) {
  // env(1) replaces inherited variables (HOME above all) instead of adding duplicates.
  auto full = merged_env(base_env(home), extra_env);
  // env(1) takes the assignments first and then the command, so the order of these words matters.
  // timeout sends SIGTERM after the given seconds and SIGKILL 5 s later.
  for (std::string word : {"/usr/bin/timeout", "-k", "5"}) full.push_back(word);
  full.push_back(std::to_string(timeout));
  full.push_back(test::zelk_binary());
  full.insert(full.end(), args.begin(), args.end());
  return test::run_process("/usr/bin/env", full);
}

test::ProcessOutput curl(const std::vector<std::string>& args) {
  // The caller's options follow these defaults, so a later --max-time wins.
  std::vector<std::string> full{"-sS", "--max-time", "20"};
  full.insert(full.end(), args.begin(), args.end());
  return test::run_process("/usr/bin/curl", full);
}

Child::Child(const fs::path& dir, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const std::string& name,
             const std::string& program)
    : out_path_(dir / (name + ".out")), err_path_(dir / (name + ".err")) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Files instead of pipes: the child cannot stall on a full pipe, and its output can be read
  // while it still runs.
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<std::string> argv_s{program.empty() ? test::zelk_binary() : program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // The pointers refer into the strings of argv_s, which must not change until the spawn, and the
  // array ends with a null pointer. envp below follows the same rule.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The given variables replace inherited ones of the same name.
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& v : env) replaced = replaced || std::string_view(v).starts_with(name);
    if (!replaced) env_s.emplace_back(entry);
  }
  env_s.insert(env_s.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, argv_s[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("spawn zelk failed");
}

Child::~Child() {
  // Once the child is reaped its pid may belong to another process, so the kill is sent only while
  // there is no status. The blocking waitpid leaves no zombie.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void Child::signal(int signo) const {
  if (!status_) ::kill(pid_, signo);
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  wait_until(
      [&] {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
          // An exit code is kept as it is and a signal becomes 128 plus its number: SIGKILL (9)
          // gives 137.
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        }
        return false;
      },
      limit);
  return status_;
}

Daemon::Daemon(std::vector<std::string> extra_args, std::vector<std::string> env,
               std::optional<fs::path> home)
    : home_override_(std::move(home)), api_port_(free_port()), peer_port_(free_port()) {
  auto full_env = merged_env(base_env(this->home()), env);
  // free_port() lets its port go before the daemon binds it, so another test's socket may take
  // the same port first: then either /health answers from another daemon, or ours cannot bind
  // and ends. The daemon is ours once its pid file names it (written before it serves /health);
  // otherwise it starts again on other ports.
  for (int attempt = 1;; ++attempt) {
    std::vector<std::string> args{"serve",
                                  "--port",
                                  std::to_string(peer_port_),
                                  "--api-port",
                                  std::to_string(api_port_),
                                  "--no-announce"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    child_.emplace(this->home(), args, full_env);
    // A child that has ended stops the wait early, so a failed start does not cost the full 45 s.
    bool up = wait_until(
        [&] { return healthy() || child_->wait(std::chrono::milliseconds(0)).has_value(); }, 45s);
    const bool ended = child_->wait(std::chrono::milliseconds(0)).has_value();
    const bool port_taken =
        ended && child_->err().find("Address already in use") != std::string::npos;
    // Gives up at once unless a port was taken or something answers /health, the two cases in
    // which new ports can help.
    if (!up || (!port_taken && !healthy()))
      throw std::runtime_error("daemon did not come up: " + child_->err() + child_->out());
    if (!ended && slurp(state_dir() / "daemon.pid") == std::to_string(child_->pid()) + "\n") return;
    if (attempt == 3)
      throw std::runtime_error(port_taken ? "daemon did not come up: " + child_->err()
                                          : "another process answers on the daemon's API port " +
                                                std::to_string(api_port_));
    child_->signal(SIGTERM);
    child_->wait(20s);
    api_port_ = free_port();
    peer_port_ = free_port();
  }
}

// If the daemon needs more than 20 s, the destruction of child_ ends it with SIGKILL.
Daemon::~Daemon() {
  child_->signal(SIGTERM);
  child_->wait(20s);
}

std::string Daemon::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(api_port_) + path;
}

bool Daemon::healthy() const {
  // A limit of 3 s instead of the 20 s in curl(), so one hanging request does not use up much of
  // the start-up wait.
  auto r = test::run_process("/usr/bin/curl", {"-s", "--max-time", "3", url("/health")});
  return r.exit_code == 0 && r.out.find("\"ok\"") != std::string::npos;
}

// Gives an empty string when the reply is not JSON or has no peerId, instead of throwing.
std::string Daemon::peer_id() const {
  auto r = curl({url("/info")});
  auto info = nlohmann::json::parse(r.out, nullptr, false);
  if (info.is_discarded() || !info.contains("peerId")) return {};
  return info["peerId"].get<std::string>();
}

std::string Daemon::dial_addr() const {
  return "/ip4/127.0.0.1/tcp/" + std::to_string(peer_port_) + "/p2p/" + peer_id();
}

std::string admin_token(const Daemon& d) {
  std::string t = slurp(d.state_dir() / ".admin-token");
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  return t;
}

}  // namespace zelk::daemon_test
