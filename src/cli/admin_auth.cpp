/*
 * Decides whether a local API request may go on, through three tests that each answer 403 with a
 * JSON hint on failure. check_origin and check_host yield an answer or none, while
 * require_admin_token wraps the next step and runs it once the token matches. Header text goes
 * through visible_ascii before it is compared or echoed. The token and the bind names sit in
 * shared constant copies that later requests reuse. with_admin_token is the client half, putting
 * the stored token on an outgoing request.
 */
#include "cli/admin_auth.h"

#include <map>

#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "codec/text_forms.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/paths.h"
#include "sdk/lib.h"

namespace zelk::admin_auth {

namespace {

constexpr std::string_view kOriginHint =
    "zelk daemon HTTP API 只接受 loopback Origin 或无 Origin 的请求 (CLI/SDK)";
constexpr std::string_view kHostHint =
    "zelk daemon HTTP API 只接受发往 loopback 地址 (127.0.0.1, localhost, [::1]) 的请求";

// Tab or visible ASCII only: anything else counts as no header.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != 9 && (c < 32 || c > 126)) return false;
  return true;
}

// A 403 whose body is a JSON object of texts, keys in byte order.
http::Response forbidden(const std::map<std::string, std::string>& fields) {
  // Starting from an object makes an empty map come out as {} and not as null. The replace handler
  // below substitutes invalid UTF-8, on which dump would otherwise throw.
  nlohmann::json body = nlohmann::json::object();
  for (const auto& [k, v] : fields) body[k] = v;
  return http::Response::json(403,
                              body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

http::Response admin_token_rejected() {
  return forbidden({{"error", "admin token required"},
                    {"hint", "set `" + std::string(kAdminTokenHeader) +
                                 "` to the value at ~/.zelk/.admin-token (chmod 0600). zelk CLI "
                                 "会自动读取；其它客户端需要自己设 header."}});
}

// The match is exact and case-sensitive. The caller must have cut off brackets and port, hence the
// bare ::1.
bool loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// The parameters are taken by value so that they live in the coroutine frame while the inner
// handler runs.
boost::asio::awaitable<http::Response> admin_guard(std::shared_ptr<const std::string> expected,
                                                   http::Request req, http::Next next) {
  const auto presented = req.headers.get(kAdminTokenHeader);
  bool pass = false;
  // Without the test for an empty expected token, an empty header would equal it and pass.
  if (presented && visible_ascii(*presented) && !expected->empty())
    pass = crypto::constant_time_equal(as_bytes(*presented), as_bytes(*expected));
  if (!pass) co_return admin_token_rejected();
  auto inner = next(std::move(req));
  co_return co_await std::move(inner);
}

// The host of a Host value ("[::1]:7878" -> "::1"), or none when the value is malformed.
std::optional<std::string_view> host_of(std::string_view value) {
  std::string_view host, rest;
  if (value.starts_with("[")) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(1, close - 1);
    rest = value.substr(close + 1);
  } else {
    // The first colon splits, so localhost:7878 gives localhost and :7878. A bare ::1 gives an
    // empty host and the rest ::1, whose second colon is no digit, so it is refused.
    const auto colon = value.find(':');
    host = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    // An empty port, as in "localhost:", passes this loop.
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
  }
  return host;
}

std::optional<http::Response> host_guard(const std::vector<std::string>& names,
                                         const http::Request& req) {
  // Browsers always send Host; a client that sends none is no web page.
  if (const auto value = req.headers.get("Host")) {
    const bool visible = visible_ascii(*value);
    const auto host = visible ? host_of(*value) : std::nullopt;
    bool allowed = host && loopback_host(*host);
    // Bind names match in any ASCII case, unlike the loopback names above. A malformed value
    // leaves host unset and fails both tests.
    for (const auto& name : names) allowed = allowed || (host && http::iequals(*host, name));
    if (!allowed)
      return forbidden({{"error", "host rejected"},
                        {"hint", std::string(kHostHint)},
                        {"host", visible ? std::string(*value) : "invalid Host header"}});
  }
  return std::nullopt;
}

}  // namespace

http::Middleware require_admin_token(std::string admin_token) {
  auto expected = std::make_shared<const std::string>(std::move(admin_token));
  return [expected](http::Request req, http::Next next) {
    return admin_guard(expected, std::move(req), std::move(next));
  };
}

// Strips the scheme, then the port or the brackets: localhost:3000 leaves localhost, while
// localhost.example stays whole and fails. The literal origin "null" has no accepted scheme and
// fails too.
bool is_loopback_origin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("http://"))
    rest = origin.substr(7);
  else if (origin.starts_with("https://"))
    rest = origin.substr(8);
  else
    return false;
  std::string_view host;
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  return loopback_host(host);
}

http::Response origin_rejected(std::string_view origin) {
  return forbidden({{"error", "cross-origin request rejected"},
                    {"hint", std::string(kOriginHint)},
                    {"origin", std::string(origin)}});
}

std::optional<http::Response> check_origin(const http::Request& req) {
  if (const auto origin = req.headers.get("Origin")) {
    // A fixed text goes into the answer here, so unprintable bytes are not echoed.
    if (!visible_ascii(*origin)) return origin_rejected("invalid Origin header");
    if (!is_loopback_origin(*origin)) return origin_rejected(*origin);
  }
  return std::nullopt;
}

http::Guard check_host(std::vector<std::string> bind_names) {
  auto names = std::make_shared<const std::vector<std::string>>(std::move(bind_names));
  return [names](const http::Request& req) { return host_guard(*names, req); };
}

std::optional<std::string> read_admin_token() {
  return sdk::read_admin_token();
}

http::Request with_admin_token(http::Request req) {
  if (auto token = read_admin_token()) req.headers.set(kAdminTokenHeader, *token);
  return req;
}

}  // namespace zelk::admin_auth
