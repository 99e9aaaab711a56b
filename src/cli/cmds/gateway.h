#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/declare.h"
#include "core/result.h"

namespace zelk::cmds {
struct Gateway;
}

// Messaging-platform gateways: their registry gateways.json, the `gateway` command that
// edits it, and the supervisor that runs each registered gateway program under the daemon.
namespace zelk::cli::cmds::gateway {

// One gateway: its child program is "zelk-gateway-<platform>".
struct GatewayEntry {
  std::string name;
  std::string platform;
  std::map<std::string, std::string> env;  // given to the child, ordered by key

  friend bool operator==(const GatewayEntry&, const GatewayEntry&) = default;
};
ZELK_CODEC(GatewayEntry);

// The whole of gateways.json.
struct GatewayConfig {
  std::vector<GatewayEntry> gateways;

  friend bool operator==(const GatewayConfig&, const GatewayConfig&) = default;
};
ZELK_CODEC(GatewayConfig);

// The entries of gateways.json in the state directory; none when the file is absent.
// Fails with "read <path>: ..." or "parse <path>: ...".
Result<std::vector<GatewayEntry>> load_gateways();
// Writes gateways.json (mode 600, two-space indented, no final newline), replacing it
// atomically. Fails with the state directory's error or "write <path>: ...".
Result<void> save_gateways(const std::vector<GatewayEntry>& entries);

// The `gateway` command: list, add, remove. Output on standard output.
Result<void> run(const zelk::cmds::Gateway& args);

// The daemon's shutdown broadcast to its supervisors: set once, seen by every one.
struct GatewayShutdown {
  std::atomic<bool> requested{false};
};

// The environment a gateway child starts with: a few plain variables of the daemon's own
// (PATH, HOME, locale, terminal, temporary directory, user), then ZELK_API, ZELK_GATEWAY_TOKEN
// (when given), ZELK_GATEWAY_ID and the entry's own variables in key order. Nothing else of
// the daemon's environment (provider keys, the admin token) reaches the child.
std::vector<std::pair<std::string, std::string>> child_environment(
    const GatewayEntry& entry, const std::string& api_base,
    const std::optional<std::string>& token);

// Runs "zelk-gateway-<platform>" for one entry until shutdown: restarts it after it ends or
// fails to start, waiting 1, 2, 4, ... up to 60 seconds; kills its process group on shutdown.
// Messages on standard error, each beginning "[gateway:<name>]".
boost::asio::awaitable<void> supervise_gateway(GatewayEntry entry, std::string api_base,
                                               std::optional<std::string> token,
                                               std::shared_ptr<GatewayShutdown> shutdown);

// What serve starts once its local API is up: one supervisor per entry of gateways.json
// (none, after "[gateway-sup] load config failed: ..." on standard error, when the file
// cannot be read). Returns the broadcast to set at shutdown.
boost::asio::awaitable<std::shared_ptr<GatewayShutdown>> start_supervisors(
    std::string api_base, std::optional<std::string> token);

}  // namespace zelk::cli::cmds::gateway
