/*
 * Reads provider manifests from TOML, carries the built-in ones as text, and fills credential
 * templates from the environment. A preset goes through the same parser as a caller's own text: a
 * lookup by name finds the constant, parses it afresh on that call, and reports a failure on
 * standard error instead of returning it. Template expansion is separate from parsing, so a
 * manifest can be read while the variables it names are unset.
 */
#include "adapter_bridge/providers.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "codec/codec.h"
#include "codec/text_forms.h"
#include "codec/toml.h"

namespace zelk::adapter_bridge::providers {

using codec::field;

ZELK_DEFINE_STRUCT(ProviderMeta, "ProviderMeta", field("id", &ProviderMeta::id),
                   field("protocol", &ProviderMeta::protocol),
                   field("short", &ProviderMeta::short_));

// The empty field list is still needed, because the AuthConfig table refers to
// zelk_fields_AuthNone.
ZELK_FIELDS(AuthNone);
ZELK_FIELDS(AuthBearerEnv, field("env_var", &AuthBearerEnv::env_var));
ZELK_FIELDS(AuthBearerStatic, field("token", &AuthBearerStatic::token));
ZELK_FIELDS(AuthHeaderTemplate, field("name", &AuthHeaderTemplate::name),
            field("value_template", &AuthHeaderTemplate::value_template));

// The tag sits beside the alternative's own keys in one table: type = "bearer_env" with env_var =
// "X" gives AuthBearerEnv{"X"}. The order of alternatives follows the std::variant in the header;
// a new one needs a struct, a field list and a row here.
ZELK_DEFINE_TAGGED(AuthConfig, "AuthConfig", "type",
                   codec::variant<AuthNone>("none", "None", zelk_fields_AuthNone),
                   codec::variant<AuthBearerEnv>("bearer_env", "BearerEnv",
                                                 zelk_fields_AuthBearerEnv),
                   codec::variant<AuthBearerStatic>("bearer_static", "BearerStatic",
                                                    zelk_fields_AuthBearerStatic),
                   codec::variant<AuthHeaderTemplate>("header_template", "HeaderTemplate",
                                                      zelk_fields_AuthHeaderTemplate));

// default is a C++ keyword, hence default_. Both keys may be missing, and nothing here checks that
// the default model is in the available list.
ZELK_DEFINE_STRUCT(ModelConfig, "ModelConfig",
                   field("default", &ModelConfig::default_).or_default(),
                   field("available", &ModelConfig::available).or_default());

// auth has no default, so a provider that needs no credential must say so with type = "none"
// instead of omitting the section.
ZELK_DEFINE_STRUCT(AdapterSection, "AdapterSection", field("base_url", &AdapterSection::base_url),
                   field("auth", &AdapterSection::auth),
                   field("models", &AdapterSection::models).or_default(),
                   field("features", &AdapterSection::features).or_default());

ZELK_DEFINE_STRUCT(ProviderManifest, "ProviderManifest", field("meta", &ProviderManifest::meta),
                   field("adapter", &ProviderManifest::adapter));

namespace {

// The raw string needs its toml delimiter: the short line contains a parenthesis followed directly
// by a quote, which would end a plain raw literal early. The TOML comments belong to the text that
// builtin_manifest_text returns.
constexpr std::string_view kGlm = R"toml(# providers/glm.toml — Zhipu AI (智谱) GLM, alpha.38
# Protocol: openai-compat (https://open.bigmodel.cn/dev/api)
[meta]
id = "glm"
protocol = "openai-compat"
short = "智谱 GLM-4 系列 (HTTP shim)"

[adapter]
base_url = "https://open.bigmodel.cn/api/paas/v4"

[adapter.auth]
type = "bearer_env"
env_var = "ZHIPUAI_API_KEY"

[adapter.models]
default = "glm-4-flash"
available = ["glm-4-flash", "glm-4", "glm-4-plus", "glm-4-air"]

[adapter.features]
stream = true
tools = true
)toml";

constexpr std::string_view kDoubao =
    R"toml(# providers/doubao.toml — ByteDance Doubao (Volcengine Ark), alpha.38
# Protocol: openai-compat (https://www.volcengine.com/docs/82379)
# Doubao model IDs are endpoint-specific: "ep-XXXXXXXXXX-XXXXX".
# Pass --model with such an ID, or set `model` in the call input (zelk call --input '{"model": "ep-..."}').
[meta]
id = "doubao"
protocol = "openai-compat"
short = "字节豆包 / 火山方舟 Ark (HTTP shim)"

[adapter]
base_url = "https://ark.cn-beijing.volces.com/api/v3"

[adapter.auth]
type = "bearer_env"
env_var = "ARK_API_KEY"

[adapter.models]
default = "doubao-pro-32k"
available = ["doubao-pro-32k", "doubao-lite-32k", "doubao-pro-4k"]

[adapter.features]
stream = true
tools = false
)toml";

