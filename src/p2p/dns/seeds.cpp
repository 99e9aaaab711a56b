/*
 * Collects bootstrap addresses from TXT data. resolve_dns_seeds asks one resolver for each name in
 * turn and hands every character-string to seed_addrs_of, which checks the encoding, splits the
 * lines and parses them. parse_seed_list prepares the names from a comma-separated setting. The
 * small UTF-8 helpers exist so that trimming covers Unicode white space and not just ASCII.
 */
#include "p2p/dns/seeds.h"

#include <boost/asio/this_coro.hpp>

#include "core/log.h"

namespace zelk::p2p::dns {

namespace {

constexpr std::string_view kSeedLogTarget = "zelk_transport::dns_seeds";

// Decodes one UTF-8 sequence at `at`; false for an invalid one.
bool next_code_point(std::string_view s, std::size_t& at, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[at]);
  // The lead byte's high bits give the length; 0 marks a continuation byte or a value no sequence
  // starts with.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || at + len > s.size()) return false;
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int i = 1; i < len; ++i) {
    auto c = static_cast<unsigned char>(s[at + i]);
    if ((c >> 6) != 0x2) return false;
    // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes (0x03 << 6) | 0x29 =
    // 0xE9.
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms (C0 80 would give 0, below the 0x80 minimum for two bytes), surrogates
  // and values past the Unicode range. `at` moves only after this check.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  at += len;
  return true;
}

bool valid_utf8(std::string_view s) {
  std::size_t at = 0;
  char32_t cp = 0;
  while (at < s.size())
    if (!next_code_point(s, at, cp)) return false;
  return true;
}

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `s` without leading and trailing white space (`s` is valid UTF-8).
std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0, end = 0, at = 0;
  bool seen = false;
  char32_t cp = 0;
  while (at < s.size()) {
    std::size_t start = at;
    next_code_point(s, at, cp);
    // White space moves neither mark, so inner spaces survive: "  a b " gives begin 2 and end 5,
    // thus "a b".
    if (is_space(cp)) continue;
    if (!seen) begin = start;
    seen = true;
    end = at;
  }
  return seen ? s.substr(begin, end - begin) : std::string_view();
}

}  // namespace

std::vector<Multiaddr> seed_addrs_of(std::string_view txt) {
  std::vector<Multiaddr> out;
  // Must come before trimming, which relies on every decode moving forward.
  if (!valid_utf8(txt)) return out;
  std::size_t start = 0;
  // At start == size there is one last empty line, then nl + 1 passes the end and stops the loop.
  while (start <= txt.size()) {
    std::size_t nl = txt.find('\n', start);
    if (nl == std::string_view::npos) nl = txt.size();
    std::string_view line = txt.substr(start, nl - start);
    if (nl < txt.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = nl + 1;
    while (line.starts_with("dnsaddr=")) line.remove_prefix(8);
    line = trim_unicode(line);
    if (line.empty()) continue;
    if (auto m = Multiaddr::parse(line)) out.push_back(std::move(*m));
  }
  return out;
}

std::vector<std::string> parse_seed_list(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = trim_unicode(value.substr(start, comma - start));
    // "a, b,,c" gives a, b and c.
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

boost::asio::awaitable<std::vector<Multiaddr>> resolve_dns_seeds(std::vector<std::string> names,
                                                                 ResolverConfig config) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Lives in this coroutine's frame, so its cache serves only the names of this call.
  Resolver resolver(ex, std::move(config));
  std::vector<Multiaddr> out;
  for (const auto& name : names) {
    // The name is asked for as given, without the "_dnsaddr." that resolve_into puts in front.
    auto entries = co_await resolver.txt(name);
    if (!entries) {
      std::string line = "[dns-seeds] resolve " + name + " failed: " + entries.error().message();
      log::warn(kSeedLogTarget, line);
      continue;
    }
    // Addresses are passed on as parsed: duplicates stay, and DNS parts in them are not resolved
    // here.
    for (const auto& entry : *entries)
      for (const auto& s : entry)
        for (auto& m : seed_addrs_of(s)) out.push_back(std::move(m));
  }
  co_return out;
}

}  // namespace zelk::p2p::dns
