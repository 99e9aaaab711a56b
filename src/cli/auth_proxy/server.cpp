#include "cli/auth_proxy/server.h"

#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

#include "codec/text_forms.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/uuid.h"
#include "http/client.h"
#include "http/json_body.h"

namespace zelk::cli::auth_proxy::server {

namespace {

using nlohmann::json;
constexpr std::string_view kLog = "zelk_auth_proxy";

// {"error":{"message":...,"type":kind},"type":"error"} (members sorted).
http::Response proxy_json_error(int status, std::string_view kind, std::string_view message) {
  json body = {{"error", {{"message", message}, {"type", kind}}}, {"type", "error"}};
  return http::Response::json(status, body.dump());
}

// Only visible ASCII, blanks and tabs: a value that a header may carry as text.
bool header_text(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

bool has_control(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

bool same_secret(std::string_view a, std::string_view b) {
  return crypto::constant_time_equal(as_bytes(a), as_bytes(b));
}

std::optional<std::string> presented_secret(const http::Request& req) {
  if (auto auth = req.header("authorization");
      auth && header_text(*auth) && auth->substr(0, 7) == "Bearer ")
    return std::string(auth->substr(7));
  if (auto key = req.header("x-api-key"); key && header_text(*key)) return std::string(*key);
  return std::nullopt;
}

// The request headers never forwarded upstream. "accept-encoding" is among them so that the
// upstream answers uncompressed and the reply's tokens can be counted.
constexpr std::array<std::string_view, 13> kHopHeaders = {"accept-encoding",
                                                          "te",
                                                          "host",
                                                          "upgrade",
                                                          "trailers",
                                                          "x-api-key",
                                                          "connection",
                                                          "keep-alive",
                                                          "authorization",
                                                          "content-length",
                                                          "transfer-encoding",
                                                          "proxy-authenticate",
                                                          "proxy-authorization"};

bool never_forwarded(std::string_view name) {
  for (auto h : kHopHeaders)
    if (http::iequals(name, h)) return true;
  return false;
}

// The upstream URL for a request path and query.
std::string upstream_url(const http::Url& base, std::string_view path, std::string_view query) {
  std::string_view base_path = base.target;
  base_path = base_path.substr(0, base_path.find('?'));
  while (!base_path.empty() && base_path.back() == '/') base_path.remove_suffix(1);
  std::string joined;
  if (base_path.empty())
    joined = std::string(path);
  else if (path == "/")
    joined = std::string(base_path);
  else if (!path.empty() && path.front() == '/')
    joined = std::string(base_path) + std::string(path);
  else
    joined = std::string(base_path) + "/" + std::string(path);
  if (joined.empty() || joined.front() != '/') joined.insert(0, "/");
  http::Url url = base;
  url.target = joined;
  if (!query.empty()) url.target += "?" + std::string(query);
  return url.text();
}

std::uint64_t read_count(const json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto v = it->get<std::int64_t>();
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The JSON payloads of the "data:" lines of an event stream.
std::vector<json> stream_payloads(std::string_view body) {
  std::vector<json> out;
  while (!body.empty()) {
    auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 5) != "data:") continue;
    std::string_view payload = line.substr(5);
    while (!payload.empty() && std::isspace(static_cast<unsigned char>(payload.front())))
      payload.remove_prefix(1);
    while (!payload.empty() && std::isspace(static_cast<unsigned char>(payload.back())))
      payload.remove_suffix(1);
    if (payload.empty() || payload == "[DONE]") continue;
    auto v = json::parse(payload, nullptr, false);
    if (!v.is_discarded()) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

TokenCounts count_tokens(WireFormat format, std::string_view content_type, std::string_view body) {
  TokenCounts c;
  if (!codec::is_valid_utf8(body)) return c;
  const bool stream = content_type.find("text/event-stream") != std::string_view::npos;
  std::vector<json> payloads;
  json whole;
  if (stream)
    payloads = stream_payloads(body);
  else
    whole = json::parse(body, nullptr, false);
  if (format == WireFormat::anthropic) {
    if (stream) {
      for (const auto& p : payloads) {
        const json* type = member(p, "type");
        if (!type || !type->is_string()) continue;
        if (*type == "message_start") {
          if (auto* msg = member(p, "message"))
            if (auto* usage = member(*msg, "usage")) {
              c.input += read_count(*usage, "input_tokens");
              c.output += read_count(*usage, "output_tokens");
            }
        } else if (*type == "message_delta") {
          if (auto* usage = member(p, "usage")) c.output += read_count(*usage, "output_tokens");
        }
      }
    } else if (auto* usage = member(whole, "usage")) {
      c.input = read_count(*usage, "input_tokens");
      c.output = read_count(*usage, "output_tokens");
    }
    return c;
  }
  if (stream) {
    for (const auto& p : payloads)
      if (auto* usage = member(p, "usage"); usage && !usage->is_null()) {
        c.input += read_count(*usage, "prompt_tokens");
        c.output += read_count(*usage, "completion_tokens");
      }
  } else if (auto* usage = member(whole, "usage")) {
    c.input = read_count(*usage, "prompt_tokens");
    c.output = read_count(*usage, "completion_tokens");
  }
  if (c.input != 0 || c.output != 0) return c;
  // The Responses dialect.
  if (stream) {
    for (const auto& p : payloads) {
      const json* response = member(p, "response");
      const json* usage = response ? member(*response, "usage") : nullptr;
      if (!usage || usage->is_null()) continue;
      c.input = std::max(c.input, read_count(*usage, "input_tokens"));
      c.output = std::max(c.output, read_count(*usage, "output_tokens"));
    }
  } else if (auto* usage = member(whole, "usage")) {
    c.input = read_count(*usage, "input_tokens");
    c.output = read_count(*usage, "output_tokens");
  }
  return c;
}

boost::asio::awaitable<http::Response> proxy_request(state::ProxyState st, http::Request req) {
  // Who is calling: the listener's own secret, or a live session token.
  auto secret = presented_secret(req);
  bool authorized = false;
  if (secret && st.session_tokens_accepted && st.sessions->take_live(*secret)) authorized = true;
  if (!authorized && secret && same_secret(*secret, st.proxy_secret)) authorized = true;
  if (!authorized) {
    log::warn(kLog, "deny: missing/invalid proxy bearer");
    co_return proxy_json_error(403, "auth_error", "invalid or missing proxy secret");
  }

  const std::string path = req.path.empty() ? "/" : req.path;
  if (std::find(st.allowlist.begin(), st.allowlist.end(), path) == st.allowlist.end()) {
    const log::Field fields[] = {{"path", path}};
    log::emit({log::Level::warn, kLog, "deny path", fields});
    co_return proxy_json_error(403, "forbidden", "path not in proxy allowlist");
  }

  if (auto reason = st.usage->check()) {
    std::string line = "deny: " + *reason;
    log::warn(kLog, line);
    auto res = proxy_json_error(429, "rate_limit_error", "rate limit: " + *reason);
    res.headers.set("retry-after", "60");
    co_return res;
  }

  auto credential = st.credentials->get();
  if (!credential) {
    std::string line = "token source: " + credential.error().message();
    log::emit({log::Level::error, kLog, line});
    co_return proxy_json_error(500, "auth_source_error", credential.error().message());
  }

  http::Request up;
  up.method = req.method;
  up.set_target(upstream_url(st.upstream, path, req.query));
  for (const auto& [name, value] : req.headers) {
    if (never_forwarded(name)) continue;
    up.headers.set(name, value);
  }
  std::string bearer = "Bearer " + credential->token;
  if (!has_control(bearer)) up.headers.set("authorization", bearer);
  if (!st.upstream.host.empty() && !has_control(st.upstream.host))
    up.headers.set("host", st.upstream.host);
  up.body = std::move(req.body);

  auto sending = st.client.send(std::move(up));
  auto reply = co_await std::move(sending);
  if (!reply) {
    std::string line = "upstream err: " + reply.error().message();
    log::emit({log::Level::error, kLog, line});
    co_return proxy_json_error(502, "upstream_error", reply.error().message());
  }

  http::Response out(reply->status);
  for (const auto& [name, value] : reply->headers) {
    if (http::iequals(name, "connection") || http::iequals(name, "transfer-encoding") ||
        http::iequals(name, "upgrade") || http::iequals(name, "content-length"))
      continue;
    out.headers.add(name, value);
  }
  std::string content_type;
  if (auto ct = reply->headers.get("content-type"); ct && header_text(*ct))
    content_type = std::string(*ct);
  if (reply->status == 401) {
    log::warn(kLog, "upstream 401 — invalidating token cache");
    st.credentials->invalidate();
  }
  out.body = std::move(reply->body);

  auto counts = count_tokens(st.wire_format, content_type, out.body);
  auto snapshot = st.usage->tally(counts.input, counts.output);
  st.usage->persist(snapshot);
  {
    std::string status = std::to_string(out.status);
    std::string in = std::to_string(counts.input);
    std::string outs = std::to_string(counts.output);
    const log::Field fields[] = {
        {"status", status, true}, {"in_tokens", in, true}, {"out_tokens", outs, true}};
    log::emit({log::Level::info, kLog, "proxy hit", fields});
  }
  co_return out;
}

boost::asio::awaitable<http::Response> health(state::ProxyState st, http::Request) {
  json token;
  auto credential = st.credentials->get();
  if (!credential) {
    token = {{"reason", credential.error().message()}, {"valid", false}};
  } else if (credential->expires_at) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (*credential->expires_at < now)
      token = {{"expiresAtMs", *credential->expires_at}, {"reason", "expired"}, {"valid", false}};
    else
      token = {{"expiresAtMs", *credential->expires_at}, {"valid", true}};
  } else {
    token = {{"expiresAtMs", nullptr}, {"valid", true}};
  }
  const auto& l = st.usage->limits();
  json limits = {{"requestsPerDay", l.requests_per_day},
                 {"requestsPerHour", l.requests_per_hour},
                 {"requestsPerMin", l.requests_per_min},
                 {"tokensPerDay", l.tokens_per_day},
                 {"tokensPerMonth", l.tokens_per_month}};
  const auto usage = st.usage->snapshot();
  json tokens = {
      {"dayStart", usage.tokens.day_start},     {"inputDay", usage.tokens.input_day},
      {"inputMonth", usage.tokens.input_month}, {"monthStart", usage.tokens.month_start},
      {"outputDay", usage.tokens.output_day},   {"outputMonth", usage.tokens.output_month}};
  json body = {{"limits", limits},
               {"ok", true},
               {"token", token},
               {"tokenSource", std::string(st.credentials->source().kind())},
               {"usage", {{"requests", usage.requests}, {"tokens", tokens}}}};
  co_return http::Response::json(200, body.dump());
}

boost::asio::awaitable<http::Response> checkout(state::ProxyState st, http::Request req) {
  if (auto refusal = http::json_content_refusal(req)) co_return std::move(*refusal);
  auto body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) co_return http::json_body_refusal(req.body, "expected a JSON value");
  if (!st.admin_bearer) co_return http::Response::text(404, "checkout disabled");
  auto auth = req.header("authorization");
  if (!auth || !header_text(*auth) || auth->substr(0, 7) != "Bearer " ||
      !same_secret(auth->substr(7), *st.admin_bearer))
    co_return proxy_json_error(403, "auth_error", "invalid admin bearer");
  auto text_member = [&](const char* key) -> std::string {
    const json* v = member(body, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  std::string peer = text_member("peerId");
  std::string session = text_member("sessionId");
  if (peer.empty() || session.empty())
    co_return proxy_json_error(400, "invalid_request", "peerId and sessionId required");
  std::string token = "zelk-pm-" + uuid::v4();
  st.sessions->insert(token, state::SessionGrant{std::move(peer), std::move(session),
                                                 std::chrono::steady_clock::now()});
  st.sessions->sweep();
  co_return http::Response::json(200, json{{"token", token}}.dump());
}

http::Router router(const state::ProxyState& st) {
  http::Router r;
  r.get("/_health", [st](http::Request req) { return health(st, std::move(req)); });
  r.post("/sessions/checkout", [st](http::Request req) { return checkout(st, std::move(req)); });
  r.fallback([st](http::Request req) { return proxy_request(st, std::move(req)); });
  return r;
}

}  // namespace zelk::cli::auth_proxy::server