constexpr std::string_view kKimi = R"toml(# providers/kimi.toml — Moonshot AI Kimi, alpha.38
# Protocol: openai-compat (https://platform.moonshot.cn/docs)
[meta]
id = "kimi"
protocol = "openai-compat"
short = "月之暗面 Kimi / Moonshot (HTTP shim)"

[adapter]
base_url = "https://api.moonshot.cn/v1"

[adapter.auth]
type = "bearer_env"
env_var = "MOONSHOT_API_KEY"

[adapter.models]
default = "moonshot-v1-8k"
available = ["moonshot-v1-8k", "moonshot-v1-32k", "moonshot-v1-128k"]

[adapter.features]
stream = true
tools = false
)toml";

// features is a map from name to bool, so an extra key such as vision needs no change to the codec
// tables.
constexpr std::string_view kOpenai = R"toml(# providers/openai.toml — OpenAI, alpha.38
# Protocol: openai-compat (https://platform.openai.com/docs/api-reference)
[meta]
id = "openai"
protocol = "openai-compat"
short = "OpenAI (GPT-4o / GPT-3.5-turbo)"

[adapter]
base_url = "https://api.openai.com/v1"

[adapter.auth]
type = "bearer_env"
env_var = "OPENAI_API_KEY"

[adapter.models]
default = "gpt-4o-mini"
available = ["gpt-4o", "gpt-4o-mini", "gpt-4-turbo", "gpt-3.5-turbo"]

[adapter.features]
stream = true
tools = true
vision = true
)toml";

constexpr std::string_view kDeepseek = R"toml(# providers/deepseek.toml — DeepSeek, alpha.38
# Protocol: openai-compat (https://api-docs.deepseek.com)
[meta]
id = "deepseek"
protocol = "openai-compat"
short = "DeepSeek 大模型 (HTTP shim)"

[adapter]
base_url = "https://api.deepseek.com/v1"

[adapter.auth]
type = "bearer_env"
env_var = "DEEPSEEK_API_KEY"

[adapter.models]
default = "deepseek-chat"
available = ["deepseek-chat", "deepseek-coder", "deepseek-reasoner"]

[adapter.features]
stream = true
tools = false
)toml";

// Uses a header template because the key travels bare in x-api-key, not as a bearer token. With
// ANTHROPIC_API_KEY set to k1, expand_auth_template turns value_template into k1.
constexpr std::string_view kAnthropic = R"toml([meta]
id = "anthropic"
protocol = "anthropic"
short = "Anthropic Claude (HTTP API)"

[adapter]
base_url = "https://api.anthropic.com/v1"

[adapter.auth]
type = "header_template"
name = "x-api-key"
value_template = "{env.ANTHROPIC_API_KEY}"

[adapter.models]
default = "claude-3-5-sonnet-20241022"
available = ["claude-3-5-sonnet-20241022", "claude-3-5-haiku-20241022", "claude-3-opus-20240229"]

[adapter.features]
stream = true
tools = true
vision = true
)toml";

