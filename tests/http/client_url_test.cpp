/*
 * Runs parse_url over tables of accepted and refused URLs, comparing each part of the result or
 * the exact error text.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace zelk::http {
namespace {

TEST(ClientUrl, TakesAbsoluteUrlsApart) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    std::uint16_t port;
    const char* target;
    const char* authority;
  };
  const Case cases[] = {
      {"http://127.0.0.1:7878/health", "http", "127.0.0.1", 7878, "/health", "127.0.0.1:7878"},
      {"HTTPS://Registry.Example.org", "https", "registry.example.org", 443, "/",
       "registry.example.org"},
      {"http://h?q=1#frag", "http", "h", 80, "/?q=1", "h"},
      {"https://h:443/a/b?c", "https", "h", 443, "/a/b?c", "h"},
      {"ws://[::1]:9000/sdk", "ws", "::1", 9000, "/sdk", "[::1]:9000"},
      {"wss://[::1]/x", "wss", "::1", 443, "/x", "[::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_url(c.text);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->authority(), c.authority);
  }
}

TEST(ClientUrl, RefusesWhatItCannotRequest) {
  // The ports 0 and 65536 lie just outside the valid range of 1 to 65535. An empty port has its
  // own message and does not fall back to the default.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:7878/health", "no scheme"},
      {"file:///etc/passwd", "unsupported scheme \"file\""},
      {"http:///path", "no host"},
      {"http://h:0/", "bad port \"0\""},
      {"http://h:65536/", "bad port \"65536\""},
      {"http://h:12ab/", "bad port \"12ab\""},
      {"http://h:/", "empty port"},
      {"http://user:pw@h/", "user credentials in a URL are not supported"},
      {"http://h/a b", "spaces or control characters"},
      {"http://h/\r\nX-Injected: 1", "spaces or control characters"},
      {"http://[::1/", "unclosed IPv6 address"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    auto url = parse_url(text);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(), "invalid URL \"" + std::string(text) + "\": " + why);
  }
}

}  // namespace
}  // namespace zelk::http
