/*
 * Passes the steps of a turn through to the primary strategy, and answers from a configuration
 * whether a lost session matters and what to retry with. The secondary is not run here.
 */
#include "session/fallback.h"

namespace zelk::session {

Invocation Fallback::build_invocation(const TurnContext& ctx,
                                      const std::vector<std::string>& base_args,
                                      nlohmann::json input) const {
  return primary_->build_invocation(ctx, base_args, std::move(input));
}

boost::asio::awaitable<std::optional<StrategyError>> Fallback::post_prepare(const TurnContext& ctx,
                                                                            Invocation& inv) const {
  auto preparing = primary_->post_prepare(ctx, inv);
  std::optional<StrategyError> result = co_await std::move(preparing);
  co_return result;
}

std::optional<std::string> Fallback::capture_session_id(std::string_view out) const {
  return primary_->capture_session_id(out);
}

bool Fallback::is_session_lost(std::string_view text, std::optional<int> exit_code) const {
  return primary_->is_session_lost(text, exit_code);
}

// A fallback whose primary is another fallback over native_cli gives true; native_cli found solely
// as a secondary gives false.
bool innermost_primary_is_native_cli(const protocol::SessionStrategy& config) {
  const protocol::SessionStrategy* at = &config;
  while (const auto* f = std::get_if<protocol::FallbackStrategy>(at)) at = &*f->primary;
  return std::holds_alternative<protocol::NativeCli>(*at);
}

// Peels off one level: for a fallback of (fallback of A and B) and C it returns C, not B.
std::optional<protocol::SessionStrategy> retry_strategy(const protocol::SessionStrategy& config) {
  if (const auto* f = std::get_if<protocol::FallbackStrategy>(&config)) return *f->fallback;
  return std::nullopt;
}

}  // namespace zelk::session
