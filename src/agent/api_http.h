#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

// The small HTTP vocabulary of the approval and consent routes of the local API: requests
// and responses with text bodies, as the daemon's HTTP layer hands them over.
namespace zelk::agent::api_http {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A response to `req` (same version and keep-alive) with the body and its content type.
Response text_response(const Request& req, http::status status, std::string body,
                       std::string_view content_type);
// The same with content type application/json.
Response json_response(const Request& req, http::status status, std::string body);
// {"error": text}.
Response json_error(const Request& req, http::status status, std::string_view text);
// 405 with an empty body.
Response method_not_allowed(const Request& req);

// The request's path: the target without its query.
std::string_view request_path(const Request& req);

// Percent-decodes one path segment; none for a bad escape or a result that is not UTF-8.
std::optional<std::string> decode_path_segment(std::string_view segment);

// Why a JSON request body was refused before the handler ran: 415 without a JSON content
// type, 400 for text that is not JSON, 422 for JSON that does not fit the body type.
struct BodyRefusal {
  http::status status;
  std::string text;
};
std::optional<BodyRefusal> json_content_refusal(const Request& req);
BodyRefusal body_refusal(std::string_view body, std::string_view decode_error);
Response refuse(const Request& req, const BodyRefusal& refusal);

}  // namespace zelk::agent::api_http
