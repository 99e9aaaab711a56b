#pragma once

#include <string>

// `sandbox check` (and `/sandbox`, `/sandbox check` in the REPL and chat): which isolation
// engine serves the strictest sandbox level here, whether the unsafe fallback is on, and
// which registered caps that use the credential proxy are gated for lack of an engine.
namespace zelk::cli::cmds::sandbox {

struct Report {
  std::string text;  // the whole report, for standard output
  int status = 0;    // 0: OK, 1: RESTRICTED
};

Report check();

// Prints the report and returns its status; the caller decides whether it ends the process
// (the command does, the REPL and chat keep running).
int run_check();

}  // namespace zelk::cli::cmds::sandbox
