#include "cli/cmds/entry.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "agent/text_util.h"
#include "cli/auth_proxy/providers.h"
#include "cli/cmds/serve.h"
#include "core/process.h"

namespace zelk::cli::cmds::entry {

using agent::ascii_lower;

std::optional<std::string> infer_provider(std::string_view id, std::string_view command) {
  const std::string haystack = ascii_lower(std::string(id) + " " + std::string(command));
  std::string base;
  const std::vector<std::string> words = ::zelk::cmds::serve::split_bridge_argv(command);
  if (!words.empty()) {
    base = ascii_lower(words.front());
    if (const auto slash = base.rfind('/'); slash != std::string::npos) base.erase(0, slash + 1);
  }
  if (base == "claude") return "anthropic";
  if (haystack.find("anthropic") != std::string::npos) return "anthropic";
  if (base == "codex") return "codex";
  if (base.starts_with("openai")) return "openai";
  if (haystack.find("openai") != std::string::npos || haystack.find("gpt") != std::string::npos)
    return "openai";
  return std::nullopt;
}

}  // namespace zelk::cli::cmds::entry

namespace zelk::cli::cmds::entry {

namespace {

// Whether the provider's credentials are stored: its key file or an outside agent's
// credential file (for openai also the codex sign-in's file).
bool oauth_credentials_stored(std::string_view provider) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return false;
  std::vector<auth_proxy::ProviderSpec> specs;
  if (auto spec = auth_proxy::find_provider_spec(provider)) specs.push_back(*spec);
  if (provider == "openai")
    if (auto codex = auth_proxy::find_provider_spec("codex")) specs.push_back(*codex);
  for (const auto& spec : specs) {
    std::vector<std::filesystem::path> paths{std::filesystem::path(home) / ".zelk" / "auth-proxy" /
                                             spec.key_filename};
    for (const auto& legacy : spec.legacy_files)
      paths.push_back(std::filesystem::path(home) / legacy);
    for (const auto& p : paths) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(p, ec)) return true;
    }
  }
  return false;
}

}  // namespace

Result<void> oauth_login(std::string_view provider, std::string_view tool) {
  std::vector<std::string> args;
  if (tool == "claude")
    args = {"/login"};
  else if (tool == "codex")
    args = {"login"};
  else
    return Error("don't know how to OAuth-login `" + std::string(tool) + "`");
  const std::string line = std::string(tool) + " " + args.front();
  std::printf("\n  → 调起 `%s` 完成 OAuth. 浏览器会弹一个授权页;\n", line.c_str());
  std::printf("     授权完回到这个终端，zelk 自动接管 token.\n\n");
  std::fflush(stdout);
  core::ChildCommand command;
  command.program = std::string(tool);
  command.args = args;
  auto exit = core::run_child(command);
  if (!exit) return std::move(exit).error().context("spawn `" + line + "`");
  if (!exit->success()) return Error("`" + line + "` exit " + core::exit_status_text(*exit));
  if (!oauth_credentials_stored(provider))
    return Error("OAuth 跑完但没检测到 " + std::string(provider) + " 凭据 —— 可能授权失败");
  std::printf("  ✓ %.*s OAuth 完成，凭据落地. zelk 会自动读取.\n",
              static_cast<int>(provider.size()), provider.data());
  return {};
}

}  // namespace zelk::cli::cmds::entry
