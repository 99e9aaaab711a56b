#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "codec/codec.h"
#include "http/message.h"

// Reading a handler's JSON request body, with the HTTP layer's refusals: 415 without a JSON
// content type ("Expected request with `Content-Type: application/json`"), 400 for a body
// that is no JSON ("Failed to parse the request body as JSON: ..."), 422 for JSON that does
// not fit the type ("Failed to deserialize the JSON body into the target type: ..."). The
// bodies are plain text; the local API's JSON-rejection rewrite shortens the last kind.
namespace zelk::http {

// The refusal for a request whose content type is not JSON (application/json or
// application/*+json), or none.
std::optional<Response> json_content_refusal(const Request& req);
// The 400 or 422 refusal for a body that failed to decode with this message.
Response json_body_refusal(std::string_view body, std::string_view decode_error);

// A decoded body, or the response that refuses the request.
template <class T>
class JsonBody {
 public:
  JsonBody(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  JsonBody(Response refusal) : v_(std::in_place_index<1>, std::move(refusal)) {}
  explicit operator bool() const { return v_.index() == 0; }
  T& operator*() { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  Response& refusal() { return std::get<1>(v_); }

 private:
  std::variant<T, Response> v_;
};

// The request body as T (codec::from_json_tracked: a failure names the member's path).
//   auto body = http::json_body<ReplyBody>(req);
//   if (!body) co_return std::move(body.refusal());
template <class T>
JsonBody<T> json_body(const Request& req) {
  if (auto refusal = json_content_refusal(req)) return std::move(*refusal);
  auto value = codec::from_json_tracked<T>(req.body);
  if (!value) return json_body_refusal(req.body, value.error().message());
  return std::move(*value);
}

}  // namespace zelk::http
