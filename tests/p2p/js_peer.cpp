/*
 * Installs the JavaScript peer's packages into a cache directory, starts the peer under node and
 * talks to it in lines of JSON over its stdin and stdout. JsPeer::start calls js_peer_dir, which
 * makes sure of the installation, and then spawns the process with two pipes. Commands are written
 * directly, while next() reads lines, parks the parsed events in a queue and hands out the first
 * that matches. The "ready" event must be read before the accessors for id and addresses hold
 * anything. Closing stdin is the signal to stop, which the destructor relies on.
 */
#include "js_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <sstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "p2p/detail/async.h"
#include "support/process.h"

extern char** environ;

namespace zelk::p2p::test {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// ctest names the tests' data directory; a test binary run by hand finds the peer at the
// place the build recorded (the source file's own path may be relative to the build).
fs::path js_source_dir() {
  // The peer's directory is a sibling of the data directory. The variable counts only if the lock
  // file is really there; otherwise the choice falls through to the paths fixed at build time.
  if (const char* data = std::getenv("ZELK_TEST_DATA")) {
    fs::path p = fs::path(data).parent_path() / "p2p" / "js";
    if (fs::exists(p / "package-lock.json")) return p;
  }
#ifdef ZELK_INTEROP_JS_DIR
  return fs::path(ZELK_INTEROP_JS_DIR);
#else
  return fs::path(__FILE__).parent_path() / "js";
#endif
}

// A file that cannot be opened gives an empty string, which js_peer_dir treats as a missing lock
// file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Result<fs::path> js_peer_dir() {
  fs::path src = js_source_dir();
  std::string lock = read_file(src / "package-lock.json");
  if (lock.empty()) return Error("interop: no package-lock.json in " + src.string());
  fs::path root;
  // A variable that is set but empty is handled as if it were unset. The same goes for HOME, where
  // /tmp takes over.
  if (const char* c = std::getenv("ZELK_INTEROP_CACHE"); c && *c) {
    root = c;
  } else {
    const char* home = std::getenv("HOME");
    root = fs::path(home && *home ? home : "/tmp") / ".cache" / "zelk-interop";
  }
  std::ostringstream key;
  // The directory is named after the content of the lock file, so a changed lock file leads to a
  // new directory and a fresh installation.
  key << std::hex << std::hash<std::string>{}(lock);
  fs::path dir = root / key.str();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error("interop: cannot create " + dir.string() + ": " + ec.message());
  // Test processes run in parallel: one installs, the others wait.
  int lock_fd = ::open((root / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock_fd < 0) return Error("interop: cannot open the cache lock");
  ::flock(lock_fd, LOCK_EX);
  Result<fs::path> result = dir;
  // The marker is tested under the lock and written only after npm has succeeded. An installation
  // that was cut short leaves no marker and is done again by the next process.
  if (!fs::exists(dir / "node_modules" / ".zelk-installed")) {
    fs::copy_file(src / "package.json", dir / "package.json", fs::copy_options::overwrite_existing,
                  ec);
    fs::copy_file(src / "package-lock.json", dir / "package-lock.json",
                  fs::copy_options::overwrite_existing, ec);
    // The directory is passed as $0 and not pasted into the command, so spaces or quotes in the
    // path do not break it. The timeout bounds how long the other test processes wait for the
    // lock.
    auto out = zelk::test::run_process(
        "/bin/sh", {"-c", "cd \"$0\" && timeout 600 npm ci --no-audit --no-fund --loglevel=error",
                    dir.string()});
    if (out.exit_code != 0) {
      result = Error("interop: npm ci failed (exit " + std::to_string(out.exit_code) +
                     "): " + out.err + out.out);
    } else {
      std::ofstream(dir / "node_modules" / ".zelk-installed") << "ok\n";
    }
  }
  // The scripts are copied on each call, even when the packages are already there, so an edited
  // script takes effect without a new installation. They must lie beside node_modules because node
  // searches for packages starting from the script's directory.
  if (result) {
    for (const char* f : {"peer.mjs", "polyfill.mjs", "dht_pubsub_peer.mjs"})
      fs::copy_file(src / f, dir / f, fs::copy_options::overwrite_existing, ec);
  }
  ::flock(lock_fd, LOCK_UN);
  ::close(lock_fd);
  return result;
}

struct JsPeer::Pipes {
  explicit Pipes(asio::io_context& io) : in(io), out(io) {}
  asio::posix::stream_descriptor in;   // the peer's stdin
  asio::posix::stream_descriptor out;  // the peer's stdout
  // May hold bytes beyond the current line, so it has to survive from one read to the next.
  asio::streambuf buf;
  // Events that were read while waiting for another name, in order of arrival.
  std::deque<nlohmann::json> pending;
};

Result<std::unique_ptr<JsPeer>> JsPeer::start(asio::io_context& io,
                                              std::vector<std::string> script) {
  auto dir = js_peer_dir();
  if (!dir) return std::move(dir).error();
  int to_child[2], from_child[2];
  // O_CLOEXEC keeps the original pipe ends out of the child; the copies made by dup2 as 0 and 1 do
  // not inherit the flag. If the child kept the write end of its own stdin, it would never see
  // that stdin close.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
    return Error("interop: pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // The first entry is a file name within the installed directory and the rest are its arguments.
  // at() throws if the list is empty.
  script.at(0) = (*dir / script.at(0)).string();
  // With exec, node replaces the shell and keeps its process id, so pid_ names node itself when
  // the destructor waits for it or kills it. $0 is the script and $@ its arguments.
  std::string sh = "exec node \"$0\" \"$@\"";
  std::vector<char*> argv{const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), sh.data()};
  // These pointers lead into sh and script, which must not change until posix_spawn has returned.
  for (auto& a : script) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), environ);
  // The parent then closes the child's two ends. While it still held the write end of stdout,
  // reading would not report the end of output after node exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return Error("interop: cannot start node");
  }
  std::unique_ptr<JsPeer> peer(new JsPeer());
  peer->pid_ = pid;
  peer->pipes_ = std::make_unique<Pipes>(io);
  // From here on the stream descriptors own the pipe ends and close them when Pipes is destroyed.
  peer->pipes_->in.assign(to_child[1]);
  peer->pipes_->out.assign(from_child[0]);
  return peer;
}

