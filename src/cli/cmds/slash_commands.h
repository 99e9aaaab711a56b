#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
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

// The help categories in help order, and the table. Both are read like constant arrays; their
// views are made on first use (a table of views made by the compiler would be fixed up by the
// loader in every process, whether it uses the table or not).
struct CategoryTable {
  const std::string_view* begin() const;
  const std::string_view* end() const { return begin() + size(); }
  static constexpr std::size_t size() { return 9; }
  const std::string_view& operator[](std::size_t i) const { return begin()[i]; }
};
struct SlashTable {
  const SlashCommand* begin() const;
  const SlashCommand* end() const { return begin() + size(); }
  static constexpr std::size_t size() { return 52; }
  const SlashCommand& operator[](std::size_t i) const { return begin()[i]; }
};
inline constexpr CategoryTable HELP_CATEGORIES{};
inline constexpr SlashTable SLASH_COMMANDS{};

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

// --- argument words ---------------------------------------------------------------------

// The eleven model presets offered after `/publish agent`.
extern const std::array<std::string_view, 11> PUBLISH_PRESETS;

// The argument words a line's slash command accepts at the cursor: where the typed part of
// the word at the cursor starts (a byte offset) and the candidates that begin with it, at
// least one.
struct ArgumentCandidates {
  std::size_t start = 0;
  std::vector<std::string> words;
};

// The candidates for the word at `cursor` of a line beginning with "/", none when the
// cursor is still in the command name, the command takes no words there or none match. The
// words before the cursor are split at white space; with a blank (U+0020) just before the
// cursor the typed part is empty and every word after the command is complete.
std::optional<ArgumentCandidates> argument_candidates(std::string_view line, std::size_t cursor);

// The words offered after `/publish` or `/expose` with these complete arguments.
std::vector<std::string_view> publish_kind_candidates(const std::vector<std::string_view>& done);

// The description shown beside an argument word of `command` with `complete` complete
// arguments before it; empty when it has none.
std::string_view argument_description(std::string_view command, std::size_t complete,
                                      std::string_view word);

// --- the chat's completion helpers -------------------------------------------------------

// The cap ids of `use_words` that complete the argument of `/use` at the cursor: where the
// partial word starts and the matches in list order (possibly none); nothing for any other
// line.
std::optional<std::pair<std::size_t, std::vector<std::string>>> completion_words(
    std::string_view line, std::size_t cursor, const std::vector<std::string>& use_words);

// The popup under the chat's input line (lines at most `width` columns): the cap grid after
// `/use`, the argument grid, or the command's usage and the matching command names.
std::vector<std::string> completion_popup(std::string_view line, std::size_t cursor,
                                          std::size_t width,
                                          const std::vector<std::string>& use_words);

// The dim suggestion drawn after the cursor: the rest of a cap id, a command's usage, or the
// rest of a command name.
std::optional<std::string> complete_slash_command(std::string_view line, std::size_t cursor,
                                                  const std::vector<std::string>& use_words);

}  // namespace zelk::cli::cmds::slash_commands
