// Process entry: parses the command line and runs the chosen command.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/args.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = zelk::Args::parse(words);
  if (auto* f = std::get_if<zelk::cli::parser::Failure>(&parsed)) {
    std::fputs(f->output.c_str(), f->to_stdout() ? stdout : stderr);
    return f->exit_code();
  }
  std::fputs("this command is not available yet\n", stderr);
  return 1;
}
