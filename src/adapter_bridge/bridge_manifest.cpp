/*
 * Maps TOML bridge manifests onto the structs declared in the header. The field tables name each
 * key and decide which may be left out, the small functions above them supply fallback texts, and
 * parse_bridge_manifest hands the outermost struct to the codec, which reads the nested sections
 * through their own tables.
 */
#include "adapter_bridge/bridge_manifest.h"

#include "codec/codec.h"
#include "codec/toml.h"

namespace zelk::adapter_bridge {

using codec::field;

namespace {
// Repeats the initializer of BridgeAdapterSection::stdin_mode, so a struct built in code and one
// read from TOML agree; change both together.
std::string default_stdin_mode() {
  return "stdin-text";
}
std::string default_output_mode() {
  return "text-lines";
}
}  // namespace

// The key "short" maps to short_ because short is a C++ keyword.
ZELK_DEFINE_STRUCT(BridgeMeta, "BridgeMeta", field("id", &BridgeMeta::id),
                   field("protocol", &BridgeMeta::protocol), field("short", &BridgeMeta::short_));

// No key here has a default, so a proxy section is given completely or left out as a whole.
ZELK_DEFINE_STRUCT(BridgeProxySection, "BridgeProxySection",
                   field("upstream_base_url", &BridgeProxySection::upstream_base_url),
                   field("inject_env", &BridgeProxySection::inject_env),
                   field("secret_env", &BridgeProxySection::secret_env),
                   field("auth_style", &BridgeProxySection::auth_style));

// Only transport lacks a default: a manifest with neither cmd nor base_url gets past this table,
// so whoever uses the result has to check for the one its transport needs.
ZELK_DEFINE_STRUCT(BridgeAdapterSection, "BridgeAdapterSection",
                   field("transport", &BridgeAdapterSection::transport),
                   field("cmd", &BridgeAdapterSection::cmd).or_default(),
                   field("base_url", &BridgeAdapterSection::base_url).or_default(),
                   field("env_passthrough", &BridgeAdapterSection::env_passthrough).or_default(),
                   field("stdin_mode", &BridgeAdapterSection::stdin_mode).or_default([] {
                     return default_stdin_mode();
                   }),
                   field("output_mode", &BridgeAdapterSection::output_mode).or_default([] {
                     return default_output_mode();
                   }),
                   field("proxy", &BridgeAdapterSection::proxy).or_default());

ZELK_DEFINE_STRUCT(BridgeProviderManifest, "BridgeProviderManifest",
                   field("meta", &BridgeProviderManifest::meta),
                   field("adapter", &BridgeProviderManifest::adapter));

Result<BridgeProviderManifest> parse_bridge_manifest(std::string_view text) {
  return codec::from_toml<BridgeProviderManifest>(text);
}

}  // namespace zelk::adapter_bridge
