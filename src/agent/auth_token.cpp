/*
 * Turns a written token value into a trimmed secret and compares presented values with it. Blank
 * input, and "Bearer" with nothing after it, come out as absent, while an unknown form or a JSON
 * object without a usable string is refused.
 */
#include "agent/auth_token.h"

#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "core/crypto.h"
#include "core/encoding.h"

namespace zelk::agent::auth_token {

namespace {

ParsedToken refused() {
  return {TokenForm::refused, {}};
}

ParsedToken from_json_object(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return refused();
  const auto token = value.find("token");
  // `bearer` is looked up only when `token` is missing: {"token": 5, "bearer": "x"} is refused.
  const auto candidate = token != value.end() ? token : value.find("bearer");
  if (candidate == value.end() || !candidate->is_string()) return refused();
  const std::string s = candidate->get<std::string>();
  const std::string_view secret = trim_unicode(s);
  if (secret.empty()) return refused();
  return {TokenForm::secret, std::string(secret)};
}

}  // namespace

ParsedToken parse(std::string_view value) {
  const std::string_view text = trim_unicode(value);
  if (text.empty()) return {};
  constexpr std::string_view kBearer = "Bearer";
  // The word must end here: "Bearer abc" gives abc, "Bearerabc" is refused.
  if (text.starts_with(kBearer) && (text.size() == kBearer.size() || text[kBearer.size()] == ' ' ||
                                    text[kBearer.size()] == '\t')) {
    const std::string_view secret = trim_unicode(text.substr(kBearer.size()));
    if (secret.empty()) return {};
    return {TokenForm::secret, std::string(secret)};
  }
  if (text.front() == '{') return from_json_object(text);
  return refused();
}

bool matches(std::string_view presented, std::string_view secret) {
  // An empty secret matches nothing, not even an empty presented value.
  if (secret.empty() || presented.size() != secret.size()) return false;
  return crypto::constant_time_equal(as_bytes(presented), as_bytes(secret));
}

}  // namespace zelk::agent::auth_token
