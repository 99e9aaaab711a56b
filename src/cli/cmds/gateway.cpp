#include "cli/cmds/gateway.h"

#include "codec/codec.h"

namespace zelk::cli::cmds::gateway {

using codec::field;

ZELK_DEFINE_STRUCT(GatewayEntry, "GatewayEntry", field("name", &GatewayEntry::name),
                   field("platform", &GatewayEntry::platform),
                   field("env", &GatewayEntry::env).or_default());

ZELK_DEFINE_STRUCT(GatewayConfig, "GatewayConfig",
                   field("gateways", &GatewayConfig::gateways).or_default());

}  // namespace zelk::cli::cmds::gateway
