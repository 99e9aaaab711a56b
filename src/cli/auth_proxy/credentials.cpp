#include "cli/auth_proxy/credentials.h"

#include "codec/codec.h"

namespace zelk::cli::auth_proxy {

using codec::field;

ZELK_DEFINE_STRUCT(OAuthPayload, "OAuthPayload", field("accessToken", &OAuthPayload::access_token),
                   field("expiresAt", &OAuthPayload::expires_at));

ZELK_DEFINE_STRUCT(ClaudeCredentialsFile, "ClaudeCredentialsFile",
                   field("claudeAiOauth", &ClaudeCredentialsFile::claude_ai_oauth));

Result<OAuthPayload> parse_credentials_blob(std::string_view text) {
  if (auto wrapped = codec::from_json<ClaudeCredentialsFile>(text);
      wrapped && wrapped->claude_ai_oauth)
    return std::move(*wrapped->claude_ai_oauth);
  if (auto bare = codec::from_json<OAuthPayload>(text)) return std::move(*bare);
  return Error("credentials blob is neither {claudeAiOauth: {...}} nor a bare OAuth payload",
               Errc::invalid_data);
}

}  // namespace zelk::cli::auth_proxy
