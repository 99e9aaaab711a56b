#pragma once

#include <map>
#include <string>
#include <vector>

#include "codec/declare.h"

// Messaging-platform gateways, configured in gateways.json and started by the daemon.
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

}  // namespace zelk::cli::cmds::gateway
