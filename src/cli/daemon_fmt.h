#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

// Message texts of the daemon commands: each "{}" of the pattern is replaced by the next
// argument in its plain text form (texts as they are, numbers in decimal).
namespace zelk::daemon {

namespace detail {

inline void append_text(std::string& out, std::string_view v) {
  out += v;
}
inline void append_text(std::string& out, const char* v) {
  out += v;
}
inline void append_text(std::string& out, const std::string& v) {
  out += v;
}
template <std::integral T>
void append_text(std::string& out, T v) {
  if constexpr (std::is_same_v<T, bool>)
    out += v ? "true" : "false";
  else if constexpr (std::is_same_v<T, char>)
    out += v;
  else
    out += std::to_string(v);
}

inline std::size_t next_slot(std::string& out, std::string_view pattern, std::size_t from) {
  auto at = pattern.find("{}", from);
  if (at == std::string_view::npos) {
    out += pattern.substr(from);
    return pattern.size();
  }
  out += pattern.substr(from, at - from);
  return at + 2;
}

}  // namespace detail

template <class... Args>
std::string fmt(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(args));
  std::size_t pos = 0;
  ((pos = detail::next_slot(out, pattern, pos), detail::append_text(out, args)), ...);
  if (pos < pattern.size()) out += pattern.substr(pos);
  return out;
}

}  // namespace zelk::daemon

namespace zelk {
template <class... Args>
std::string daemon_fmt(std::string_view pattern, const Args&... args) {
  return daemon::fmt(pattern, args...);
}
}  // namespace zelk
