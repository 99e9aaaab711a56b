#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/declare.h"
#include "core/result.h"

// The outside coding agent's OAuth login, as the credential proxy reads it from that
// agent's credentials file. Only the members read here are fixed; the file is the agent's.
namespace zelk::cli::auth_proxy {

struct OAuthPayload {
  std::string access_token;
  std::optional<std::int64_t> expires_at;

  friend bool operator==(const OAuthPayload&, const OAuthPayload&) = default;
};
ZELK_CODEC(OAuthPayload);

struct ClaudeCredentialsFile {
  std::optional<OAuthPayload> claude_ai_oauth;
};
ZELK_CODEC(ClaudeCredentialsFile);

// The login in a credentials file's text: its "claudeAiOauth" member, or, when that is
// absent, null or the file does not read that way, the whole text as a bare payload. Fails
// with "credentials blob is neither {claudeAiOauth: {...}} nor a bare OAuth payload".
Result<OAuthPayload> parse_credentials_blob(std::string_view text);

}  // namespace zelk::cli::auth_proxy
