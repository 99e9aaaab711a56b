// Temporary dispatch of the daemon's commands (serve, start, stop, status, restart,
// bootstrap) until the program's command-line parser takes them over.
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/cmds/bootstrap.h"
#include "cli/cmds/daemon.h"
#include "cli/cmds/quota.h"
#include "cli/cmds/quota_args.h"
#include "cli/cmds/serve.h"
#include "cli/cmds/trace.h"
#include "cli/cmds/trace_args.h"
#include "core/env.h"

namespace {

namespace asio = boost::asio;

// Turns a command's result into the exit status: 1 with one line on standard error, or 0 in
// silence. Misuse of the command line does not pass through here and gives 2 instead.
int finish(const zelk::Result<void>& result) {
  if (!result) {
    std::cerr << "Error: " << result.error().message() << "\n";
    return 1;
  }
  return 0;
}

// Runs a command coroutine on a multi-threaded runtime; the process ends with its outcome
// (background tasks still pending on the runtime end with the process).
[[noreturn]] void run_async(asio::awaitable<zelk::Result<void>> body) {
  asio::io_context io;
  // Written by the completion handler on whichever thread runs it and read only after the other
  // threads are joined, so it needs no lock.
  std::optional<zelk::Result<void>> outcome;
  // Spawned before any thread calls run(), since run() returns at once when the context has no
  // work.
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e, zelk::Result<void> r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        outcome = zelk::Error(ex.what());
      }
    } else {
      outcome = std::move(r);
    }
    // Background tasks could keep run() busy for good; stopping the context makes every thread
    // return once the command itself is done.
    io.stop();
  });
  std::vector<std::thread> threads;
  // Between two and four threads: one core gives 2, eight give 4, and the 0 that stands for an
  // unknown count gives 2. The loop starts at 1 because the calling thread serves as one of them.
  unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  // Without an outcome the context ran out of work before the command completed, which counts as
  // failure.
  int code = outcome ? finish(*outcome) : 1;
  // _exit() runs no destructors or exit handlers and flushes no streams, so buffered output has to
  // be written out here or it is lost.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

// A cursor over the words after the command name. peek() does not check the range, so done() must
// be false before it is called.
struct Words {
  std::vector<std::string> items;
  std::size_t at = 0;
  bool done() const { return at >= items.size(); }
  const std::string& peek() const { return items[at]; }
};

// "--name value" or "--name=value" for option `name`; none when the word is another one.
std::optional<std::string> option_value(Words& w, std::string_view name, bool& bad) {
  // An empty return has two meanings: with `bad` set the option was there without its value and
  // the error is already printed; otherwise the word is untouched and the caller may try other
  // names. Callers therefore test `bad` before they report an unexpected word.
  const std::string& word = w.peek();
  if (word == name) {
    if (w.at + 1 >= w.items.size()) {
      std::cerr << "error: a value is required for '" << name << "'\n";
      bad = true;
      return std::nullopt;
    }
    // The next word is taken as the value whatever it looks like: "--port --mdns" yields "--mdns".
    w.at += 2;
    return w.items[w.at - 1];
  }
  // The '=' must follow the name directly, so "--bridge-mode=x" does not match "--bridge".
  // "--port=" matches and yields an empty value.
  if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == '=') {
    ++w.at;
    return word.substr(name.size() + 1);
  }
  return std::nullopt;
}

template <class T>
bool number(const std::string& text, std::string_view name, T& out) {
  auto v = zelk::parse_unsigned(text);
  // Compared before the cast, which would otherwise wrap silently: for a 16-bit T, 65536 would
  // become 0. On failure `out` keeps its old value.
  if (!v || *v > std::numeric_limits<T>::max()) {
    std::cerr << "error: invalid value '" << text << "' for '" << name << "'\n";
    return false;
  }
  out = static_cast<T>(*v);
  return true;
}

// Tries the options one after another on the current word, and each branch that continues moves
// the cursor on. A repeated option overwrites the earlier value, except "--bootstrap", which
// collects them.
bool parse_serve(Words& w, zelk::cmds::Serve& s) {
  while (!w.done()) {
    bool bad = false;
    if (auto v = option_value(w, "--port", bad)) {
      if (!number(*v, "--port", s.port)) return false;
    } else if (auto v = option_value(w, "--api-port", bad)) {
      if (!number(*v, "--api-port", s.api_port)) return false;
    } else if (auto v = option_value(w, "--task-timeout", bad)) {
      if (!number(*v, "--task-timeout", s.task_timeout)) return false;
    } else if (auto v = option_value(w, "--bootstrap", bad)) {
      s.bootstrap.push_back(*v);
    } else if (auto v = option_value(w, "--bridge-mode", bad)) {
      s.bridge_mode = *v;
    } else if (auto v = option_value(w, "--bridge-output", bad)) {
      s.bridge_output = *v;
    } else if (auto v = option_value(w, "--bridge-short", bad)) {
      s.bridge_short = *v;
    } else if (auto v = option_value(w, "--bridge-desc", bad)) {
      s.bridge_desc = *v;
    } else if (auto v = option_value(w, "--bridge", bad)) {
      s.bridge = *v;
    } else if (bad) {
      return false;
    } else if (w.peek() == "--no-default-bootstrap") {
      s.no_default_bootstrap = true, ++w.at;
    } else if (w.peek() == "--mdns" || w.peek() == "--announce") {
      // Both flags are accepted and consumed but change no setting.
      ++w.at;
    } else if (w.peek() == "--no-announce") {
      s.no_announce = true, ++w.at;
    } else if (w.peek() == "--no-sandbox") {
      s.no_sandbox = true, ++w.at;
    } else {
      std::cerr << "error: unexpected argument '" << w.peek() << "'\n";
      return false;
    }
  }
  return true;
}

