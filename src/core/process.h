#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

// Running an outside program to its end from synchronous code (git for taps and publishing):
// where its output goes, which directory it runs in and which environment it sees.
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
