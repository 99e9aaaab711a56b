#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "agent/capability.h"
#include "agent/node.h"
#include "cli/api/state.h"
#include "codec/declare.h"
#include "http/message.h"
#include "http/server.h"
#include "protocol/cap_entry.h"
#include "protocol/cap_list.h"
#include "protocol/cap_register.h"

// The SDK registration socket (GET /register): an agent process on this machine offers caps
// over a WebSocket, says "hello" with them, and then answers the calls made to them. Frames
// are protocol::ClientFrame and protocol::ServerFrame as compact JSON text messages.
//
// The socket needs the admin token: the X-Zelk-Admin-Token header of the upgrade request or
// the hello's ownerToken, compared in constant time; without it the hello is answered with
// an "error" frame and the connection closes. On close a connection removes only the caps it
// registered that are still its own (a later registration of the same id by someone else is
// left in place).
namespace zelk::cli::api::caps {

namespace detail {
struct Connection;
}

// The body of POST /access: "public", "gated" or "friends", "unlisted" or "private".
struct AccessReq {
  std::string level;
};
ZELK_CODEC(AccessReq);

// The access level as GET and POST /access and GET /info give it: "public", "gated" or
// "unlisted".
std::string_view visibility_wire(agent::node::NodeVisibility visibility);

// The descriptor of an offered cap: kind absent gives tool; absent schemas are
// {"type":"object"}; no shortDescription gives the description; empty taskExamples absent.
protocol::CapabilityDescriptor publisher_descriptor(const protocol::PublisherCapability& cap,
                                                    protocol::CapabilityKind kind);

// A cap offered over the socket, as the agent node runs it: a call becomes a "task" frame
// and waits (at most 30 s) for the agent process's "result" or "error".
class WsBridgedCap : public agent::capability::Capability {
 public:
  WsBridgedCap(protocol::CapabilityDescriptor descriptor, std::shared_ptr<detail::Connection> conn);
  ~WsBridgedCap() override;
  const protocol::CapabilityDescriptor& descriptor() const override { return descriptor_; }
  boost::asio::awaitable<agent::capability::ExecResult> execute(
      nlohmann::json input) const override;

 private:
  protocol::CapabilityDescriptor descriptor_;
  std::shared_ptr<detail::Connection> conn_;
};

// Runs one registration session on an open socket until the connection ends.
boost::asio::awaitable<void> serve_publisher_socket(state::AppState state,
                                                    std::shared_ptr<http::WebSocket> ws);

// The variable through which a bridged coding-agent tool is pointed at its configuration
// home, judged by the cap's name: CODEX_HOME, CLAUDE_CONFIG_DIR, GEMINI_HOME, or none.
std::optional<std::string> driver_home_env_var(std::string_view name);

// The caps.json entry of a registration body: mode and output defaulted, the workflow
// definition parsed (left out when it does not read), envPassthrough, bridgeProxy and
// requiresApproval dropped.
protocol::BridgeCapEntry into_entry(protocol::CapRegisterReq req);

// POST /capabilities/register: checks the body, builds and registers the cap (replacing one of
// the same id), records it in caps.json, then derives its tags from its AGENTS.md and
// announces the node's caps in the background. 200 {"id", "kind" (workflow caps only), "ok":
// true}; 400 or 500 with a
// plain-text reason.
boost::asio::awaitable<http::Response> register_cap(state::AppState state, http::Request req);
// PUT /capabilities/{id}/strategy: rebuilds the command cap of caps.json's entry with the
// body's session strategy (the proxy-mediated one also turns useAuthProxy on), replaces the
// running cap and the entry (under the registry's lock). 200 {"id", "ok", "strategy"}; 400,
// 404 or 500 with a plain-text reason.
boost::asio::awaitable<http::Response> set_strategy(state::AppState state, http::Request req);
// The handler of one of this area's routes (the SDK socket, the access level, derived tags
// and cap removal), or an empty handler for a route it does not serve.
http::Handler handler_for(std::string_view method, std::string_view path,
                          const state::AppState& state);

// GET /register: the WebSocket upgrade, then serve_publisher_socket.
boost::asio::awaitable<http::Response> ws_register(state::AppState state, http::Request req);

}  // namespace zelk::cli::api::caps
