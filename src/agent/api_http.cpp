/*
 * Builds responses and picks apart requests for JSON routes on top of Beast messages. The response
 * helpers all end in text_response, which copies version and keep-alive from the request. For a
 * JSON body the order is json_content_refusal first, then the caller's own decoding, then
 * body_refusal if that failed; refuse turns either refusal into a plain-text response.
 */
#include "agent/api_http.h"

#include <nlohmann/json.hpp>

#include "codec/text_forms.h"

namespace zelk::agent::api_http {

// The version is set in the constructor because keep_alive picks the Connection header by it.
// prepare_payload comes last, since it derives Content-Length from the finished body. An empty
// content_type leaves the header out.
Response text_response(const Request& req, http::status status, std::string body,
                       std::string_view content_type) {
  Response res(status, req.version());
  res.keep_alive(req.keep_alive());
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response json_response(const Request& req, http::status status, std::string body) {
  return text_response(req, status, std::move(body), "application/json");
}

Response json_error(const Request& req, http::status status, std::string_view text) {
  // With the replace handler, bytes that are not UTF-8 become U+FFFD; the default handler would
  // make dump throw.
  nlohmann::json body = {{"error", text}};
  return json_response(req, status,
                       body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response method_not_allowed(const Request& req) {
  return text_response(req, http::status::method_not_allowed, "", "");
}

// Returns a view into req, valid only while the request lives unchanged. Percent escapes are still
// in place.
std::string_view request_path(const Request& req) {
  std::string_view target(req.target().data(), req.target().size());
  return target.substr(0, target.find('?'));
}

// "a%20b" gives "a b", while "+" stays a plus. Split the path before decoding, because "%2F"
// becomes a real slash.
std::optional<std::string> decode_path_segment(std::string_view segment) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    // Both hex digits must exist: "%4" has size 2, so 0 + 2 >= 2 refuses it.
    if (i + 2 >= segment.size()) return std::nullopt;
    const int hi = hex(segment[i + 1]);
    const int lo = hex(segment[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (!codec::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<BodyRefusal> json_content_refusal(const Request& req) {
  const auto it = req.find(http::field::content_type);
  std::string type;
  if (it != req.end()) type.assign(it->value().data(), it->value().size());
  // Parameters are cut off first: "Application/JSON ; charset=utf-8" ends up as
  // "application/json". A missing header leaves type empty and is refused.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  for (char& c : type)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const bool json =
      type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
  if (json) return std::nullopt;
  return BodyRefusal{http::status::unsupported_media_type,
                     "Expected request with `Content-Type: application/json`"};
}

// Meant for a body whose decoding has already failed; it parses again only to tell bad syntax
// (400) from valid JSON of the wrong shape (422).
BodyRefusal body_refusal(std::string_view body, std::string_view decode_error) {
  if (!nlohmann::json::accept(body))
    return {http::status::bad_request,
            "Failed to parse the request body as JSON: " + std::string(decode_error)};
  return {http::status::unprocessable_entity,
          "Failed to deserialize the JSON body into the target type: " + std::string(decode_error)};
}

Response refuse(const Request& req, const BodyRefusal& refusal) {
  return text_response(req, refusal.status, refusal.text, "text/plain; charset=utf-8");
}

}  // namespace zelk::agent::api_http
