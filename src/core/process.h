#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

// The one way this program starts a child process: program and arguments, an inherited or
// cleared-and-set environment, a working directory, pipes for the standard streams, its own
// session (and so its own process group), and CPU-time and address-space limits. Every
// child the program starts comes through here, so that each can be signalled as a group and
// is always reaped.
namespace zelk::core::process {

// Where one of the child's standard streams goes: the parent's own stream, a pipe whose other
// end the parent holds, /dev/null, or a descriptor the caller opened (SpawnOptions::*_fd).
enum class Stdio : std::uint8_t { inherit, pipe, null, fd };

struct SpawnOptions {
  // Looked up on the PATH of the child's environment (the daemon's when the environment is
  // inherited or sets no PATH) unless it holds a "/".
  std::string program;
  std::vector<std::string> args;  // after argument zero, which is `program`
  // None: the daemon's environment is inherited. Set: the environment is cleared and these
  // pairs are set in order, a later pair of a name replacing an earlier one.
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::inherit;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
  // With Stdio::fd: the caller's descriptor (3 or above) the stream becomes a copy of, e.g. a
  // log file opened for appending. The caller keeps it and closes it after the spawn; one
  // descriptor may serve several streams.
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  // The child leads a new session and process group (its pid is the group id).
  bool new_session = false;
  std::optional<std::uint64_t> cpu_limit_secs;       // RLIMIT_CPU, soft and hard
  std::optional<std::uint64_t> address_space_bytes;  // RLIMIT_AS, soft and hard
};

// A started child. Owns the parent's ends of its pipes until they are taken. Dropping a
// child that has not been reaped kills it (its whole group when it leads one) and reaps it.
class Process {
 public:
  // Fails with the operating system's error text when the program cannot be found or
  // started, or the child's set-up (session, limits, directory) fails.
  static Result<Process> spawn(const SpawnOptions& options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  int pid() const { return pid_; }
  // The child's process group when it leads one.
  std::optional<int> pgid() const { return leads_group_ ? std::optional<int>(pid_) : std::nullopt; }

  // The parent's pipe ends; -1 when not a pipe or already taken. The caller closes them.
  int take_stdin() { return std::exchange(in_, -1); }
  int take_stdout() { return std::exchange(out_, -1); }
  int take_stderr() { return std::exchange(err_, -1); }

  // The wait status once reaped.
  std::optional<int> status() const { return status_; }
  // Reaps the child if it has exited; its wait status then (kUnknownStatus when its end could
  // not be read).
  std::optional<int> try_wait();
  // Blocks until the child exits; its wait status (kUnknownStatus when its end could not be
  // read).
  int wait();
  // A signal to the child itself; nothing once it is reaped.
  Result<void> signal(int signo);
  // A signal to the child's process group when it leads one, else to the child itself;
  // nothing once it is reaped.
  void signal_group(int signo);
  // Lets the child go on running on its own: this object no longer kills or reaps it (nor
  // signals it). Its pid, for a caller that still wants to watch it.
  int release() { return std::exchange(pid_, -1); }

 private:
  Process() = default;
  void close_pipes();

  int pid_ = -1;
  bool leads_group_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;
};

// The wait status of a child whose end could not be read (something else reaped it, or
// SIGCHLD is ignored): neither an exit nor a signal, so it never passes for a clean exit.
inline constexpr int kUnknownStatus = -1;

// The exit code of a wait status; -1 when a signal ended the child or its end is unknown.
int exit_code(int status);

// A wait status as messages show it: "exit status: 3", "signal: 9 (SIGKILL)", "exit status:
// could not be read" for kUnknownStatus.
std::string status_wording(int status);

// A failure of Process::spawn without the "spawn <program>: " it starts with (the operating
// system's text, after the failing step when it was not the exec): for callers that say in
// their own words what they started.
Error without_spawn_prefix(Error spawn_error, const std::string& program);

struct Output {
  int status = 0;  // the wait status
  std::string out;
  std::string err;
  bool timed_out = false;  // the time limit ran out: the child was killed
};

// Runs a child to its end with `input` on its standard input, collecting both outputs (the
// two options' stream settings are replaced by pipes). With a time limit the child leads its
// own process group; when the limit runs out first, the group is killed and the child reaped
// (`timed_out` set, the output read so far kept).
Result<Output> run(SpawnOptions options, const std::string& input = {},
                   std::optional<std::chrono::milliseconds> limit = std::nullopt);

// This process's environment with `extra` set over it (a later pair of a name wins): the
// SpawnOptions::env of a child that inherits the environment plus a few settings.
std::vector<std::pair<std::string, std::string>> inherited_env_with(
    const std::vector<std::pair<std::string, std::string>>& extra);

// text as one word of a POSIX shell command line: inside single quotes, each single quote of
// the text written as '\''.
std::string single_quoted(std::string_view text);

}  // namespace zelk::core::process

// Running an outside program to its end from synchronous code (git for taps and publishing):
// where each output stream goes, which directory it runs in and which environment it sees.
// Built on the layer above.
namespace zelk::core {

// What becomes of one of the child's output streams.
enum class ChildStream {
  inherit,  // the caller's own stream
  discard,  // /dev/null
  capture,  // collected into ChildExit::out / err
};

struct ChildCommand {
  std::string program;  // looked up on PATH unless it holds a "/"
  std::vector<std::string> args;
  std::filesystem::path cwd;  // empty: the caller's working directory
  ChildStream out = ChildStream::inherit;
  ChildStream err = ChildStream::inherit;
  // The child's environment: the caller's with `env` set on top, or only `env` when
  // `clear_env` is set.
  bool clear_env = false;
  std::vector<std::pair<std::string, std::string>> env;
};

struct ChildExit {
  std::optional<int> code;  // none when a signal ended the child
  int signal = 0;
  std::string out;  // captured streams
  std::string err;

  bool success() const { return code && *code == 0; }
};

// Starts the program and waits for it. Only a failure to start it is an error (the
// operating system's, e.g. "No such file or directory" when the program is not on PATH);
// any exit status is a ChildExit. Standard input is inherited.
Result<ChildExit> run_child(const ChildCommand& command);

// The exit status as messages show it: "Some(1)" for an exit code, "None" after a signal.
std::string exit_status_text(const ChildExit& exit);

}  // namespace zelk::core
