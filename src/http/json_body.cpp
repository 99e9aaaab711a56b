/*
 * Picks the plain-text refusal for a request whose JSON body cannot be used. One check looks at
 * the content type alone; the other runs once decoding has failed and parses the body again, to
 * tell broken syntax (400) from JSON of the wrong shape (422).
 */
#include "http/json_body.h"

#include <nlohmann/json.hpp>

namespace zelk::http {

std::optional<Response> json_content_refusal(const Request& req) {
  std::string_view type = req.headers.get("Content-Type").value_or("");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  // ASCII case ignored.
  constexpr std::string_view kApplication = "application/";
  constexpr std::string_view kJsonSuffix = "+json";
  // The length test keeps prefix and suffix from overlapping and the subtraction below from
  // wrapping: a suffix match needs at least 12 + 5 = 17 characters.
  const bool json = iequals(type, "application/json") ||
                    (type.size() >= kApplication.size() + kJsonSuffix.size() &&
                     iequals(type.substr(0, kApplication.size()), kApplication) &&
                     iequals(type.substr(type.size() - kJsonSuffix.size()), kJsonSuffix));
  if (json) return std::nullopt;
  return Response::text(415, "Expected request with `Content-Type: application/json`");
}

Response json_body_refusal(std::string_view body, std::string_view decode_error) {
  if (!nlohmann::json::accept(body))
    return Response::text(400,
                          "Failed to parse the request body as JSON: " + std::string(decode_error));
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " +
                                 std::string(decode_error));
}

}  // namespace zelk::http
