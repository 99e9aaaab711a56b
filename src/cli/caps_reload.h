#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "agent/capability.h"
#include "core/result.h"
#include "protocol/cap_entry.h"

namespace zelk::agent::node {
class CapabilitySet;
}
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

// The cap of one entry, or the reason it cannot be built ("empty cmd and no workflowDef",
// "sandboxLevel parse failed: ...", "auth-proxy / sandbox foot-gun rejected: ...",
// "workflow build failed: ...", "build failed: ...").
std::variant<Built, std::string> build_entry(const protocol::BridgeCapEntry& entry,
                                             const BuildInputs& in);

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

// Rebuilds every entry of caps.json and replaces the caps that came from it: new and changed
// ids are (re)registered, ids that caps.json no longer lists are removed; caps registered by
// other means stay. A caps.json that exists but cannot be read or parsed refuses the reload
// and changes nothing; a cap whose credential proxy cannot start is skipped with the reason.
// Reloads take turns.
Result<ReloadOutcome> reload(agent::node::CapabilitySet& caps, const BuildInputs& in);

}  // namespace zelk::cli::caps_reload
