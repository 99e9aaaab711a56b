#include "session/proxy_mediated.h"

#include <mutex>

#include "codec/codec.h"

namespace zelk::session {

using codec::field;
ZELK_DEFINE_STRUCT(CheckoutRequest, "CheckoutRequest", field("peerId", &CheckoutRequest::peer_id),
                   field("sessionId", &CheckoutRequest::session_id));
ZELK_DEFINE_STRUCT(CheckoutResponse, "CheckoutResponse", field("token", &CheckoutResponse::token));

namespace {

std::mutex default_client_mutex;
CheckoutClientFactory default_client;

CheckoutClientFactory current_default_client() {
  std::lock_guard lock(default_client_mutex);
  return default_client;
}

// The standard reason phrase of a status code.
std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

}  // namespace

void set_default_checkout_client(CheckoutClientFactory factory) {
  std::lock_guard lock(default_client_mutex);
  default_client = std::move(factory);
}

Invocation ProxyMediated::build_invocation(const TurnContext&, const std::vector<std::string>&,
                                           nlohmann::json input) const {
  Invocation inv;
  inv.input = std::move(input);
  return inv;
}

boost::asio::awaitable<std::optional<StrategyError>> ProxyMediated::post_prepare(
    const TurnContext& ctx, Invocation& inv) const {
  if (!checkout_)
    co_return StrategyError{
        "ProxyMediated strategy has no checkout_endpoint configured; daemon glue missing"};
  if (!ctx.session_id || ctx.session_id->empty())
    co_return StrategyError{"ProxyMediated requires ctx.session_id; none provided"};
  const CheckoutRequest request{ctx.caller_peer_id, *ctx.session_id};
  const std::string body = codec::to_json(request);

  const CheckoutClientFactory factory = client_ ? client_ : current_default_client();
  if (!factory) co_return StrategyError{"build http client: no HTTP client configured"};
  Result<CheckoutPost> post = factory(kCheckoutLimit);
  if (!post) co_return StrategyError{"build http client: " + post.error().message()};

  auto sending = (*post)(checkout_->checkout_endpoint, checkout_->admin_bearer, body);
  Result<CheckoutReply> reply = co_await std::move(sending);
  if (!reply) co_return StrategyError{"checkout call: " + reply.error().message()};
  if (reply->status < 200 || reply->status > 299)
    co_return StrategyError{"checkout returned " + std::to_string(reply->status) + " " +
                            std::string(reason_phrase(reply->status))};
  auto parsed = codec::from_json<CheckoutResponse>(reply->body);
  if (!parsed) co_return StrategyError{"checkout body: " + parsed.error().message()};
  inv.env[token_env_] = std::move(parsed->token);
  co_return std::nullopt;
}

}  // namespace zelk::session
