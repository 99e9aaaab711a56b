// The line REPL as a user meets it, on a pseudo-terminal: the time from starting `zelk` to
// its prompt with a daemon already running, and the latency of the first streamed chunk of a
// free-text call beside the same call made with curl. The process moves into private user
// and network namespaces first, so the REPL's fixed port 127.0.0.1:7878 is its own.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// main first moves the process into its own namespaces and creates this directory, which the
// children get as HOME; every benchmark relies on both. A benchmark starts a server on port 7878
// with spawn(), waits for the port, measures, then terminates and reaps the server so that the
// next one can bind the same port. Repl drives the program through the master side of a
// pseudo-terminal and collects its output in one growing string. Times are set by hand, from a
// moment before the action until the awaited text is seen.
const fs::path kHome =
    fs::temp_directory_path() / ("zelk-repl-bench-" + std::to_string(::getpid()));

// This is the child's whole environment: execve replaces the inherited one, so settings of the
// user's shell do not reach it. The URLs on port 9 point at the private loopback, where no server
// is started on that port.
std::vector<std::string> child_env() {
  return {"HOME=" + kHome.string(),
          "PATH=/usr/bin:/bin",
          "TERM=xterm",
          "ZELK_NO_DEFAULT_BOOTSTRAP=1",
          "ZELK_NO_AUTO_UPDATE=1",
          "ZELK_EMBED_URL=http://127.0.0.1:9",
          "ZELK_NPM_REGISTRY=http://127.0.0.1:9",
          "ZELK_CGROUP_DISABLE=1"};
}

// argv[0] must be a path, because execve does not search PATH. The parent gets the pid at once and
// has to reap the child itself. If execve fails, the child leaves through _exit, so the parent's
// exit handlers and copied stdio buffers are not run or flushed twice.
pid_t spawn(const std::vector<std::string>& argv, bool quiet) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (quiet) {
      int nul = ::open("/dev/null", O_RDWR);
      ::dup2(nul, 0);
      ::dup2(nul, 1);
      ::dup2(nul, 2);
    }
    std::vector<std::string> env = child_env();
    std::vector<char*> a, e;
    for (auto& s : const_cast<std::vector<std::string>&>(argv)) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  return pid;
}

// The probe is a separate Python process whose exit code is 0 when the connection is accepted.
bool port_open() {
  return std::system(
             "python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", "
             "7878))' 2>/dev/null") == 0;
}

