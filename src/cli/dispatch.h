#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/args.h"
#include "core/result.h"

// Top-level dispatch: runs the handler of the chosen command and turns its result into the
// process's exit status.
namespace zelk::cli {

// A failed command as the process reports it: the message and the chain of underlying
// causes, outermost first.
struct ErrorReport {
  std::string message;
  std::vector<std::string> causes;
};

// "Error: <message>" and, with causes, "\n\nCaused by:" and one cause per line (indented
// by four spaces for a single cause, numbered "    0: " for several; continuation lines
// of a cause stay in its column), ending with a line break.
std::string format_error_report(const ErrorReport& report);

// Prints the report on standard error; returns the failure status 1.
int report_failure(const ErrorReport& report);
int report_failure(const Error& error);

// Runs the command's handler and returns the exit status. A command whose handler is not
// built yet prints one line saying so and returns 1.
int dispatch(Commands command);

// Logging: when ZELK_LOG is set, installs the process's log sink, which writes one line per
// event to standard output, filtered by the directives of ZELK_LOG (comma-separated
// "level" or "target=level"; level one of off, error, warn, info, debug, trace; a directive
// that does not parse is reported on standard error and skipped), coloured unless NO_COLOR
// is non-empty. Without ZELK_LOG every event is discarded.
void install_log_filter_from_env();

// The filter of ZELK_LOG: whether an event of `level` from `target` passes `directives`.
struct LogDirective {
  std::string target;  // empty: every target
  int max_level = -1;  // -1 (off) or the highest zelk::log::Level that passes
};
std::vector<LogDirective> parse_log_directives(std::string_view text, std::string* errors);
bool log_enabled(const std::vector<LogDirective>& directives, int level, std::string_view target);

// Runs an asynchronous handler to its end on the process's runtime (net::Runtime):
// worker_threads() event loops, each run by one thread, the calling thread running the one the
// handler starts on. When the handler ends, the tasks it left running are dropped. Returns the
// handler's exit status (1 when it threw, after reporting the exception).
int run_on_runtime(std::function<boost::asio::awaitable<int>()> handler);
// The daemon in the foreground with the declared defaults of `serve` (no command given and
// the standard streams are not a terminal); ends the process with its outcome.
[[noreturn]] int serve_in_foreground();
// The same for a handler whose result is success or an error: 0, or the report and 1.
int run_on_runtime(std::function<boost::asio::awaitable<Result<void>>()> handler);
// The same on client_threads() threads: for a short client command whose work is a few
// requests awaited one after another, where more threads only cost start-up time.
int run_client_on_runtime(std::function<boost::asio::awaitable<Result<void>>()> handler);

// The exit status of a handler's result: 0, or the error's report and 1.
int finish(const Result<void>& result);

// The number of worker threads of the runtime: ZELK_WORKER_THREADS when it is a positive
// whole number, else the number of processors (at least 1).
unsigned worker_threads();
// The number of threads of a short client command: ZELK_WORKER_THREADS when it is a positive
// whole number, else 1 (its requests are awaited one after another and nothing in it blocks
// its thread; each more thread costs start-up time and wake-ups).
unsigned client_threads();

}  // namespace zelk::cli
