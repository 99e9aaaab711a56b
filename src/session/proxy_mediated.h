#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "codec/declare.h"
#include "core/result.h"
#include "session/strategy.h"

// The strategy of caps whose tool reaches its model through the node's credential proxy:
// before every turn it checks out a per-session token from the proxy and hands it to the
// child in an environment variable.
namespace zelk::session {

// The checkout's request body: {"peerId":..,"sessionId":..}.
struct CheckoutRequest {
  std::string peer_id;
  std::string session_id;
};
ZELK_CODEC(CheckoutRequest);

// The checkout's answer; only the token is read.
struct CheckoutResponse {
  std::string token;
};
ZELK_CODEC(CheckoutResponse);

// The status and whole body of the checkout's answer.
struct CheckoutReply {
  unsigned status = 0;
  std::string body;
};

// One POST of a JSON body with a bearer credential to an absolute URL. A failure to connect,
// send, receive in time or read the body is an Error.
using CheckoutPost = std::function<boost::asio::awaitable<Result<CheckoutReply>>(
    const std::string& url, const std::string& bearer, const std::string& json_body)>;
// Builds the client for one checkout with a total time limit for the whole exchange.
using CheckoutClientFactory =
    std::function<Result<CheckoutPost>(std::chrono::milliseconds total_limit)>;

// The factory used by strategies built without one of their own (the daemon sets it to the
// program's HTTP client at start). Until it is set, building a client fails.
void set_default_checkout_client(CheckoutClientFactory factory);

class ProxyMediated final : public Strategy {
 public:
  static constexpr std::chrono::milliseconds kCheckoutLimit{5000};

  ProxyMediated(std::string token_env, std::optional<ProxyCheckout> checkout,
                CheckoutClientFactory client = {})
      : token_env_(std::move(token_env)),
        checkout_(std::move(checkout)),
        client_(std::move(client)) {}

  std::string_view name() const override { return "proxy_mediated"; }
  Invocation build_invocation(const TurnContext& ctx, const std::vector<std::string>& base_args,
                              nlohmann::json input) const override;
  // Checks out a token: POST {"peerId","sessionId"} to the endpoint with the admin bearer,
  // then sets token_env to the reply's "token".
  boost::asio::awaitable<std::optional<StrategyError>> post_prepare(const TurnContext& ctx,
                                                                    Invocation& inv) const override;

 private:
  std::string token_env_;
  std::optional<ProxyCheckout> checkout_;
  CheckoutClientFactory client_;
};

}  // namespace zelk::session
