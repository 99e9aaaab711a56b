#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

// The slash commands of the line REPL and the full-screen chat: one static table that the
// help screen, name completion, the input hints and the command router read.
namespace zelk::cli::cmds::slash_commands {

enum class SlashMode : std::uint8_t { Repl = 0, Chat = 1, Both = 2 };

struct SlashCommand {
  std::span<const std::string_view> names;  // the command first, then its aliases
  std::string_view usage;                   // empty or beginning with one space
  std::string_view description;
  std::string_view category;  // one of HELP_CATEGORIES
  SlashMode mode;
};

extern const std::array<std::string_view, 9> HELP_CATEGORIES;
extern const std::array<SlashCommand, 52> SLASH_COMMANDS;

// Whether an entry of mode `entry` is offered to a caller asking with `requested`.
bool passes_mode(SlashMode entry, SlashMode requested);

struct Candidate {
  std::string_view name;
  std::string_view usage;
  std::string_view description;
};

// The entries offered for `mode` that have a name beginning with `prefix` (byte-wise), one
// per entry with its first such name, sorted by name (stable); never `/refresh`.
std::vector<Candidate> command_candidates(std::string_view prefix, SlashMode mode);

// The entries of one category offered for a mode, in table order (never `/refresh`); stays
// exhausted once exhausted.
class NextCommandInCategory {
 public:
  NextCommandInCategory(std::string_view category, SlashMode mode);
  std::optional<std::tuple<std::string, std::string_view, std::string_view>> next();

 private:
  std::string_view category_;
  size_t pos_ = 0;
  size_t end_;
  SlashMode mode_;
};

inline NextCommandInCategory next_command_in_category(std::string_view category, SlashMode mode) {
  return NextCommandInCategory(category, mode);
}

}  // namespace zelk::cli::cmds::slash_commands
