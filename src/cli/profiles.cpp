/*
 * Maps profile names to executables and environment variables kept in one JSON file, and swaps a
 * command's program word for a profile's executable. There are two ways of reading: load turns
 * each failure into an empty map, while update reports it, so a change is not saved over content
 * that was not understood. Both writers take the file's lock first and end in save_to.
 */
#include "cli/profiles.h"

#include "cli/caps_store_file.h"
#include "codec/codec.h"
#include "codec/text_forms.h"
#include "core/files.h"
#include "identity/zelk_dir.h"

namespace zelk::cli::profiles {

namespace fs = std::filesystem;
using codec::field;

ZELK_DEFINE_STRUCT(Profile, "Profile", field("bin", &Profile::bin),
                   field("env", &Profile::env).or_default().skip_empty());

namespace {

// Bad UTF-8 and bad JSON both give nullopt and the reason is lost, so update parses for itself to
// report the message.
std::optional<Profiles> parse_profiles(std::string_view text) {
  if (!codec::is_valid_utf8(text)) return std::nullopt;
  auto parsed = codec::from_json<Profiles>(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Profiles load_from(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return {};
  return parse_profiles(*text).value_or(Profiles{});
}

// Takes no lock: the caller must already hold the one for `file`. The predicate accepts only text
// that parses as a whole profile map.
Result<void> save_to(const fs::path& file, const Profiles& profiles) {
  return store_file::replace(
      file, codec::to_json_pretty(profiles),
      [](std::string_view text) { return parse_profiles(text).has_value(); }, FileMode::private_);
}

// Unicode white space, as the command's words are split at.
bool is_space_at(std::string_view s, std::size_t i, std::size_t& len) {
  // Plain char may be signed; without the cast, bytes such as 0xc2 could compare as negative and
  // match nothing below.
  const auto c = static_cast<unsigned char>(s[i]);
  // Also the length for a non-space: words_of then copies a multi-byte character byte by byte, and
  // its continuation bytes (0x80 to 0xbf) match no test here.
  len = 1;
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
  auto starts = [&](std::string_view seq) {
    // substr stops at the end of the text, so a sequence cut short there compares unequal.
    if (s.substr(i, seq.size()) != seq) return false;
    len = seq.size();
    return true;
  };
  if (c == 0xc2) return starts("\xc2\x85") || starts("\xc2\xa0");
  if (c == 0xe1) return starts("\xe1\x9a\x80");
  if (c == 0xe2) {
    // U+2000 to U+200A, which differ only in their last byte.
    for (unsigned char b = 0x80; b <= 0x8a; ++b)
      if (starts(std::string{'\xe2', '\x80', static_cast<char>(b)})) return true;
    return starts("\xe2\x80\xa8") || starts("\xe2\x80\xa9") || starts("\xe2\x80\xaf") ||
           starts("\xe2\x81\x9f");
  }
  if (c == 0xe3) return starts("\xe3\x80\x80");
  return false;
}

std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    if (is_space_at(s, i, len)) {
      // The empty check makes a run of blanks, or blanks at either end, yield no empty words.
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(s.substr(i, len));
    }
    i += len;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

}  // namespace

fs::path path() {
  return identity::zelk_dir() / "profiles.json";
}

Profiles load() {
  return load_from(path());
}

Result<void> save(const Profiles& profiles) {
  const fs::path file = path();
  auto lock = store_file::FileLock::acquire(file);
  if (!lock) return std::move(lock).error().context("write " + file.string());
  return save_to(file, profiles);
}

Result<void> update(const std::function<bool(Profiles&)>& change) {
  const fs::path file = path();
  // Taken before the read, so that no other holder of the lock can save between this read and the
  // write.
  auto lock = store_file::FileLock::acquire(file);
  if (!lock) return std::move(lock).error().context("write " + file.string());
  Profiles profiles;
  auto text = read_file(file);
  // A missing file is no error: `change` then starts from an empty map.
  if (!text && text.error().code() != Errc::not_found)
    return std::move(text).error().context("read " + file.string());
  if (text) {
    // A file someone else wrote (or broke) is never replaced by a partial view of it.
    auto parsed = codec::is_valid_utf8(*text)
                      ? codec::from_json<Profiles>(*text)
                      : Result<Profiles>(Error("stream did not contain valid UTF-8"));
    if (!parsed)
      return Error("parse " + file.string() + ": " + parsed.error().message() +
                   " (fix or remove the file; it was left unchanged)");
    profiles = std::move(*parsed);
  }
  if (!change(profiles)) return ok();
  return save_to(file, profiles);
}

std::string lookup(std::string_view command, std::string_view name) {
  const Profiles profiles = load();
  auto it = profiles.find(std::string(name));
  if (it == profiles.end() || it->second.bin.empty()) return std::string(command);
  std::vector<std::string> words = words_of(command);
  if (words.empty()) return it->second.bin;
  // With bin "/opt/t", "t  -v run" becomes "/opt/t -v run".
  words[0] = it->second.bin;
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace zelk::cli::profiles
