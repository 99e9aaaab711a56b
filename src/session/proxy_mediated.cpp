/*
 * Fetches a token over HTTP before a turn and places it in the child's environment.
 * build_invocation merely carries the input, so post_prepare has to run on that same Invocation
 * before the child starts. A strategy without its own client factory uses a process-wide one,
 * shared under a mutex.
 */
#include "session/proxy_mediated.h"

#include <mutex>

#include "codec/codec.h"
#include "http/message.h"

namespace zelk::session {

using codec::field;
ZELK_DEFINE_STRUCT(CheckoutRequest, "CheckoutRequest", field("peerId", &CheckoutRequest::peer_id),
                   field("sessionId", &CheckoutRequest::session_id));
ZELK_DEFINE_STRUCT(CheckoutResponse, "CheckoutResponse", field("token", &CheckoutResponse::token));

namespace {

std::mutex default_client_mutex;
CheckoutClientFactory default_client;

// Returns a copy, so the lock is released before the factory is called.
CheckoutClientFactory current_default_client() {
  std::lock_guard lock(default_client_mutex);
  return default_client;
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
  // An empty session id is refused like a missing one, before any request is sent.
  if (!ctx.session_id || ctx.session_id->empty())
    co_return StrategyError{"ProxyMediated requires ctx.session_id; none provided"};
  const CheckoutRequest request{ctx.caller_peer_id, *ctx.session_id};
  const std::string body = codec::to_json(request);

  // The default is looked up at the time of the turn, so one set after this strategy was built
  // still takes effect.
  const CheckoutClientFactory factory = client_ ? client_ : current_default_client();
  if (!factory) co_return StrategyError{"build http client: no HTTP client configured"};
  Result<CheckoutPost> post = factory(kCheckoutLimit);
  if (!post) co_return StrategyError{"build http client: " + post.error().message()};

  // CheckoutPost takes its arguments by reference; the body and the post function are locals of
  // this coroutine and so outlive the await.
  auto sending = (*post)(checkout_->checkout_endpoint, checkout_->admin_bearer, body);
  Result<CheckoutReply> reply = co_await std::move(sending);
  if (!reply) co_return StrategyError{"checkout call: " + reply.error().message()};
  if (reply->status < 200 || reply->status > 299) {
    // The status as "599 <unknown status code>" when it has no standard phrase.
    std::string phrase(http::reason_phrase(static_cast<int>(reply->status)));
    if (phrase.empty()) phrase = "<unknown status code>";
    co_return StrategyError{"checkout returned " + std::to_string(reply->status) + " " + phrase};
  }
  auto parsed = codec::from_json<CheckoutResponse>(reply->body);
  if (!parsed) co_return StrategyError{"checkout body: " + parsed.error().message()};
  // The environment is changed only after all checks have passed, so a failed checkout leaves the
  // invocation as it was.
  inv.env[token_env_] = std::move(parsed->token);
  co_return std::nullopt;
}

}  // namespace zelk::session
