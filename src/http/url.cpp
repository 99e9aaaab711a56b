/*
 * Takes an absolute URL apart into scheme, host, port and request target, and writes it back out.
 * parse_url cuts from the outside in: scheme, then fragment, then target, and what remains is the
 * authority with its optional port. It lowers the scheme's case and fills in the port, which
 * authority() relies on when it decides whether to print the port.
 */
#include "http/url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace zelk::http {
namespace {

std::uint16_t default_port(std::string_view scheme) {
  return scheme == "https" || scheme == "wss" ? 443 : 80;
}

Error url_error(std::string_view text, std::string_view why) {
  return Error("invalid URL \"" + std::string(text) + "\": " + std::string(why),
               Errc::invalid_data);
}

}  // namespace

std::string Url::authority() const {
  // Only an IPv6 host can contain a colon after parsing, so the colon decides the brackets: "::1"
  // with port 8080 gives "[::1]:8080".
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != default_port(scheme)) out += ":" + std::to_string(port);
  return out;
}

std::string Url::text() const {
  return scheme + "://" + authority() + target;
}

Result<Url> parse_url(std::string_view text) {
  // Taking each byte as unsigned keeps bytes from 0x80 up out of the "<= 0x20" test, where a
  // signed char would be negative.
  if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
    return url_error(text, "spaces or control characters");
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return url_error(text, "no scheme");
  Url url;
  url.scheme = std::string(text.substr(0, sep));
  for (auto& c : url.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != "ws" && url.scheme != "wss")
    return url_error(text, "unsupported scheme \"" + url.scheme + "\"");
  std::string_view rest = text.substr(sep + 3);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto path_at = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_at);
  url.target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (url.target.front() == '?') url.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos)
    return url_error(text, "user credentials in a URL are not supported");
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return url_error(text, "unclosed IPv6 address");
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return url_error(text, "junk after the IPv6 address");
      port_text = after.substr(1);
      if (port_text.empty()) return url_error(text, "empty port");
    }
  } else {
    // The first colon splits host from port, so an unbracketed "::1" leaves an empty host and
    // fails below.
    const auto colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return url_error(text, "empty port");
    }
  }
  if (url.host.empty()) return url_error(text, "no host");
  url.port = default_port(url.scheme);
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars stops at the first non-digit, so "80a" is caught by the end check; 70000 parses
    // but fails the range check, and a number too large for unsigned sets ec.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535)
      return url_error(text, "bad port \"" + std::string(port_text) + "\"");
    url.port = static_cast<std::uint16_t>(value);
  }
  for (auto& c : url.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return url;
}

}  // namespace zelk::http
