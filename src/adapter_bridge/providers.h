#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/declare.h"
#include "core/result.h"

// Provider manifests: a model provider reached over HTTP (identifier, wire protocol, base
// URL, how a request gets its credential, models, features), and the six presets built into
// the program.
namespace zelk::adapter_bridge::providers {

struct ProviderMeta {
  std::string id;
  std::string protocol;  // "openai-compat", "anthropic", ...
  std::string short_;
};

struct AuthNone {};
struct AuthBearerEnv {
  std::string env_var;
};
struct AuthBearerStatic {
  std::string token;
};
struct AuthHeaderTemplate {
  std::string name;
  std::string value_template;  // "{env.NAME}" placeholders
};
// Tagged by "type": "none", "bearer_env", "bearer_static", "header_template".
using AuthConfig = std::variant<AuthNone, AuthBearerEnv, AuthBearerStatic, AuthHeaderTemplate>;

struct ModelConfig {
  std::string default_;
  std::vector<std::string> available;
};

struct AdapterSection {
  std::string base_url;
  AuthConfig auth;
  ModelConfig models;
  std::map<std::string, bool> features;
};

struct ProviderManifest {
  ProviderMeta meta;
  AdapterSection adapter;
};

ZELK_CODEC(ProviderMeta);
ZELK_CODEC(AuthNone);
ZELK_CODEC(AuthBearerEnv);
ZELK_CODEC(AuthBearerStatic);
ZELK_CODEC(AuthHeaderTemplate);
ZELK_CODEC(AuthConfig);
ZELK_CODEC(ModelConfig);
ZELK_CODEC(AdapterSection);
ZELK_CODEC(ProviderManifest);

// Reads a provider manifest; the TOML reader's failure (with path and position) otherwise.
Result<ProviderManifest> parse_provider_manifest(std::string_view text);

// "env `{}` not set": the variable of a bearer_env rule cannot be read.
Error env_not_set_error(std::string_view name);
// "env `{}` not set (in auth template)": a placeholder's variable cannot be read.
Error auth_template_env_not_set_error(std::string_view name);

// The template with every "{env.NAME}" replaced by the variable's value; other placeholders
// are written back (an unterminated one gains its "}").
Result<std::string> expand_auth_template(std::string_view value_template);

// The preset of glm, doubao, kimi, openai or deepseek (exact name); none otherwise. A preset
// that does not read writes "⚠ failed to parse bundled provider `{}`: {}" to standard error.
std::optional<ProviderManifest> builtin_manifest(std::string_view name);
// The Anthropic preset for exactly "anthropic"; none otherwise.
std::optional<ProviderManifest> builtin_anthropic_manifest(std::string_view name);

// The preset texts (for tests and tooling that read them with another TOML reader).
std::optional<std::string_view> builtin_manifest_text(std::string_view name);

}  // namespace zelk::adapter_bridge::providers
