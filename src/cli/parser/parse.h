#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cli/parser/command.h"

// The one parse engine and the one help renderer over command declarations.
namespace zelk::cli::parser {

// Matches `words` (the command line after the program name) against the tree under `root`:
// the parse result, or the failure with its report (usage errors, help and version
// requests). Every value is checked against its kind here; the fillers only convert.
std::variant<Matches, Failure> parse(const CommandDecl& root, std::span<const std::string> words);

// Fills the structure of `root` (`object`) from a parse result. A failure is one of the
// filler errors (missing subcommand, unrecognised subcommand, missing required argument),
// formatted against the declaration.
std::optional<Failure> fill(const CommandDecl& root, Matches& matches, void* object);

// The help of the command at the end of `path` (root first): the short form (-h) or the long
// form (--help, `help` subcommand), which shows long abouts and after-help texts.
std::string render_help(std::span<const CommandDecl* const> path, bool long_help);

// The usage line of the command at the end of `path` ("Usage: zelk task get <ID>").
std::string render_usage(std::span<const CommandDecl* const> path);

}  // namespace zelk::cli::parser
