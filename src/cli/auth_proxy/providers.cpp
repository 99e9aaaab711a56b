#include "cli/auth_proxy/providers.h"

#include <cstdlib>
#include <set>

#include "codec/codec.h"
#include "core/files.h"

namespace zelk::cli::auth_proxy {

using codec::field;

ZELK_DEFINE_WORDS(WireFormat, "WireFormat", {WireFormat::anthropic, "anthropic"},
                  {WireFormat::openai, "openai"});

ZELK_DEFINE_WORDS(ProviderSource, "ProviderSource", {ProviderSource::builtin, "builtin"},
                  {ProviderSource::recommended, "recommended"}, {ProviderSource::user, "user"});

ZELK_DEFINE_STRUCT(ProviderSpec, "ProviderSpec", field("id", &ProviderSpec::id),
                   field("display", &ProviderSpec::display),
                   field("upstream", &ProviderSpec::upstream),
                   field("wire_format", &ProviderSpec::wire_format),
                   field("key_filename", &ProviderSpec::key_filename),
                   field("key_prefixes", &ProviderSpec::key_prefixes).or_default(),
                   field("keychain_service", &ProviderSpec::keychain_service).write_null(),
                   field("legacy_files", &ProviderSpec::legacy_files).or_default(),
                   field("env_keys", &ProviderSpec::env_keys).or_default(),
                   field("source", &ProviderSpec::source).or_default());

std::string_view display(WireFormat format) {
  return format == WireFormat::anthropic ? "Anthropic" : "OpenAI";
}

namespace {

ProviderSpec spec(std::string id, std::string display, std::string upstream, WireFormat format,
                  std::vector<std::string> prefixes, std::vector<std::string> legacy,
                  std::vector<std::string> env, std::optional<std::string> keychain,
                  ProviderSource source) {
  ProviderSpec s;
  s.key_filename = id + "-key.json";
  s.id = std::move(id);
  s.display = std::move(display);
  s.upstream = std::move(upstream);
  s.wire_format = format;
  s.key_prefixes = std::move(prefixes);
  s.keychain_service = std::move(keychain);
  s.legacy_files = std::move(legacy);
  s.env_keys = std::move(env);
  s.source = source;
  return s;
}

bool is_unicode_space(char32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Trims Unicode white space of the common one- to three-byte forms at both ends.
std::string_view trim_unicode(std::string_view s) {
  auto lead = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (c < 0x80) return is_unicode_space(c) ? 1 : 0;
    if (c == 0xc2 && t.size() >= 2) {
      char32_t v = (static_cast<unsigned char>(t[1]) & 0x3f) | 0x80;
      return is_unicode_space(v) ? 2 : 0;
    }
    if ((c & 0xf0) == 0xe0 && t.size() >= 3) {
      char32_t v = ((c & 0x0f) << 12) | ((static_cast<unsigned char>(t[1]) & 0x3f) << 6) |
                   (static_cast<unsigned char>(t[2]) & 0x3f);
      return is_unicode_space(v) ? 3 : 0;
    }
    return 0;
  };
  while (std::size_t n = lead(s)) s.remove_prefix(n);
  for (;;) {
    if (s.empty()) break;
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    std::string_view last = s.substr(start);
    if (lead(last) == last.size() && !last.empty())
      s.remove_suffix(last.size());
    else
      break;
  }
  return s;
}

}  // namespace

const std::vector<ProviderSpec>& builtin_provider_specs() {
  static const std::vector<ProviderSpec> specs = {
      spec("anthropic", "Anthropic (claude.ai / API)", "https://api.anthropic.com",
           WireFormat::anthropic, {"sk-ant-"}, {".claude/.credentials.json"}, {"ANTHROPIC_API_KEY"},
           "Claude Code-credentials", ProviderSource::builtin),
      spec("openai", "OpenAI (api.openai.com)", "https://api.openai.com", WireFormat::openai,
           {"sk-proj-", "sk-svcacct-"}, {}, {"OPENAI_API_KEY"}, std::nullopt,
           ProviderSource::builtin),
      spec("codex", "OpenAI Codex (ChatGPT Plus/Pro OAuth)",
           "https://chatgpt.com/backend-api/codex", WireFormat::openai, {}, {".codex/auth.json"},
           {}, std::nullopt, ProviderSource::builtin),
      spec("deepseek", "DeepSeek (OpenAI-compatible)", "https://api.deepseek.com",
           WireFormat::openai, {}, {}, {"DEEPSEEK_API_KEY"}, std::nullopt,
           ProviderSource::recommended),
      spec("kimi", "Moonshot Kimi (OpenAI-compatible)", "https://api.moonshot.cn",
           WireFormat::openai, {}, {}, {"MOONSHOT_API_KEY", "KIMI_API_KEY"}, std::nullopt,
           ProviderSource::recommended),
      spec("glm", "Zhipu GLM (OpenAI-compatible)", "https://open.bigmodel.cn/api/paas/v4",
           WireFormat::openai, {}, {}, {"ZHIPUAI_API_KEY", "GLM_API_KEY"}, std::nullopt,
           ProviderSource::recommended),
      spec("doubao", "ByteDance Doubao / ARK", "https://ark.cn-beijing.volces.com/api/v3",
           WireFormat::openai, {}, {}, {"ARK_API_KEY", "DOUBAO_API_KEY"}, std::nullopt,
           ProviderSource::recommended),
      spec("openrouter", "OpenRouter aggregator", "https://openrouter.ai/api/v1",
           WireFormat::openai, {"sk-or-"}, {}, {"OPENROUTER_API_KEY"}, std::nullopt,
           ProviderSource::recommended),
  };
  return specs;
}

std::optional<std::filesystem::path> providers_json_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return std::filesystem::path(home) / ".zelk" / "providers.json";
}

std::vector<ProviderSpec> load_user_provider_specs() {
  auto path = providers_json_path();
  if (!path) return {};
  auto text = read_file(*path);
  if (!text) return {};
  auto specs = codec::from_json<std::vector<ProviderSpec>>(*text);
  if (!specs) return {};
  for (auto& s : *specs) s.source = ProviderSource::user;
  return std::move(*specs);
}

std::vector<ProviderSpec> provider_specs() {
  auto out = load_user_provider_specs();
  std::set<std::string, std::less<>> taken;
  for (const auto& s : out) taken.insert(s.id);
  for (const auto& s : builtin_provider_specs())
    if (!taken.contains(s.id)) out.push_back(s);
  return out;
}

std::optional<ProviderSpec> find_provider_spec(std::string_view id) {
  std::string wanted(trim_unicode(id));
  for (auto& c : wanted)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto& s : provider_specs())
    if (s.id == wanted) return std::move(s);
  return std::nullopt;
}

}  // namespace zelk::cli::auth_proxy
