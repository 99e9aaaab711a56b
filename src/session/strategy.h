#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "protocol/session_strategy.h"

// How a bridged cap keeps a caller's conversation going across calls: the runtime side of
// the cap's configured session strategy. A run builds one `Strategy` per call and asks it,
// in this order, for the turn's invocation, for its asynchronous preparation, for the outside
// tool's session id in the child's output, and, after a failed turn, whether the failure
// means the resumed session is gone.
namespace zelk::session {

// The facts of one call that strategies read; the bridged run fills it from its execution
// context.
struct TurnContext {
  std::string caller_peer_id;
  std::optional<std::string> session_id;           // the server-side conversation session
  std::optional<std::string> external_session_id;  // the tool's own id stored with it
  std::uint32_t turn_count = 0;                    // 0 when the call has no session
};

// A strategy's contribution to one turn.
struct Invocation {
  std::vector<std::string> args;           // appended after the cap's configured arguments
  nlohmann::json input;                    // the call's input, rendered by the run
  std::map<std::string, std::string> env;  // set last on the child; only post_prepare adds
  bool capture_session = false;            // offer stdout to capture_session_id afterwards
};

// A strategy's refusal of a turn; shown as "post_prepare failed: {message}".
struct StrategyError {
  std::string message;
  std::string display() const;
};

// Immutable once built; shared between a run and its output reader, usable from any thread.
class Strategy {
 public:
  virtual ~Strategy() = default;

  // The strategy's kind: "stateless", "native_cli", "proxy_mediated" or "fallback".
  virtual std::string_view name() const = 0;
  virtual Invocation build_invocation(const TurnContext& ctx,
                                      const std::vector<std::string>& base_args,
                                      nlohmann::json input) const = 0;
  // Asynchronous preparation before the child starts: may add to `inv.env` or refuse the
  // turn. None means success. The run awaits it before it touches `inv` again.
  virtual boost::asio::awaitable<std::optional<StrategyError>> post_prepare(const TurnContext& ctx,
                                                                            Invocation& inv) const;
  // The outside tool's session id in the child's standard output, when this strategy
  // captures one.
  virtual std::optional<std::string> capture_session_id(std::string_view stdout_bytes) const;
  // Whether a failed turn's error output says the resumed session no longer exists.
  virtual bool is_session_lost(std::string_view stderr_text, std::optional<int> exit_code) const;
  // The secondary strategy of a fallback; none for the others.
  virtual const Strategy* fallback() const { return nullptr; }
};

using StrategyPtr = std::shared_ptr<const Strategy>;

// The checkout of a proxy-mediated strategy: the proxy's checkout URL and the admin bearer.
struct ProxyCheckout {
  std::string checkout_endpoint;
  std::string admin_bearer;
};

// The runtime strategy of a cap's configuration. `checkout` is attached to a top-level
// proxy-mediated strategy only (strategies nested in a fallback get none). Never fails.
StrategyPtr build_strategy(const protocol::SessionStrategy& config,
                           const std::optional<ProxyCheckout>& checkout = std::nullopt);

// Every call is independent.
class Stateless final : public Strategy {
 public:
  std::string_view name() const override { return "stateless"; }
  Invocation build_invocation(const TurnContext& ctx, const std::vector<std::string>& base_args,
                              nlohmann::json input) const override;
};

// The outside tool keeps the conversation and is told on its command line to start a new
// one or to resume an earlier one.
class NativeCli final : public Strategy {
 public:
  NativeCli(std::vector<std::string> new_argv, std::vector<std::string> resume_argv,
            std::optional<protocol::CaptureSpec> capture)
      : new_argv_(std::move(new_argv)),
        resume_argv_(std::move(resume_argv)),
        capture_(std::move(capture)) {}

  std::string_view name() const override { return "native_cli"; }
  Invocation build_invocation(const TurnContext& ctx, const std::vector<std::string>& base_args,
                              nlohmann::json input) const override;
  std::optional<std::string> capture_session_id(std::string_view stdout_bytes) const override;
  bool is_session_lost(std::string_view stderr_text, std::optional<int> exit_code) const override;

 private:
  std::vector<std::string> new_argv_;
  std::vector<std::string> resume_argv_;
  std::optional<protocol::CaptureSpec> capture_;
};

// The value that an RFC 6901 JSON Pointer leads to in `doc`, or null when it leads nowhere.
const nlohmann::json* json_pointer_lookup(const nlohmann::json& doc, std::string_view pointer);

}  // namespace zelk::session
