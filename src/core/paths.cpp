/*
 * Builds the paths of the state directory from one root and reads its configuration file. Each
 * path function asks zelk_home again, so a changed environment counts from the next call. A
 * configuration that cannot be read or parsed becomes an empty object.
 */
#include "core/paths.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/files.h"

namespace zelk::core {

namespace fs = std::filesystem;

namespace {

// Arrays and objects may nest 127 deep; opening a 128th level is refused.
constexpr int kMaxNesting = 127;

}  // namespace

fs::path zelk_home() {
  const char* base = std::getenv("HOME");
  if (base == nullptr) base = std::getenv("USERPROFILE");
  if (base == nullptr) base = ".";
  return fs::path(base) / ".zelk";
}

Result<void> ensure_zelk_home() {
  return ensure_private_dir(zelk_home());
}

nlohmann::json read_config_json() {
  auto empty = nlohmann::json::object();
  auto text = read_file(zelk_home() / "config.json");
  if (!text) return empty;
  // The first character after JSON whitespace must open an object, so an array, a scalar, a blank
  // file or one with a leading byte order mark ends here unparsed.
  const auto start = text->find_first_not_of(" \t\n\r");
  if (start == std::string::npos || (*text)[start] != '{') return empty;
  // The parser reports the outermost object at depth 0, so depth 127 is the 128th level; the
  // exception thrown there lands in the catch below.
  auto too_deep = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxNesting)
      throw std::length_error("recursion limit exceeded");
    return true;
  };
  try {
    // The parser checks UTF-8, refuses trailing text and keeps the last of repeated keys.
    auto value = nlohmann::json::parse(*text, too_deep);
    return value.is_object() ? value : empty;
  } catch (const std::exception&) {
    return empty;
  }
}

fs::path agents_md_path(std::string_view name) {
  return zelk_home() / "agents" / fs::path(name) / "AGENTS.md";
}

fs::path transcripts_dir() {
  return zelk_home() / "transcripts";
}

fs::path local_tap_path() {
  return zelk_home() / "local-tap.json";
}

bool is_plain_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace zelk::core
