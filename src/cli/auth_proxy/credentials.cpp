#include "cli/auth_proxy/credentials.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "core/encoding.h"
#include "core/files.h"

namespace zelk::cli::auth_proxy {

using codec::field;

ZELK_DEFINE_STRUCT(OAuthPayload, "OAuthPayload", field("accessToken", &OAuthPayload::access_token),
                   field("expiresAt", &OAuthPayload::expires_at));

ZELK_DEFINE_STRUCT(ClaudeCredentialsFile, "ClaudeCredentialsFile",
                   field("claudeAiOauth", &ClaudeCredentialsFile::claude_ai_oauth));

namespace {

std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r')))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r')))
    s.remove_suffix(1);
  return s;
}

}  // namespace

Result<OAuthPayload> parse_credentials_blob(std::string_view text) {
  text = trim_ascii_space(text);
  if (auto wrapped = codec::from_json<ClaudeCredentialsFile>(text);
      wrapped && wrapped->claude_ai_oauth)
    return std::move(*wrapped->claude_ai_oauth);
  auto bare = codec::from_json<OAuthPayload>(text);
  if (bare) return std::move(*bare);
  return Error("credentials blob is neither {claudeAiOauth: {...}} nor a bare OAuth payload",
               Errc::invalid_data);
}

Result<Credential> FileCredentialSource::fetch() const {
  auto text = read_file(path_);
  if (!text) return std::move(text).error().context("read credentials file " + path_.string());
  auto payload = ZELK_TRY(parse_credentials_blob(*text));
  return Credential{std::move(payload.access_token), payload.expires_at};
}

std::optional<std::int64_t> jwt_expiry_ms(std::string_view token) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = token.substr(dot + 1);
  std::string_view piece = rest.substr(0, rest.find('.'));
  if (piece.find('=') != std::string_view::npos) return std::nullopt;
  auto bytes = base64url_decode(piece);
  if (!bytes) return std::nullopt;
  auto claims = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!claims.is_object()) return std::nullopt;
  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number_integer()) return std::nullopt;
  if (exp->is_number_unsigned() &&
      exp->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  std::int64_t secs = exp->get<std::int64_t>();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (secs > kMax / 1000) return kMax;
  if (secs < kMin / 1000) return kMin;
  return secs * 1000;
}

Result<Credential> CodexOAuthFileSource::fetch() const {
  auto text = read_file(path_);
  if (!text) return std::move(text).error().context("read codex auth file " + path_.string());
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded())
    return Error("parse codex auth json " + path_.string() + ": invalid JSON", Errc::invalid_data);
  const auto* token = doc.is_object() && doc.contains("tokens") && doc["tokens"].is_object() &&
                              doc["tokens"].contains("access_token")
                          ? &doc["tokens"]["access_token"]
                          : nullptr;
  if (token == nullptr || !token->is_string())
    return Error("tokens.access_token missing in " + path_.string(), Errc::invalid_data);
  std::string value = token->get<std::string>();
  auto expiry = jwt_expiry_ms(value);
  return Credential{std::move(value), expiry};
}

Result<Credential> MissingCredentialSource::fetch() const {
  return Error("no credential for provider `" + provider_ +
                   "`: run `zelk auth set <key> --provider " + provider_ + "`",
               Errc::not_found);
}

}  // namespace zelk::cli::auth_proxy