// Tries up to 300 times with 50 ms between tries, about 15 s plus the cost of the probes, and then
// returns whether or not the port has opened.
void wait_port() {
  for (int i = 0; i < 300 && !port_open(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// A REPL on a pseudo-terminal.
struct Repl {
  pid_t pid = -1;
  int master = -1;
  // All output since start, never trimmed, so an offset taken earlier stays valid for wait_for.
  std::string seen;

  void start() {
    struct winsize ws {};
    ws.ws_col = 120;
    ws.ws_row = 40;
    // The child gets the other side as its controlling terminal and as its standard streams, so
    // the program sees a real 120 by 40 terminal.
    pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
      std::vector<std::string> env = child_env();
      std::vector<char*> e;
      for (auto& s : env) e.push_back(s.data());
      e.push_back(nullptr);
      char* argv[] = {const_cast<char*>(ZELK_BINARY), nullptr};
      ::execve(ZELK_BINARY, argv, e.data());
      ::_exit(127);
    }
  }
  // Reads until `text` has arrived after position `from`; false after 30 s.
  bool wait_for(const std::string& text, std::size_t from) {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    // Searches the collected output again after each read, so text split across two reads is still
    // found, as is text that had arrived before the call.
    while (seen.find(text, from) == std::string::npos) {
      if (Clock::now() > deadline) return false;
      struct pollfd p {
        master, POLLIN, 0
      };
      // The 100 ms limit on poll brings control back to the deadline check even when the REPL
      // prints nothing.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      // Reading the master side fails once the child has gone and its side is closed.
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void type(const std::string& s) { (void)!::write(master, s.data(), s.size()); }
  void stop() {
    if (pid <= 0) return;
    // This is the byte Ctrl-C sends.
    type("\x03");
    int st = 0;
    // Allows about one second (50 waits of 20 ms) for a normal exit before the kill.
    for (int i = 0; i < 50 && ::waitpid(pid, &st, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    ::close(master);
    // Makes a second stop() do nothing.
    pid = -1;
  }
};

void BM_ReplToPrompt(benchmark::State& state) {
  // The daemon is started and listening before the first measurement, so its own start-up is not
  // counted.
  pid_t daemon = spawn({ZELK_BINARY, "serve", "--port", "0", "--api-port", "7878"}, true);
  wait_port();
  for (auto _ : state) {
    Repl r;
    // Taken before the fork, so the time includes creating the process and loading the program.
    auto t0 = Clock::now();
    r.start();
    if (!r.wait_for("\r> ", 0)) {
      state.SkipWithError("no prompt");
      r.stop();
      break;
    }
    // Recorded before stop(), whose waiting would otherwise be counted.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    r.stop();
  }
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
}
BENCHMARK(BM_ReplToPrompt)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// A raw string, so the \n inside the Python literals reaches Python as an escape. A POST is
// answered with two events, each flushed by itself, so the first can be seen before the second;
// with no content length, closing the connection marks the end of the stream.
constexpr const char* kFastSse = R"PY(
import http.server, json
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def reply(self, obj):
        b = json.dumps(obj).encode()
        self.send_response(200); self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(b))); self.end_headers(); self.wfile.write(b)
    def do_GET(self):
        p = self.path.split("?")[0]
        if p == "/capabilities": return self.reply([{"id": "bot"}])
        return self.reply({"status": "ok", "peerId": "p", "capabilities": ["bot"], "connected": 0})
    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", "0")))
        self.send_response(200); self.send_header("content-type", "text/event-stream")
        self.send_header("connection", "close"); self.end_headers()
        self.wfile.write(b'event: chunk\ndata: {"text":"FIRSTCHUNK"}\n\n'); self.wfile.flush()
        self.wfile.write(b'event: result\ndata: {"result":{"text":"x"}}\n\n'); self.wfile.flush()
        self.close_connection = True
http.server.ThreadingHTTPServer(("127.0.0.1", 7878), H).serve_forever()
)PY";

// Needs kHome to exist already. The temporary stream closes the script before Python opens it.
pid_t start_fast_sse() {
  const fs::path script = kHome / "sse.py";
  std::ofstream(script) << kFastSse;
  pid_t pid = spawn({"/usr/bin/python3", script.string()}, true);
  wait_port();
  return pid;
}

void BM_FirstChunkRepl(benchmark::State& state) {
  pid_t server = start_fast_sse();
  Repl r;
  r.start();
  if (!r.wait_for("\r> ", 0)) state.SkipWithError("no prompt");
  for (auto _ : state) {
    // Only output after this offset counts, so the chunk of an earlier iteration cannot satisfy
    // the wait.
    std::size_t from = r.seen.size();
    auto t0 = Clock::now();
    r.type("hi\r");
    if (!r.wait_for("FIRSTCHUNK", from)) {
      state.SkipWithError("no chunk");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    // Untimed: the next line is typed only once the REPL is back at its prompt after this answer.
    r.wait_for("\r> ", r.seen.find("FIRSTCHUNK", from));
  }
  r.stop();
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
}
BENCHMARK(BM_FirstChunkRepl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_FirstChunkCurl(benchmark::State& state) {
  pid_t server = start_fast_sse();
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Each iteration also pays for starting a shell and curl, while the REPL above is already
    // running. The -N option turns off curl's output buffering, so the chunk is passed on as it
    // arrives.
    FILE* f = ::popen(
        "curl -sN -X POST -H 'content-type: application/json' -H 'accept: text/event-stream' "
        "--data '{\"peer\":\"p\",\"capability\":\"bot\",\"input\":{\"text\":\"hi\"}}' "
        "'http://127.0.0.1:7878/call?stream=1'",
        "r");
    char line[256];
    bool got = false;
    // The time is taken at the first match, but reading goes on to the end so that curl can finish
    // normally before pclose waits for it.
    while (std::fgets(line, sizeof line, f))
      if (!got && std::string(line).find("FIRSTCHUNK") != std::string::npos) {
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        got = true;
      }
    ::pclose(f);
    if (!got) {
      state.SkipWithError("no chunk");
      break;
    }
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
}
BENCHMARK(BM_FirstChunkCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  // Read before unshare: inside a new user namespace without a mapping, these calls no longer
  // return the real ids.
  const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
  auto write_proc = [](const char* path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    // The text sits in the stream's buffer until the flush, so this is where a refusal by the
    // kernel shows.
    return static_cast<bool>(f.flush());
  };
  // The order matters: an unprivileged process must deny setgroups before it may write gid_map. A
  // map such as "0 1000 1" makes outside id 1000 appear as root inside, for one id. The new
  // network namespace starts with its loopback down, so it is brought up last. unshare with a user
  // namespace also requires a single-threaded process, so this has to come before anything that
  // starts threads.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 || !write_proc("/proc/self/setgroups", "deny") ||
      !write_proc("/proc/self/uid_map", "0 " + uid + " 1") ||
      !write_proc("/proc/self/gid_map", "0 " + gid + " 1") ||
      std::system("ip link set lo up") != 0) {
    std::fprintf(stderr, "repl bench: needs user and network namespaces (unshare) and ip\n");
    return 1;
  }
  fs::create_directories(kHome / ".zelk");
  std::ofstream(kHome / ".zelk/owner.json") << "{}";
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code form keeps a failed clean-up from throwing.
  fs::remove_all(kHome, ec);
  return 0;
}
