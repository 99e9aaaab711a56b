// The manifest scan across taps, the lookup by id and the near-match suggestions.
#include <algorithm>
#include <cstdio>
#include <system_error>

#include "agent/text_util.h"
#include "cli/cmds/install.h"
#include "cli/cmds/tap.h"
#include "codec/toml.h"
#include "core/files.h"

namespace zelk::cli::cmds::install {

namespace fs = std::filesystem;
using protocol::ManifestKind;

namespace {

// Matches the word exactly, so "Tool" is not found while "tool" and "tools" both give the same
// kind. An unknown word gives nullopt, which scan_manifests_by_kind_name turns into an empty list.
std::optional<ManifestKind> kind_from_word(std::string_view word) {
  static const std::pair<std::string_view, ManifestKind> words[] = {
      {"llm", ManifestKind::llm},           {"llms", ManifestKind::llm},
      {"workflow", ManifestKind::workflow}, {"workflows", ManifestKind::workflow},
      {"agent", ManifestKind::agent},       {"agents", ManifestKind::agent},
      {"bridge", ManifestKind::bridge},     {"bridges", ManifestKind::bridge},
      {"tool", ManifestKind::tool},         {"tools", ManifestKind::tool}};
  for (const auto& [w, k] : words)
    if (w == word) return k;
  return std::nullopt;
}

// Reads one manifest file; the error names the step and the path.
Result<manifest::CapManifest> read_manifest_file(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::move(text).error().context("read " + path.string());
  auto parsed = codec::from_toml<manifest::CapManifest>(*text);
  if (!parsed) return std::move(parsed).error().context("parse TOML " + path.string());
  return parsed;
}

// The number of leading characters (code points) two texts share.
std::size_t utf8_len(unsigned char lead) {
  // Reads the length from the lead byte alone, so 0xE4 gives 3. A stray continuation byte (0x80 to
  // 0xBF) counts as 1, which keeps the loop in common_prefix_chars moving forward.
  return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// Compares whole characters, so two characters that share just their first bytes do not count as
// equal. For "agent" and "agile" it counts a and g, stops at e against i, and returns 2. A
// character cut off at the end of a text is compared as far as it goes, since substr clamps the
// length.
std::size_t common_prefix_chars(std::string_view a, std::string_view b) {
  std::size_t n = 0, i = 0;
  while (i < a.size() && i < b.size()) {
    const std::size_t len = utf8_len(static_cast<unsigned char>(a[i]));
    if (a.substr(i, len) != b.substr(i, len)) break;
    i += len;
    ++n;
  }
  return n;
}

std::vector<std::string> split_unicode_ws(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  // Splits at ASCII white space and at the common Unicode spaces (U+00A0, U+3000, U+2000..).
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    bool space = false;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      space = true;
    } else if (c >= 0x80) {
      len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : 2;
      std::string_view ch = text.substr(i, len);
      // The three-byte test at the end covers U+2000 to U+200A, which encode as E2 80 80 to E2 80
      // 8A; U+2003, for instance, is E2 80 83.
      space =
          ch == "\u00A0" || ch == "\u3000" || ch == "\u2028" || ch == "\u2029" || ch == "\u1680" ||
          ch == "\u202F" || ch == "\u205F" || ch == "\u0085" ||
          (ch.size() == 3 && ch[0] == '\xE2' && ch[1] == '\x80' &&
           static_cast<unsigned char>(ch[2]) >= 0x80 && static_cast<unsigned char>(ch[2]) <= 0x8A);
    }
    if (space) {
      // A run of spaces finds current empty after the first one, so no empty words come out.
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(i, len));
    }
    i += len;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace

// The order here is the order in which suggest_manifests scans, and so it decides which of two
// equally scored kinds comes first.
const std::vector<ManifestKind>& all_kinds() {
  static const std::vector<ManifestKind> kinds{ManifestKind::llm, ManifestKind::workflow,
                                               ManifestKind::agent, ManifestKind::bridge,
                                               ManifestKind::tool};
  return kinds;
}

// Reads the .toml files in the kind's folder under each tap directory. A broken file costs a
// warning on stderr and is skipped, and an unreadable taps directory gives an empty list, so
// callers get no error. The directory iterators promise no order, so the result is not sorted.
std::vector<ScannedManifest> scan_manifests(ManifestKind kind,
                                            const std::optional<std::string>& tap) {
  std::vector<ScannedManifest> found;
  std::error_code ec;
  fs::directory_iterator taps(tap::taps_dir(), ec);
  if (ec) return found;
  const std::string folder(tap::kind_folder(kind));
  for (; taps != fs::directory_iterator(); taps.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // is_directory follows links, so a link to a directory passes it; the second test is what
    // keeps linked taps out.
    if (!taps->is_directory(type_ec) || taps->is_symlink(type_ec)) continue;
    const std::string name = taps->path().filename().string();
    if (tap && name != *tap) continue;
    std::error_code list_ec;
    fs::directory_iterator files(taps->path() / folder, list_ec);
    // A tap without a folder for this kind fails to open here and is passed over without a
    // warning.
    if (list_ec) continue;
    for (; files != fs::directory_iterator(); files.increment(list_ec)) {
      if (list_ec) break;
      const fs::path path = files->path();
      if (path.extension() != ".toml") continue;
      auto parsed = read_manifest_file(path);
      if (!parsed) {
        std::fprintf(stderr, "⚠ failed to parse %s: %s\n", path.c_str(),
                     parsed.error().message().c_str());
        continue;
      }
      // This check guarantees that the returned manifests carry the requested kind, whatever
      // folder they were found in.
      if (parsed->meta.kind != kind) {
        std::fprintf(stderr, "⚠ manifest %s has kind=`%s` but lives under `%s/` — skipping\n",
                     path.c_str(), std::string(tap::kind_name(parsed->meta.kind)).c_str(),
                     folder.c_str());
        continue;
      }
      const std::string stem = path.stem().string();
      // A different file name is just reported. The manifest is kept, and the lookups below
      // compare meta.id, not the stem.
      if (stem != parsed->meta.id)
        std::fprintf(stderr, "⚠ manifest %s declares id=`%s` but filename stem is `%s`\n",
                     path.c_str(), parsed->meta.id.c_str(), stem.c_str());
      found.push_back(ScannedManifest{name, path, std::move(*parsed)});
    }
  }
  return found;
}

std::vector<ScannedManifest> scan_manifests_by_kind_name(std::string_view word,
                                                         const std::optional<std::string>& tap) {
  auto kind = kind_from_word(word);
  if (!kind) return {};
  return scan_manifests(*kind, tap);
}

// Can return several entries when more than one tap declares the same id, so the caller has to
// handle an ambiguous id.
std::vector<ScannedManifest> manifests_with_id(std::string_view id, std::string_view word,
                                               const std::optional<std::string>& tap) {
  std::vector<ScannedManifest> out;
  for (auto& m : scan_manifests_by_kind_name(word, tap))
    if (m.manifest.meta.id == id) out.push_back(std::move(m));
  return out;
}

// The first match wins: kinds are tried in the given order, and within a kind the taps in
// directory order. Each kind is scanned in full before its ids are compared, so warnings about
// unrelated files can appear too.
std::optional<ScannedManifest> find_manifest_by_id(std::string_view id,
                                                   const std::vector<ManifestKind>& kinds,
                                                   const std::optional<std::string>& tap) {
  for (ManifestKind kind : kinds)
    for (auto& m : scan_manifests(kind, tap))
      if (m.manifest.meta.id == id) return std::move(m);
  return std::nullopt;
}

std::vector<InstallSuggestion> suggest_manifests(std::string_view typed) {
  const std::string query = zelk::agent::unicode_lower(typed);
  const std::vector<std::string> words = split_unicode_ws(query);
  std::vector<InstallSuggestion> kept;
  for (ManifestKind kind : all_kinds()) {
    for (auto& m : scan_manifests(kind, std::nullopt)) {
      const auto& meta = m.manifest.meta;
      const std::string haystack = zelk::agent::unicode_lower(
          meta.id + " " + meta.short_label.value_or("") + " " + meta.description.value_or(""));
      const std::string id_key = zelk::agent::unicode_lower(meta.id);
      float score = 0;
      for (const std::string& w : words) {
        if (haystack.find(w) != std::string::npos) score += 1.0f;
        if (id_key.find(w) != std::string::npos) score += 1.0f;
      }
      // Rescues near misses that contain no typed word as a whole: "gitt" is not found in
      // "git-log", but three shared leading characters still give 0.5.
      if (common_prefix_chars(id_key, query) >= 3) score += 0.5f;
      if (score > 0) kept.push_back(InstallSuggestion{score, std::move(m)});
    }
  }
  // A stable sort keeps scan order between equal scores; the cut to three comes after it so that
  // the best ones survive.
  std::stable_sort(
      kept.begin(), kept.end(),
      [](const InstallSuggestion& a, const InstallSuggestion& b) { return a.score > b.score; });
  if (kept.size() > 3) kept.resize(3);
  return kept;
}

// Parses the manifests again on each call, so skipped files are not counted and their warnings are
// printed once more.
std::size_t count_indexed_manifests() {
  std::size_t n = 0;
  for (ManifestKind kind : all_kinds()) n += scan_manifests(kind, std::nullopt).size();
  return n;
}

}  // namespace zelk::cli::cmds::install
