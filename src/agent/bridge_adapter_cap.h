#pragma once

#include <memory>

#include "adapter_bridge/adapter.h"
#include "agent/capability.h"

// A cap served by the adapter bridge: each call runs the cap's command line as a sandboxed
// child behind its own credential proxy, and the child's answer becomes the cap's result.
namespace zelk::agent::bridge_adapter_cap {

class BridgeAdapterCapability final : public capability::Capability {
 public:
  // The adapter is started already.
  BridgeAdapterCapability(protocol::CapabilityDescriptor descriptor,
                          std::shared_ptr<const adapter_bridge::BridgeAdapter> adapter);

  const protocol::CapabilityDescriptor& descriptor() const override { return descriptor_; }
  const adapter_bridge::BridgeAdapter& adapter() const { return *adapter_; }

  // A call with an empty context.
  boost::asio::awaitable<capability::ExecResult> execute(nlohmann::json input) const override;
  // Hands the call to the adapter under a fresh task id; {"text"} is the result, a failure
  // is "execute failed: {}" with the adapter's text.
  boost::asio::awaitable<capability::ExecResult> execute_with_context(
      capability::ExecContext ctx, nlohmann::json input) const override;

 private:
  protocol::CapabilityDescriptor descriptor_;
  std::shared_ptr<const adapter_bridge::BridgeAdapter> adapter_;
};

}  // namespace zelk::agent::bridge_adapter_cap
