#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/declare.h"
#include "core/result.h"

// Bridge manifests: a short TOML document describing a cap served by an outside command-line
// tool (or a model's HTTP endpoint reached through `zelk llm-http`), optionally behind the
// credential-injecting proxy. The `install` command turns one into a cap registration.
namespace zelk::adapter_bridge {

struct BridgeMeta {
  std::string id;
  std::string protocol;
  std::string short_;
};

struct BridgeProxySection {
  std::string upstream_base_url;
  std::string inject_env;
  std::string secret_env;
  std::string auth_style;
};

struct BridgeAdapterSection {
  std::string transport;
  std::string cmd;
  std::optional<std::string> base_url;
  std::vector<std::string> env_passthrough;
  std::string stdin_mode = "stdin-text";
  std::string output_mode = "text-lines";
  std::optional<BridgeProxySection> proxy;
};

struct BridgeProviderManifest {
  BridgeMeta meta;
  BridgeAdapterSection adapter;
};

ZELK_CODEC(BridgeMeta);
ZELK_CODEC(BridgeProxySection);
ZELK_CODEC(BridgeAdapterSection);
ZELK_CODEC(BridgeProviderManifest);

// Reads a bridge manifest; the TOML reader's failure (with path and position) otherwise.
Result<BridgeProviderManifest> parse_bridge_manifest(std::string_view text);

}  // namespace zelk::adapter_bridge
