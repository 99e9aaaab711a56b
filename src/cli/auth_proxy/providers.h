#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/declare.h"

// The model providers that the credential proxy can reach: the built-in ones and the owner's
// own list in ~/.zelk/providers.json, which overrides a built-in of the same id.
namespace zelk::cli::auth_proxy {

// The request format a provider speaks; "wire_format" of a provider, written "anthropic" or
// "openai".
enum class WireFormat { anthropic, openai };
ZELK_CODEC(WireFormat);

// "Anthropic" or "OpenAI": how messages name the format.
std::string_view display(WireFormat format);

// Where a provider entry comes from: the three primary built-ins, the further built-ins, or
// providers.json.
enum class ProviderSource { builtin, recommended, user };
ZELK_CODEC(ProviderSource);

struct ProviderSpec {
  std::string id;
  std::string display;
  std::string upstream;  // base URL of the provider's HTTP API
  WireFormat wire_format = WireFormat::anthropic;
  std::string key_filename;               // the key file in ~/.zelk/auth-proxy
  std::vector<std::string> key_prefixes;  // how a pasted key of this provider begins
  std::optional<std::string> keychain_service;
  std::vector<std::string> legacy_files;  // outside agents' credential files, relative to HOME
  std::vector<std::string> env_keys;      // variables that may hold a key, in preference order
  ProviderSource source = ProviderSource::user;

  friend bool operator==(const ProviderSpec&, const ProviderSpec&) = default;
};
ZELK_CODEC(ProviderSpec);

// The domain of the outside coding agent's hosted backend (the `codex` upstream); a proxy
// whose upstream names it forwards only "/responses".
inline constexpr std::string_view kHostedBackendDomain = "chatgpt.com";

// The eight built-in providers, in their listing order.
const std::vector<ProviderSpec>& builtin_provider_specs();

// $HOME/.zelk/providers.json; none when HOME is unset.
std::optional<std::filesystem::path> providers_json_path();
// The entries of providers.json in file order, each of source `user`; empty when the file is
// absent, unreadable or invalid as a whole. Never fails.
std::vector<ProviderSpec> load_user_provider_specs();
// The user's entries, then the built-ins whose id no user entry takes. Read anew every call.
std::vector<ProviderSpec> provider_specs();
// The provider whose id equals `id` trimmed and with ASCII capitals lowered.
std::optional<ProviderSpec> find_provider_spec(std::string_view id);

}  // namespace zelk::cli::auth_proxy