// Searched by both builtin_manifest and builtin_manifest_text, so a new preset of this protocol
// needs its constant and one row. The anthropic text is left out on purpose of lookup:
// builtin_manifest finds nothing for that name, and builtin_anthropic_manifest serves it.
constexpr std::pair<std::string_view, std::string_view> kOpenaiCompatPresets[] = {
    {"glm", kGlm},
    {"doubao", kDoubao},
    {"kimi", kKimi},
    {"openai", kOpenai},
    {"deepseek", kDeepseek}};

// The value of the variable when it is set and UTF-8.
std::optional<std::string> env_text(const std::string& name) {
  // The pointer belongs to the environment and a later change to it may invalidate the text, so
  // the value is copied before returning. Unset and not UTF-8 look the same to the caller.
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || !codec::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

Result<ProviderManifest> parse_provider_manifest(std::string_view text) {
  return codec::from_toml<ProviderManifest>(text);
}

Error env_not_set_error(std::string_view name) {
  return Error("env `" + std::string(name) + "` not set");
}
Error auth_template_env_not_set_error(std::string_view name) {
  return Error("env `" + std::string(name) + "` not set (in auth template)");
}

// Consumes t from the left, one placeholder per round. With K=abc, "Bearer {env.K}!" first appends
// "Bearer ", then takes "env.K" as inner and appends abc, leaving "!" for the last round. Inserted
// values go straight to out and are not scanned again, so braces inside a credential stay as they
// are.
Result<std::string> expand_auth_template(std::string_view t) {
  std::string out;
  while (!t.empty()) {
    const auto open = t.find('{');
    // Without a brace, open is npos and substr yields the whole remainder, so the append has to
    // come before the break or trailing text would be lost.
    out.append(t.substr(0, open));
    if (open == std::string_view::npos) break;
    t.remove_prefix(open + 1);
    const auto close = t.find('}');
    const std::string_view inner = t.substr(0, close);
    // An unclosed brace makes inner the entire rest, and clearing t ends the loop. An unclosed
    // "{env.K" is therefore still expanded like a closed one.
    t = close == std::string_view::npos ? std::string_view() : t.substr(close + 1);
    if (inner.substr(0, 4) == "env.") {
      const std::string name(inner.substr(4));
      auto value = env_text(name);
      // The first unreadable variable fails the whole expansion; the partly built text is dropped.
      if (!value) return auth_template_env_not_set_error(name);
      out += *value;
    } else {
      out.append("{").append(inner).append("}");
    }
  }
  return out;
}

// The returned view points into a constant with static storage, so it stays valid for the life of
// the program. Unlike builtin_manifest, this lookup covers anthropic too.
std::optional<std::string_view> builtin_manifest_text(std::string_view name) {
  for (const auto& [preset, text] : kOpenaiCompatPresets)
    if (preset == name) return text;
  if (name == "anthropic") return kAnthropic;
  return std::nullopt;
}

// An unknown name and a preset that fails to parse both return none; only the second also writes a
// warning.
std::optional<ProviderManifest> builtin_manifest(std::string_view name) {
  for (const auto& [preset, text] : kOpenaiCompatPresets) {
    if (preset != name) continue;
    auto read = parse_provider_manifest(text);
    if (read) return std::move(*read);
    const std::string warning = "⚠ failed to parse bundled provider `" + std::string(preset) +
                                "`: " + read.error().message() + "\n";
    // Flushing standard output first keeps the warning after text already printed when both
    // streams go to the same terminal.
    std::fflush(stdout);
    std::fwrite(warning.data(), 1, warning.size(), stderr);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ProviderManifest> builtin_anthropic_manifest(std::string_view name) {
  if (name != "anthropic") return std::nullopt;
  auto read = parse_provider_manifest(kAnthropic);
  if (read) return std::move(*read);
  const std::string warning =
      "⚠ failed to parse bundled anthropic provider: " + read.error().message() + "\n";
  std::fflush(stdout);
  std::fwrite(warning.data(), 1, warning.size(), stderr);
  return std::nullopt;
}

}  // namespace zelk::adapter_bridge::providers
