#include "cli/cmds/auth/token_parse.h"

#include <cstdio>

#include "agent/auth_token.h"
#include "agent/env_settings.h"
#include "agent/text_util.h"
#include "http/url.h"

namespace zelk::cli::cmds::auth::token_parse {

namespace at = agent::auth_token;

std::optional<std::string> parse_auth_token(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto parsed = at::parse(*value);
  if (parsed.form == at::TokenForm::refused) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(at::kRefusal.size()), at::kRefusal.data());
    return std::nullopt;
  }
  if (parsed.form == at::TokenForm::absent) return std::nullopt;
  return std::move(parsed.secret);
}

std::optional<std::string> resolve_auth_token(const std::optional<std::string>& token_option) {
  if (token_option && !agent::trim_unicode(*token_option).empty())
    return parse_auth_token(std::string(agent::trim_unicode(*token_option)));
  return parse_auth_token(agent::env_text("ZELK_AUTH_TOKEN"));
}

std::string daemon_base_url() {
  std::string base = agent::env_text("ZELK_DAEMON_URL").value_or("http://127.0.0.1:7878");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool secret_may_travel(std::string_view url) {
  auto parsed = http::parse_url(url);
  if (!parsed) return false;
  if (parsed->secure()) return true;
  const std::string& host = parsed->host;
  if (host == "localhost" || host == "::1") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

void attach_secret(http::Headers& headers, const std::optional<std::string>& secret,
                   std::string_view url) {
  if (!secret) return;
  if (!secret_may_travel(url)) {
    static bool told = false;
    if (!told)
      std::fprintf(stderr,
                   "⚠ not sending X-Zelk-Auth to %.*s: the secret only goes to loopback or "
                   "https addresses\n",
                   static_cast<int>(url.size()), url.data());
    told = true;
    return;
  }
  headers.set("X-Zelk-Auth", *secret);
}

}  // namespace zelk::cli::cmds::auth::token_parse
