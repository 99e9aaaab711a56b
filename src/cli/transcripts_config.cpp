/*
 * Keeps the user's transcript mode on disk and translates it to and from words. Reading returns a
 * usable mode in every case, because a missing file, a parse failure and an absent mode each end
 * in automatic; writing reports its errors to the caller. Both use the same path, and mode_text
 * supplies the word that is written. Typed input takes its own route through parse_mode, which
 * also accepts aliases that are not written back.
 */
#include "cli/transcripts_config.h"

#include <string>
#include <system_error>

#include "codec/codec.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"

namespace zelk::cli::transcripts_config {

namespace fs = std::filesystem;

fs::path config_path() {
  return core::zelk_home() / "transcripts.json";
}

TranscriptMode TranscriptsConfig::load() {
  const fs::path path = config_path();
  auto text = read_file(path);
  if (!text) return TranscriptMode::automatic;
  auto config = codec::from_json<protocol::TranscriptsConfig>(*text);
  if (!config) {
    const std::string err = config.error().message();
    const std::string where = path.string();
    const log::Field fields[] = {{"err", err}, {"path", where}};
    log::emit({log::Level::warn, "zelk::transcripts_config",
               "[transcripts-config] parse failed, falling back to default", fields});
    return TranscriptMode::automatic;
  }
  // Text that parses but leaves the mode out also means automatic, without a warning.
  return config->mode.value_or(TranscriptMode::automatic);
}

Result<void> TranscriptsConfig::save(TranscriptMode mode) {
  const fs::path path = config_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return os_error(ec.value()).context("create " + path.parent_path().string());
  std::string text = "{\n  \"mode\": \"";
  text += mode_text(mode);
  text += "\"\n}";
  fs::path tmp = path;
  // The temporary file sits beside the target, so the rename stays within one directory.
  tmp.replace_extension("tmp");
  return write_file_atomic(path, text, FileMode::normal, tmp).context("write " + path.string());
}

std::optional<TranscriptMode> parse_mode(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  // For " Off\n", first is 1 and last is 3, so three characters are taken and then lowered to
  // "off".
  std::string word(text.substr(first, last - first + 1));
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (word == "auto") return TranscriptMode::automatic;
  if (word == "manual") return TranscriptMode::manual;
  if (word == "off" || word == "none" || word == "disabled") return TranscriptMode::off;
  return std::nullopt;
}

std::string_view mode_text(TranscriptMode mode) {
  switch (mode) {
    case TranscriptMode::automatic:
      return "auto";
    case TranscriptMode::manual:
      return "manual";
    case TranscriptMode::off:
      return "off";
  }
  // Reached only when the value is none of the three enumerators.
  return "auto";
}

}  // namespace zelk::cli::transcripts_config