// --task-timeout, one flag, then every other word as a pass-through argument.
bool parse_start_like(Words& w, std::optional<std::uint64_t>& timeout, bool* persist,
                      std::vector<std::string>& rest) {
  while (!w.done()) {
    bool bad = false;
    if (auto v = option_value(w, "--task-timeout", bad)) {
      std::uint64_t t = 0;
      if (!number(*v, "--task-timeout", t)) return false;
      timeout = t;
    } else if (bad) {
      return false;
    } else if (persist && w.peek() == "--persist") {
      *persist = true, ++w.at;
    } else {
      // The first word that is not an option of this command ends the parsing, and the rest is
      // handed on even if it holds known names. "--persist --port 4000 --task-timeout 5" sets
      // persist and passes on four words, leaving `timeout` unset.
      rest.assign(w.items.begin() + static_cast<std::ptrdiff_t>(w.at), w.items.end());
      w.at = w.items.size();
    }
  }
  return true;
}

}  // namespace

// The outcome of a daemon command, or -1 when the command line names none of them.
int dispatch_daemon_commands(int argc, char** argv) {
  namespace cmds = zelk::cmds;
  // A daemon whose terminal or log pipe went away keeps running instead of dying of SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    // On a terminal the caller gets -1 and decides what to do; without one, the process becomes
    // the foreground server and run_async() does not return.
    if (cmds::serve::stdio_is_tty()) return -1;
    run_async(cmds::serve::run_foreground_fallback());
  }
  std::string command = argv[1];
  Words w;
  for (int i = 2; i < argc; ++i) w.items.emplace_back(argv[i]);
  if (command == "serve") {
    cmds::Serve s;
    if (!parse_serve(w, s)) return 2;
    run_async(cmds::serve::run(cmds::serve::from_command(s)));
  }
  if (command == "bootstrap") {
    if (!w.done()) {
      std::cerr << "error: unexpected argument '" << w.peek() << "'\n";
      return 2;
    }
    run_async(cmds::bootstrap::run());
  }
  if (command == "start") {
    cmds::Start s;
    if (!parse_start_like(w, s.task_timeout, &s.persist, s.serve_args)) return 2;
    return finish(cmds::daemon::start(s));
  }
  if (command == "restart") {
    cmds::Restart s;
    // Passing null for the flag means "--persist" is not an option of restart: it goes into the
    // pass-through words with all that follows it.
    if (!parse_start_like(w, s.task_timeout, nullptr, s.serve_args)) return 2;
    return finish(cmds::daemon::restart(s));
  }
  if (command == "stop") {
    cmds::Stop s;
    for (; !w.done(); ++w.at) {
      if (w.peek() != "--unpersist") {
        std::cerr << "error: unexpected argument '" << w.peek() << "'\n";
        return 2;
      }
      s.unpersist = true;
    }
    return finish(cmds::daemon::stop(s));
  }
  if (command == "status") {
    if (!w.done()) {
      std::cerr << "error: unexpected argument '" << w.peek() << "'\n";
      return 2;
    }
    return finish(cmds::daemon::status());
  }
  if (command == "trace") {
    cmds::Trace t;
    while (!w.done()) {
      bool bad = false;
      if (auto v = option_value(w, "--api", bad)) {
        t.api = *v;
      } else if (bad) {
        return 2;
      } else if (w.peek() == "--json") {
        t.json = true, ++w.at;
      } else if (!t.id && !w.peek().starts_with("-")) {
        t.id = w.peek(), ++w.at;
      } else {
        std::cerr << "error: unexpected argument '" << w.peek() << "'\n";
        return 2;
      }
    }
    return zelk::cli::cmds::trace::run(t);
  }
  if (command == "quota") {
    cmds::Quota q;
    bool have = false;
    while (!w.done()) {
      bool bad = false;
      if (auto v = option_value(w, "--api", bad)) {
        q.api = *v;
      } else if (bad) {
        return 2;
      } else if (!have && (w.peek() == "show" || w.peek() == "set" || w.peek() == "unset")) {
        std::string sub = w.peek();
        ++w.at;
        have = true;
        if (sub == "show") {
          q.command = cmds::QuotaShow{};
        } else if (sub == "unset") {
          if (w.done()) {
            std::cerr << "error: the peer to unset is required\n";
            return 2;
          }
          q.command = cmds::QuotaUnset{w.peek()};
          ++w.at;
        } else {
          cmds::QuotaSet set;
          // "set" consumes all the remaining words and does not know "--api", which must therefore
          // come before it: "quota --api URL set ..." is accepted, "quota set --api URL" is not.
          // After "show" or "unset" the outer loop still takes it.
          while (!w.done()) {
            if (auto v = option_value(w, "--default", bad)) {
              std::uint64_t n = 0;
              if (!number(*v, "--default", n)) return 2;
              set.default_ = n;
            } else if (auto v = option_value(w, "--daily-tokens", bad)) {
              std::uint64_t n = 0;
              if (!number(*v, "--daily-tokens", n)) return 2;
              set.daily_tokens = n;
            } else if (auto v = option_value(w, "--peer", bad)) {
              set.peer = *v;
            } else {
              // option_value() has already printed its message when `bad` is set, so a second one
              // is avoided.
              if (!bad) std::cerr << "error: unexpected argument '" << w.peek() << "'\n";
              return 2;
            }
          }
          q.command = set;
        }
      } else {
        std::cerr << "error: unexpected argument '" << w.peek() << "'\n";
        return 2;
      }
    }
    if (!have) {
      std::cerr << "error: quota needs a subcommand: show, set or unset\n";
      return 2;
    }
    return zelk::cli::cmds::quota::run(q);
  }
  return -1;
}
