#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/cmds/chat/mascot.h"
#include "cli/cmds/chat/types.h"

// The chat's lists and labels: short peer ids, cap kinds, the printed lists of candidates
// and caps, the settings overview, the matching of a typed cap, and the text of a result.
namespace zelk::cli::cmds::chat::render {

std::string short_peer_id(std::string_view s);
// "agent" or "tool".
std::string cap_kind_label(const CapRow& row);
std::string kind_color(std::string_view kind);
std::string kind_title(std::string_view kind);
void print_targets(const std::vector<Candidate>& candidates);
void print_participants(const std::vector<Candidate>& candidates);
void print_caps(const std::vector<CapRow>& rows, const std::vector<Candidate>& candidates);
void print_settings_help();
std::optional<CapRow> match_cap(const std::vector<CapRow>& rows, std::string_view text);
std::optional<std::string> result_text(const nlohmann::json& value);

// "no-cap", the first candidate's alias or cap, and " +n" for the others.
std::string current_label(const std::vector<Candidate>& candidates);
// Cut to a display width with "..." (escape sequences count nothing, wide characters 2).
std::string fit_to_width(std::string_view text, std::size_t width);
// Display width: escape sequences 0, East Asian wide characters 2, others 1.
std::size_t display_width(std::string_view text);

// --- the header --------------------------------------------------------------------------

// What the header shows: a copy of the chat's state taken when it is drawn.
struct HeaderData {
  NetSnapshot net;
  std::vector<Candidate> current;
  std::vector<ChatTarget> targets;
  ChatMode mode = ChatMode::sticky;
  std::uint64_t k = 3;
  std::uint64_t timeout_secs = 120;
  std::string files_status;
  std::shared_ptr<const Mascot> mascot;
};

// The header's width: the terminal's columns (at least 80), else COLUMNS (at least 80),
// else 108.
std::size_t header_width();
// The framed header's lines, each exactly as wide as the terminal.
std::vector<std::string> draw_header(const HeaderData& data);
// Writes the header to the top rows in one piece; the number of rows it used.
std::size_t paint_header(const HeaderData& data);
// Padded with spaces to a display width, or cut with fit_to_width when as wide or wider.
std::string pad_to_width(std::string_view text, std::size_t width);
// "agent", "skill", "tool", "bridge", "workflow" or "other".
std::string display_kind(const CapRow& row);

}  // namespace zelk::cli::cmds::chat::render
