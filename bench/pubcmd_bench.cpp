// `bridge perm-hook` runs before every tool use of the outside coding agent: its whole-process
// time (spawn, read the tool use, one POST, the decision line) beside `true`, against a
// stand-in approval API that answers 201 at once. And the JSON-lines backend of
// `publish-backend`: the cost of one task through its child beside writing the same line to
// the same script over plain pipes.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "cli/cmds/publish_backend.h"

// Two pairs of benchmarks, each a baseline and the real path. The first pair starts a whole
// process per iteration through run(), with Stub answering the hook's HTTP request from a thread
// in this process. The second pair keeps one Python child alive and exchanges one JSON line at a
// time with it, either through forward_task on an io_context thread or directly over pipes. Both
// sides of that pair use the file from script_path(), so the script's own cost is the same in
// each.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace pb = zelk::cli::cmds::publish_backend;

// Python buffers output in blocks when it goes to a pipe, so without the flush the reply would
// stay in the child while the parent waits for it.
constexpr const char* kLineScript =
    "import json, sys\n"
    "for line in sys.stdin:\n"
    "    print(json.dumps({'n': json.loads(line).get('n')}), flush=True)\n";

// The static initialiser writes the file once per process, and the temporary stream closes it
// before the path is handed out. The process id in the name keeps concurrent runs apart.
std::string script_path() {
  static const std::string path = [] {
    std::string p = "/tmp/zelk-bench-lines-" + std::to_string(::getpid()) + ".py";
    std::ofstream(p) << kLineScript;
    return p;
  }();
  return path;
}

// A stand-in approval API on 127.0.0.1: every request gets 201 and the connection closes.
struct Stub {
  int fd = -1;
  std::uint16_t port = 0;
  std::thread thread;
  std::atomic<bool> stop{false};
  Stub() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port stays 0 from the zeroed struct, so the kernel picks a free one and getsockname
    // reads it back.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Started last, when the port is known and the socket is already listening. The thread
    // captures this, so a Stub must stay at one address for its lifetime.
    thread = std::thread([this] {
      while (!stop) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) break;
        char buf[8192];
        std::string got;
        // The header can arrive in several pieces, so reading goes on until the blank line that
        // ends it.
        while (got.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        auto cl = got.find("Content-Length: ");
        if (cl == std::string::npos) cl = got.find("content-length: ");
        // Both spellings of the header name are 16 characters long with the colon and space; stoul
        // stops at the carriage return. A request without the header is taken to have no body.
        std::size_t want = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
        // Body bytes that came along with the header count as read: with a 120-byte header and 150
        // bytes in got, have is 30, and a length of 50 leaves 20 to read. Closing a socket with
        // unread data can reset the connection and cost the client the reply.
        std::size_t have = got.size() - (got.find("\r\n\r\n") + 4);
        while (have < want) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          have += static_cast<std::size_t>(n);
        }
        const char* reply =
            "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        (void)!::write(c, reply, std::strlen(reply));
        ::close(c);
      }
    });
  }
  ~Stub() {
    // The thread is usually blocked in accept; shutting the socket down wakes it with an error,
    // which ends the loop and lets join return.
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
};

// Starts the program, found through PATH if the name has no slash, and waits for it to end. The
// argv pointers refer to the caller's strings, which outlive the spawn. The exit status is
// collected just to reap the child.
void run(const std::string& program, const std::vector<std::string>& args, const char* input) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Input comes from a file, so the child reads it to the end without a writer here, and its
  // output is discarded so that it cannot block on a full pipe.
  posix_spawn_file_actions_addopen(&fa, 0, input, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

// The pointer stays valid because the string behind it is static.
const char* hook_input() {
  static const std::string path = [] {
    std::string p = "/tmp/zelk-bench-hook-" + std::to_string(::getpid()) + ".json";
    std::ofstream(p) << R"({"tool_name":"Bash","tool_input":{"command":"ls"},"session_id":"s"})";
    return p;
  }();
  return path.c_str();
}

// Goes through the same run() as the hook, so the difference between the two is what the hook's
// program itself costs.
void BM_True(benchmark::State& state) {
  for (auto _ : state) run("true", {}, "/dev/null");
}
BENCHMARK(BM_True)->Unit(benchmark::kMillisecond);

void BM_PermHook(benchmark::State& state) {
  Stub stub;
  const std::vector<std::string> args{"bridge",   "perm-hook",
                                      "--cap-id", "coder",
                                      "--daemon", "http://127.0.0.1:" + std::to_string(stub.port)};
  for (auto _ : state) run(ZELK_BINARY, args, hook_input());
}
BENCHMARK(BM_PermHook)->Unit(benchmark::kMillisecond);

// One task through the publisher's JSON-lines child.
void BM_BackendLineTask(benchmark::State& state) {
  asio::io_context io;
  // Keeps io.run() from returning while there is no work between tasks.
  auto guard = asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  auto child = pb::start_child(io.get_executor(), "python3 " + script_path(), std::nullopt);
  if (!child) {
    state.SkipWithError(child.error().message().c_str());
  } else {
    pb::BackendState st;
    st.child = *child;
    int n = 0;
    for (auto _ : state) {
      // Result has no default value, which use_future needs: the task hands it over itself.
      std::promise<std::optional<std::string>> failed;
      // The state and the promise are passed as references, which stay valid because the loop body
      // waits for the outcome before it leaves their scope.
      auto task = [](pb::BackendState& st, nlohmann::json line,
                     std::promise<std::optional<std::string>>& failed) -> asio::awaitable<void> {
        auto forwarding = pb::forward_task(st, std::move(line));
        auto r = co_await std::move(forwarding);
        // An empty optional means success; otherwise it carries the error text.
        failed.set_value(r ? std::nullopt : std::optional<std::string>(r.error().message()));
      };
      auto outcome = failed.get_future();
      nlohmann::json line = {{"n", ++n}};
      asio::co_spawn(io, task(st, std::move(line), failed), asio::detached);
      // Blocks until the task is done, so one task is in flight at a time. The measured time
      // includes the hand-over to the io thread and back, which the direct version does not have.
      if (auto error = outcome.get()) state.SkipWithError(error->c_str());
    }
  }
  guard.reset();
  io.stop();
  // The thread uses io, so it must have ended before io is destroyed.
  t.join();
}
BENCHMARK(BM_BackendLineTask)->Unit(benchmark::kMicrosecond);

// The same line to the same script over plain pipes, without the publisher.
void BM_ScriptDirect(benchmark::State& state) {
  // in carries requests to the script's standard input, and out carries its replies back.
  int in[2], out[2];
  if (::pipe(in) || ::pipe(out)) return state.SkipWithError("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The child must not keep the writing end of its own input, or it would never see the end of the
  // file when the parent closes its copy.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const std::string script = script_path();
  char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  posix_spawnp(&pid, "python3", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  FILE* reader = ::fdopen(out[0], "r");
  char line[4096];
  int n = 0;
  for (auto _ : state) {
    // One line out and one line back, in lock step: the first request is {"n":1} and the script
    // answers {"n": 1}.
    const std::string req = nlohmann::json{{"n", ++n}}.dump() + "\n";
    (void)!::write(in[1], req.data(), req.size());
    if (!std::fgets(line, sizeof line, reader)) state.SkipWithError("script ended");
    benchmark::DoNotOptimize(nlohmann::json::parse(line));
  }
  ::close(in[1]);
  std::fclose(reader);
  int status = 0;
  // Returns because the writing end was closed above: the script's loop meets the end of its input
  // and the interpreter exits.
  waitpid(pid, &status, 0);
}
BENCHMARK(BM_ScriptDirect)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
