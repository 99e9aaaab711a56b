#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

// Where the owner's commands find the X-Zelk-Auth secret of the daemon's consent-write and
// approval routes, and where they may send it.
namespace zelk::cli::cmds::auth::token_parse {

// The secret of one written value (see agent/auth_token.h); a refused value writes the
// refusal line to standard error and gives none.
std::optional<std::string> parse_auth_token(const std::optional<std::string>& value);

// `--token` when it is not blank (even when refused), else ZELK_AUTH_TOKEN.
std::optional<std::string> resolve_auth_token(const std::optional<std::string>& token_option);

// The daemon's base address of the consent and approval commands: ZELK_DAEMON_URL, else
// http://127.0.0.1:7878, without trailing "/".
std::string daemon_base_url();

// Whether a secret may travel to this URL: https, or a loopback host.
bool secret_may_travel(std::string_view url);

// Adds X-Zelk-Auth with the secret when there is one and the URL may carry it; otherwise
// sends nothing (and says so on standard error once when a secret is held back).
void attach_secret(http::Headers& headers, const std::optional<std::string>& secret,
                   std::string_view url);

}  // namespace zelk::cli::cmds::auth::token_parse
