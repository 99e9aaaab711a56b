#pragma once

#include <optional>

#include "protocol/session_strategy.h"
#include "session/strategy.h"

// A primary strategy with a secondary one that the dispatcher retries a call with, once,
// when the primary's native session turned out to be lost.
namespace zelk::session {

// Runs every turn through its primary; the secondary is only handed out by `fallback`.
class Fallback final : public Strategy {
 public:
  Fallback(StrategyPtr primary, StrategyPtr secondary)
      : primary_(std::move(primary)), secondary_(std::move(secondary)) {}

  std::string_view name() const override { return "fallback"; }
  Invocation build_invocation(const TurnContext& ctx, const std::vector<std::string>& base_args,
                              nlohmann::json input) const override;
  boost::asio::awaitable<std::optional<StrategyError>> post_prepare(const TurnContext& ctx,
                                                                    Invocation& inv) const override;
  std::optional<std::string> capture_session_id(std::string_view stdout_bytes) const override;
  bool is_session_lost(std::string_view stderr_text, std::optional<int> exit_code) const override;
  const Strategy* fallback() const override { return secondary_.get(); }

 private:
  StrategyPtr primary_;
  StrategyPtr secondary_;
};

// Whether the innermost primary of a configuration (following fallbacks down their primary
// chain) is native_cli: only then does a failed turn ask `is_session_lost`.
bool innermost_primary_is_native_cli(const protocol::SessionStrategy& config);

// The configuration a call is retried with after a lost native session: the secondary of a
// fallback configuration, none for any other.
std::optional<protocol::SessionStrategy> retry_strategy(const protocol::SessionStrategy& config);

}  // namespace zelk::session
