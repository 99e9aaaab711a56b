// Process entry: sets up the process, parses the command line and runs the chosen command.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/auto_update/auto_update.h"
#include "cli/cmds/cmd_router.h"
#include "cli/cmds/entry.h"
#include "cli/dispatch.h"
#include "core/log.h"

namespace {

// A write to a closed pipe fails with EPIPE instead of ending the process, and a closed
// standard descriptor is reopened on /dev/null so that no file opened later takes its place.
void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int nul = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (nul >= 0 && nul != fd) {
      ::dup2(nul, fd);
      ::close(nul);
    }
  }
}

void print(const std::string& text, std::FILE* to) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// An unknown command word or option: the parser's report, then the commands whose meaning
// is closest to what was typed. Only the command words and the unknown word are sent to the
// embedding service, never option values (they may be secrets). Always ends with status 2.
[[noreturn]] void semantic_fallback(const zelk::cli::parser::Failure& failure) {
  std::string query;
  for (const auto* list : {&failure.command_words, &failure.unrecognised})
    for (const std::string& w : *list) query += (query.empty() ? "" : " ") + w;
  print(failure.output, stderr);
  print("\nSemantic match (via `zelk cmd`):\n", stderr);
  namespace router = zelk::cli::cmds::cmd_router;
  auto matches = router::semantic_match(query, 3, std::nullopt, router::kModeLine);
  if (!matches || matches->empty()) {
    print("  (no semantic match either; run `zelk help` for the full list)\n", stderr);
  } else {
    for (const router::CommandMatch& m : *matches) {
      std::string name = m.canonical;
      name.erase(0, name.find_first_not_of('/'));
      char score[32];
      std::snprintf(score, sizeof score, "%.2f", static_cast<double>(m.score));
      std::string pad = name.size() < 14 ? std::string(14 - name.size(), ' ') : std::string();
      print(
          "  zelk " + name + pad + " " + std::string(m.description) + "   [score " + score + "]\n",
          stderr);
    }
  }
  std::exit(2);
}

bool stdio_is_tty() {
  return ::isatty(0) && ::isatty(1);
}

int no_command(bool daemon) {
  if (!daemon && stdio_is_tty()) {
    return zelk::cli::finish(zelk::cli::cmds::entry::no_args_entry());
  }
  zelk::cli::serve_in_foreground();
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  zelk::cli::auto_update::remember_invocation(argc, argv);
  zelk::cli::install_log_filter_from_env();

  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = zelk::Args::parse(words);
  if (auto* f = std::get_if<zelk::cli::parser::Failure>(&parsed)) {
    using K = zelk::cli::parser::ErrorKind;
    if (f->kind == K::unknown_argument || f->kind == K::invalid_subcommand) semantic_fallback(*f);
    print(f->output, f->to_stdout() ? stdout : stderr);
    return f->exit_code();
  }
  zelk::Args& args = std::get<zelk::Args>(parsed);
  zelk::log::emit({zelk::log::Level::debug, "zelk::main", "command line parsed"});
  int status =
      args.command ? zelk::cli::dispatch(std::move(*args.command)) : no_command(args.daemon);
  std::fflush(stdout);
  return status;
}
