/*
 * Serves capability calls by passing them to a shared bridge adapter. Both entry points meet in
 * execute_with_context, which builds a dispatch request, awaits the adapter and converts its
 * answer or error into an ExecResult.
 */
#include "agent/bridge_adapter_cap.h"

#include <utility>

#include "core/uuid.h"

namespace zelk::agent::bridge_adapter_cap {

namespace asio = boost::asio;

BridgeAdapterCapability::BridgeAdapterCapability(
    protocol::CapabilityDescriptor descriptor,
    std::shared_ptr<const adapter_bridge::BridgeAdapter> adapter)
    : descriptor_(std::move(descriptor)), adapter_(std::move(adapter)) {}

asio::awaitable<capability::ExecResult> BridgeAdapterCapability::execute(
    nlohmann::json input) const {
  capability::ExecContext ctx;
  auto running = execute_with_context(std::move(ctx), std::move(input));
  co_return co_await std::move(running);
}

asio::awaitable<capability::ExecResult> BridgeAdapterCapability::execute_with_context(
    capability::ExecContext ctx, nlohmann::json input) const {
  adapter_bridge::DispatchRequest request;
  // A new id per call keeps concurrent or repeated calls with the same input distinct.
  request.task_id = uuid::v4();
  request.caller_peer = ctx.bridge.caller_peer_id();
  request.sandbox_level = adapter_->sandbox_level();
  request.input = std::move(input);
  auto adapter = adapter_;  // the cap may be unregistered while the call runs
  auto dispatching = adapter->dispatch(std::move(request));
  auto answered = co_await std::move(dispatching);
  // An adapter error becomes an execute_failed result, not an exception.
  if (!answered) co_return capability::ExecuteError::failed(answered.error().message());
  // Only result is filled; summary, attachments and session fields keep their empty defaults.
  capability::ExecOutput out;
  out.result = std::move(*answered);
  co_return out;
}

}  // namespace zelk::agent::bridge_adapter_cap
