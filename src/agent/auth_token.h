#pragma once

#include <optional>
#include <string>
#include <string_view>

// The owner's shared secret of the consent-write and approval routes (the X-Zelk-Auth
// header). The daemon and the client commands read ZELK_AUTH_TOKEN with this one parser, so
// one configured value gives both sides the same secret.
namespace zelk::agent::auth_token {

enum class TokenForm {
  absent,   // blank: no secret, nothing to report
  secret,   // "Bearer <secret>" or {"token": "<secret>"} / {"bearer": "<secret>"}
  refused,  // any other written form (a bare secret among them)
};

struct ParsedToken {
  TokenForm form = TokenForm::absent;
  std::string secret;  // set for TokenForm::secret, trimmed
};

// Reads one written value: "Bearer" and a space or tab before the secret, or a JSON object
// whose `token` member (or, without `token`, `bearer` member) is a non-blank string.
ParsedToken parse(std::string_view value);

// The refusal line shown for a refused value (without its line end).
inline constexpr std::string_view kRefusal =
    "ERROR: ZELK_AUTH_TOKEN must use 'Bearer <secret>' prefix or JSON {\"token\":\"...\"} form; "
    "raw form removed in alpha.58.";

// Whether a presented header value equals the secret, compared in constant time.
bool matches(std::string_view presented, std::string_view secret);

}  // namespace zelk::agent::auth_token
