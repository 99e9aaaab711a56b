#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codec/declare.h"
#include "core/result.h"

// Where the credential proxy takes the owner's provider credential from: a key file or an
// outside agent's login file (read anew at every fetch, so a rotated file is picked up), or a
// fixed text from the environment.
namespace zelk::cli::auth_proxy {

// An OAuth login or a pasted key, as key files and the Claude Code login hold it.
struct OAuthPayload {
  std::string access_token;
  std::optional<std::int64_t> expires_at;  // milliseconds since the Unix epoch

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

// What a source yields: the secret to inject and its expiry when known.
struct Credential {
  std::string token;
  std::optional<std::int64_t> expires_at;  // milliseconds since the Unix epoch
};

class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  // Reads the credential (the file kinds read the file system on every call).
  virtual Result<Credential> fetch() const = 0;
  // "file", "codex-oauth-file", "static" or "missing".
  virtual std::string_view kind() const = 0;
};

// A key file or the Claude Code login file (OAuthPayload, bare or under "claudeAiOauth").
class FileCredentialSource final : public CredentialSource {
 public:
  explicit FileCredentialSource(std::filesystem::path path) : path_(std::move(path)) {}
  Result<Credential> fetch() const override;
  std::string_view kind() const override { return "file"; }

 private:
  std::filesystem::path path_;
};

// The Codex CLI login file: the token at /tokens/access_token, its expiry from the token's
// unverified `exp` claim.
class CodexOAuthFileSource final : public CredentialSource {
 public:
  explicit CodexOAuthFileSource(std::filesystem::path path) : path_(std::move(path)) {}
  Result<Credential> fetch() const override;
  std::string_view kind() const override { return "codex-oauth-file"; }

 private:
  std::filesystem::path path_;
};

// A fixed text (an environment variable's value), never expiring.
class StaticCredentialSource final : public CredentialSource {
 public:
  explicit StaticCredentialSource(std::string token) : token_(std::move(token)) {}
  Result<Credential> fetch() const override { return Credential{token_, std::nullopt}; }
  std::string_view kind() const override { return "static"; }

 private:
  std::string token_;
};

// No credential was found for the provider: every fetch fails, so the proxy never sends a
// made-up key upstream ("no credential for provider `<id>`").
class MissingCredentialSource final : public CredentialSource {
 public:
  explicit MissingCredentialSource(std::string provider) : provider_(std::move(provider)) {}
  Result<Credential> fetch() const override;
  std::string_view kind() const override { return "missing"; }

 private:
  std::string provider_;
};

// The expiry in a JSON Web Token's unverified payload (`exp` seconds times 1000, saturated);
// none when the token does not read that way.
std::optional<std::int64_t> jwt_expiry_ms(std::string_view token);

}  // namespace zelk::cli::auth_proxy
