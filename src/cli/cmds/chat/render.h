#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

}  // namespace zelk::cli::cmds::chat::render
