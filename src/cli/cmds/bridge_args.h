#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cli/parser/command.h"

// Arguments of `bridge`, the older one-line bridge to a model command-line tool, and of its
// `perm-hook` form, whose options are parsed a second time from the words `bridge` kept.
namespace zelk::cmds {

struct Bridge {
  // Every word after `bridge`, options and `--help` included, unparsed and in order.
  std::vector<std::string> rest;
};

cli::parser::Command<Bridge> bridge_command();

// The options of `bridge perm-hook`. Each is absent when not given, whatever the environment
// holds; the hook applies its environment fallbacks afterwards.
struct PermHookArgs {
  std::optional<std::string> cap_id;
  std::optional<std::string> daemon;
  std::optional<std::string> token;

  // The declaration of `zelk bridge perm-hook`, a command of its own outside the tree.
  static cli::parser::Command<PermHookArgs> command();

  // Parses `argv` (the program name first, then the words) against that declaration: the
  // filled options, or the parser's failure unchanged (a help request included, whose text
  // is the help).
  static std::variant<PermHookArgs, cli::parser::Failure> from_arg_matches(
      std::span<const std::string> argv);
};

// The options of `bridge enable-claude-hook`, parsed a second time from the words `bridge`
// kept.
struct EnableClaudeHookArgs {
  std::optional<std::string> cap_id;  // accepted, not used
  std::vector<std::string> allow;     // allowedTools, in the order given
  std::vector<std::string> disallow;  // disallowedTools, in the order given
  std::optional<std::string> path;    // the settings file; default ~/.claude/settings.json

  // The declaration of `zelk bridge enable-claude-hook`, a command of its own outside the tree.
  static cli::parser::Command<EnableClaudeHookArgs> command();

  // Parses `argv` (the program name first, then the words): the filled options, or the
  // parser's failure unchanged (a help request included).
  static std::variant<EnableClaudeHookArgs, cli::parser::Failure> from_arg_matches(
      std::span<const std::string> argv);
};

}  // namespace zelk::cmds