// Gives the peer up to 50 waits of 20 ms, about one second, to exit by itself before it is killed.
// Either way waitpid collects the process, so no zombie remains.
JsPeer::~JsPeer() {
  if (pid_ <= 0) return;
  boost::system::error_code ec;
  pipes_->in.close(ec);  // the peer stops when its stdin closes
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    ::usleep(20'000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// The write blocks until the line is in the pipe. An error is dropped here; if the peer has gone,
// the following next() reports that its output ended. dump() without indentation escapes newlines
// inside strings, so one command is always one line.
void JsPeer::send(const nlohmann::json& command) {
  std::string line = command.dump() + "\n";
  boost::system::error_code ec;
  asio::write(pipes_->in, asio::buffer(line), ec);
}

// Searches from the oldest event. An "error" event matches any name, so a failure in the peer ends
// the current wait at once and not by timeout.
std::optional<nlohmann::json> JsPeer::take_pending(const std::string& name) {
  for (auto it = pipes_->pending.begin(); it != pipes_->pending.end(); ++it) {
    if ((*it)["event"] == name || (*it)["event"] == "error") {
      auto j = std::move(*it);
      pipes_->pending.erase(it);
      return j;
    }
  }
  return std::nullopt;
}

asio::awaitable<Result<nlohmann::json>> JsPeer::next(std::string name,
                                                     std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // One timer covers the whole call, so other events or stray log lines do not extend the limit.
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  for (;;) {
    if (auto j = take_pending(name)) {
      if ((*j)["event"] == "error" && name != "error") co_return Error("js peer: " + j->dump());
      // Taken from the first "ready" event only. addr_ becomes the first address without "/ws",
      // which leaves out WebSocket listeners, while addrs_ keeps them all.
      if ((*j)["event"] == "ready" && peer_id_.empty()) {
        peer_id_ = (*j)["peer"];
        for (const auto& a : (*j)["addrs"]) {
          std::string text = a;
          addrs_.push_back(text);
          if (addr_.empty() && text.find("/ws") == std::string::npos) addr_ = text;
        }
      }
      co_return std::move(*j);
    }
    auto reading = asio::async_read_until(pipes_->out, pipes_->buf, '\n', detail::kAsTuple);
    // Whichever finishes first cancels the other; index 1 is the timer. Errors arrive as values in
    // the tuple, so a failed read also ends the wait.
    auto got = co_await (std::move(reading) || deadline.async_wait(detail::kAsTuple));
    if (got.index() == 1)
      co_return Error("js peer: no \"" + name + "\" event in time", Errc::timed_out);
    auto [ec, n] = std::get<0>(got);
    if (ec) co_return Error("js peer: output ended: " + ec.message());
    // n counts up to and including the newline. Only that much is consumed, and whatever
    // async_read_until fetched beyond it stays in the buffer for the next round.
    std::string line(asio::buffers_begin(pipes_->buf.data()),
                     asio::buffers_begin(pipes_->buf.data()) + n);
    pipes_->buf.consume(n);
    try {
      // The event is queued and not returned directly, so matching by name and handling of errors
      // stay in one place, at the top of the loop.
      pipes_->pending.push_back(nlohmann::json::parse(line));
    } catch (const std::exception&) {
      // not ours (a stray log line)
    }
  }
}

}  // namespace zelk::p2p::test
