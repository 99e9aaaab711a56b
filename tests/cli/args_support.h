#pragma once
// Helpers of the command-line tests: what `zelk <words>` fills, how it is refused, and its help.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/args.h"

namespace zelk::cmds::args_test {

using Words = std::vector<std::string>;

// The top-level command T that `zelk <words>` fills; a refused line fails the test.
template <class T>
T command_of(const Words& words) {
  auto r = Args::parse(words);
  if (auto* f = std::get_if<cli::parser::Failure>(&r)) {
    ADD_FAILURE() << "refused: " << f->output;
    return T{};
  }
  auto& args = std::get<Args>(r);
  if (!args.command || !std::holds_alternative<T>(*args.command)) {
    ADD_FAILURE() << "another command was filled";
    return T{};
  }
  return std::get<T>(std::move(*args.command));
}
template <class T>
T parsed(const Words& words) {
  return command_of<T>(words);
}

// The nested subcommand S of the top-level command T that `zelk <words>` fills.
template <class T, class S>
S sub_of(const Words& words) {
  T top = command_of<T>(words);
  if (!std::holds_alternative<S>(top.command)) {
    ADD_FAILURE() << "another subcommand was filled";
    return S{};
  }
  return std::get<S>(std::move(top.command));
}

// How `zelk <words>` is refused, or nothing when it parses.
inline std::optional<cli::parser::ErrorKind> refusal(const Words& words) {
  auto r = Args::parse(words);
  if (auto* f = std::get_if<cli::parser::Failure>(&r)) return f->kind;
  return std::nullopt;
}

// What the parser prints for `zelk <words>` (help or a refusal); "" when the line parses.
inline std::string help_of(const Words& words) {
  auto r = Args::parse(words);
  auto* f = std::get_if<cli::parser::Failure>(&r);
  return f ? f->output : std::string();
}

}  // namespace zelk::cmds::args_test
