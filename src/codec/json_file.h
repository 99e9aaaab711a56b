#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "codec/codec.h"
#include "core/files.h"
#include "core/result.h"

// The program's own JSON files under the state directory: read whole and decoded as one
// typed value, written as two-space indented JSON that replaces the old file atomically.
namespace zelk::codec {

namespace detail {
// The file's text; failures read "read <path>: <cause>" and keep the cause's Errc (a
// missing file is Errc::not_found).
inline Result<std::string> read_json_text(const std::filesystem::path& path) {
  return read_file(path).context("read " + path.string());
}
// "parse <path>: <cause>", Errc::invalid_data.
inline Error parse_error(const std::filesystem::path& path, const Error& cause) {
  return Error("parse " + path.string() + ": " + cause.message(), Errc::invalid_data);
}
// Creates the parent directory when missing, then replaces the file through a sibling
// "<name>.tmp" and a rename; failures read "write <path>: <cause>".
inline Result<void> write_json_text(const std::filesystem::path& path, std::string_view text,
                                    FileMode mode) {
  const std::string what = "write " + path.string();
  if (path.has_parent_path() && !std::filesystem::exists(path.parent_path())) {
    auto made = ensure_private_parent(path);
    if (!made) return std::move(made).context(what);
  }
  return write_file_atomic(path, text, mode).context(what);
}
}  // namespace detail

// Reads the JSON file at `path` as a T. A file that is cut short, is not JSON or does not
// hold a T fails with "parse <path>: <reader's message>"; the file is left as it is.
template <class T>
Result<T> read_json_file(const std::filesystem::path& path) {
  auto text = detail::read_json_text(path);
  if (!text) return text.error();
  auto value = from_json<T>(*text);
  if (!value) return detail::parse_error(path, value.error());
  return value;
}

// Writes `value` over the file at `path` as two-space indented JSON (no line break after the
// last brace). A reader or a crash sees the old file or the new one, never a mixture; when
// the write fails the old file is untouched.
template <class T>
Result<void> write_json_file(const std::filesystem::path& path, const T& value,
                             FileMode mode = FileMode::normal) {
  const std::string text = to_json_pretty(value);
  return detail::write_json_text(path, text, mode);
}

}  // namespace zelk::codec
