#pragma once

#include <future>
#include <optional>
#include <string>

// Everything the process writes to standard output and standard error while a chat
// command runs, collected through a pipe (a reader thread drains it, so output of any size
// goes through) and handed back afterwards for the chat's own output area.
namespace zelk::cli::cmds::chat::stdout_capture {

struct StdoutCapture {
  int saved_out = -1;
  int saved_err = -1;
  int write_end = -1;
  std::future<std::string> captured;
};

// Points descriptors 1 and 2 at a new pipe; none (nothing changed) when a step fails.
std::optional<StdoutCapture> start();
// Points them back and returns what was written meanwhile, in pipe order.
std::string finish(StdoutCapture capture);
// The reader: every byte of `read_end` until its end; closes it.
std::string reader_thread(int read_end);

// While one lives, descriptors 1 and 2 point at what they were before the capture that is
// active (a program that takes the terminal, such as an editor, runs in between); it does
// nothing when no capture is active.
class Paused {
 public:
  Paused();
  ~Paused();
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;

 private:
  int write_end_ = -1;
};

}  // namespace zelk::cli::cmds::chat::stdout_capture
