#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "agent/bridge/bridge_exec.h"
#include "agent/capability.h"
#include "core/result.h"
#include "protocol/cap_entry.h"

namespace zelk::agent::node {
class CapabilitySet;
struct NodeState;
}  // namespace zelk::agent::node
namespace zelk::cli::auth_proxy_pool {
class AuthProxyPool;
}

// Building the bridged caps of caps.json into the running daemon: once at start, and again on
// the owner's reload, which makes the registry hold exactly what caps.json lists now.
namespace zelk::cli::caps_reload {

// What every entry's build shares.
struct BuildInputs {
  bool sandboxed = true;  // caller sandboxing (off under --no-sandbox: every cap trusts callers)
  std::optional<std::string> owner;  // the owner's fingerprint
  boost::asio::any_io_executor executor;
  std::shared_ptr<auth_proxy_pool::AuthProxyPool> pool;  // the credential proxies
  std::uint16_t api_port = 0;  // the local API, through which workflow caps call their nodes
};

// A built entry; `proxy_error` tells why a cap that wants the credential proxy got none.
struct Built {
  agent::capability::CapabilityPtr cap;
  std::optional<std::string> proxy_error;
};

// Why an entry cannot be built: `text` is the builder's own text ("cmd 不能空", the workflow's
// validation error, ...), `reason()` the same with the stage it failed at, as the daemon's
// start and the reload report it.
struct Refusal {
  enum class Stage { empty_cmd, sandbox_level, proxy_footgun, workflow, build };
  Stage stage;
  std::string text;
  std::string reason() const;
};

// The settings of a command entry's bridged cap (the credential proxy it wants included),
// before the cap is made of them.
struct Prepared {
  agent::bridge::bridge_exec::BridgeCapSettings settings;
  std::optional<std::string> proxy_error;
};

// The settings of a command entry (not a workflow), or why it cannot be built.
std::variant<Prepared, Refusal> prepare(const protocol::BridgeCapEntry& entry,
                                        const BuildInputs& in);

// The cap of one entry, or why it cannot be built. A command cap that wants the credential
// proxy asks the pool for the provider's proxy (starting one when there is none).
std::variant<Built, Refusal> build(const protocol::BridgeCapEntry& entry, const BuildInputs& in);

// The same with the refusal as its reason ("empty cmd and no workflowDef", "sandboxLevel
// parse failed: ...", "auth-proxy / sandbox foot-gun rejected: ...", "workflow build failed:
// ...", "build failed: ...").
std::variant<Built, std::string> build_entry(const protocol::BridgeCapEntry& entry,
                                             const BuildInputs& in);

// Marks the entry's id on the node as waiting for the owner's approval when the entry asks
// for it (a command cap with `requiresApproval`); an id already marked stays marked. True when
// the id was marked now.
bool apply_approval(const protocol::BridgeCapEntry& entry, agent::node::NodeState& node);

struct Skipped {
  std::string id;
  std::string reason;
};

struct ReloadOutcome {
  std::vector<agent::capability::CapabilityPtr> added;  // ids new to the registry
  std::vector<std::string> removed;
  std::vector<Skipped> skipped;
};

// Notes the ids that came from caps.json (the daemon start does, after registering them); a
// reload removes only such ids.
void note_caps_json_ids(std::set<std::string> ids);
std::set<std::string> caps_json_ids();
// Adds one id to them: a cap registered through the local API is kept in caps.json too.
void note_caps_json_id(std::string id);

// The node whose announcements a reload sends; set once the node runs. Without it (or once
// the node is gone) a reload announces nothing.
void announce_through(std::weak_ptr<agent::node::NodeState> node);

// Rebuilds every entry of caps.json and replaces the caps that came from it: new and changed
// ids are (re)registered, ids that caps.json no longer lists are removed; caps registered by
// other means stay. The network then learns of the difference in the background (on
// `in.executor`): an unregister message for the removed ids and a register message for the
// caps new to the registry (replaced ones are not announced again). A caps.json that exists but
// cannot be read or parsed refuses the reload and changes nothing; a cap whose credential proxy
// cannot start is skipped with the reason. Reloads take turns.
Result<ReloadOutcome> reload(agent::node::CapabilitySet& caps, const BuildInputs& in);

}  // namespace zelk::cli::caps_reload
