#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zelk::http {

// An absolute http, https, ws or wss URL taken apart for a request.
struct Url {
  std::string scheme;      // lower case: "http", "https", "ws" or "wss"
  std::string host;        // a name, an IPv4 address, or an IPv6 address without brackets
  std::uint16_t port = 0;  // the URL's port, else the scheme's default
  std::string target;      // path and query, "/" when the URL has no path; never a fragment

  // True for https and wss.
  bool secure() const { return scheme == "https" || scheme == "wss"; }
  // The Host header's value: the host (IPv6 in brackets) and the port unless it is the
  // scheme's default.
  std::string authority() const;
  // The URL written back out (without a fragment).
  std::string text() const;
};

// Parses an absolute URL. Fails ("invalid URL ...: ...") on another scheme, a missing host,
// a port that is not a number from 1 to 65535, user credentials, or control characters and
// spaces anywhere in it.
Result<Url> parse_url(std::string_view text);

}  // namespace zelk::http
