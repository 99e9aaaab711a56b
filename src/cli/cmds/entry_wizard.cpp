// The first-run wizard (owner identity, background daemon, an LLM attached) and the share
// card it ends with.
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/caps_store.h"
#include "cli/cmds/entry.h"
#include "cli/cmds/entry_internal.h"
#include "cli/cmds/llm_presets.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"

namespace zelk::cli::cmds::entry {

namespace fs = std::filesystem;
using detail::say;
using nlohmann::json;

namespace {

struct OauthCli {
  const char* provider;
  const char* cli;
  const char* program;
  const char* arg;
};
constexpr OauthCli kOauthClis[] = {{"anthropic", "claude", "claude", "/login"},
                                   {"openai", "codex", "codex", "login"}};

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// A line typed without echo; an empty text when it cannot be read.
std::string read_hidden_line() {
  struct termios saved {};
  const bool tty = ::isatty(0) && ::tcgetattr(0, &saved) == 0;
  if (tty) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSANOW, &quiet);
  }
  auto line = detail::read_stdin_line();
  if (tty) {
    ::tcsetattr(0, TCSANOW, &saved);
    say("\n");
  }
  return line ? *line : std::string();
}

// The cap of a preset registered with the daemon.
Result<void> register_preset(std::string_view base, const llm_presets::Preset& p,
                             const std::string& cli) {
  return register_cap(base, cli, p.command, p.short_description, p.description);
}

Result<void> paste_key(std::string_view base) {
  say("  API key (input hidden): ");
  std::string key = detail::trim(read_hidden_line());
  if (key.empty()) {
    say("  ✗ 空 key —— 跳过. 之后 `zelk auth set <key>` 补.\n");
    return ok();
  }
  std::string provider, cli;
  if (key.starts_with("sk-ant-")) {
    provider = "anthropic";
    cli = "claude";
  } else if (key.starts_with("sk-")) {
    provider = "openai";
    cli = "codex";
  } else {
    return Error(
        "无法从 key 前缀识别 provider（Anthropic 的 key 以 sk-ant- 开头，OpenAI 的以 sk- "
        "开头），跳过第 3 步；之后用 `zelk auth set` 显式指定 provider");
  }
  auto preset = llm_presets::find_preset(cli);
  if (!preset) return Error("internal: no `" + cli + "` preset");
  auto written = write_provider_key(provider, key);
  if (!written) return written.error();
  say("  ✓ " + provider + " key 存到 " + written->string() + " (mode 600)\n");
  if (!llm_presets::find_on_path(preset->program))
    say("  ⚠ 本机暂未装 `" + cli + "` CLI；cap 已注册但调用会 spawn 失败.\n    装一下：" +
        preset->install_hint + "\n");
  return register_preset(base, *preset, cli);
}

}  // namespace

Result<fs::path> write_provider_key(const std::string& provider, const std::string& key) {
  fs::path dir = core::zelk_home() / "auth-proxy";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error("create " + dir.string() + ": " + ec.message());
  fs::path path = dir / (provider + "-key.json");
  json body = {{"accessToken", key}};
  // Mode 600 from the moment the file exists: the key never sits readable by others.
  if (auto w = write_file_atomic(path, body.dump(2), FileMode::private_); !w)
    return w.error().context("write " + path.string());
  return path;
}

std::vector<std::pair<std::string, std::string>> detect_cli_logins() {
  std::vector<std::pair<std::string, std::string>> found;
  const char* home_env = std::getenv("HOME");
  auto on_path = [](const char* p) { return llm_presets::find_on_path(p).has_value(); };
  bool codex_file = false;
  if (home_env) {
    fs::path home(home_env);
    if ((path_exists(home / ".claude/.credentials.json") ||
         path_exists(home / ".zelk/auth-proxy/anthropic-key.json")) &&
        on_path("claude"))
      found.emplace_back("claude", "anthropic");
    if (path_exists(home / ".codex/auth.json") ||
        path_exists(home / ".zelk/auth-proxy/codex-key.json")) {
      codex_file = true;
      if (on_path("codex")) found.emplace_back("codex", "codex");
    }
  }
  if (!codex_file) {
    bool key_file =
        home_env && path_exists(fs::path(home_env) / ".zelk/auth-proxy/openai-key.json");
    if ((key_file || std::getenv("OPENAI_API_KEY")) && on_path("codex"))
      found.emplace_back("codex", "openai");
  }
  return found;
}

Result<void> oauth_login(const std::string& provider, const std::string& cli) {
  const OauthCli* row = nullptr;
  for (const OauthCli& r : kOauthClis)
    if (cli == r.cli) row = &r;
  if (!row) return Error("don't know how to OAuth-login `" + cli + "`");
  const std::string login = std::string(row->program) + " " + row->arg;
  say("\n  → 调起 `" + login + "` 完成 OAuth. 浏览器会弹一个授权页;\n" +
      "     授权完回到这个终端，zelk 自动接管 token.\n\n");
  core::process::SpawnOptions options;
  options.program = row->program;
  options.args = {row->arg};
  auto child = core::process::Process::spawn(options);
  if (!child) return Error("spawn `" + login + "`: " + child.error().message());
  int status = child->wait();
  int code = core::process::exit_code(status);
  if (code != 0) {
    std::string how = code >= 0 ? "exit status: " + std::to_string(code)
                      : status == core::process::kUnknownStatus
                          ? "exit status: could not be read"
                          : "signal: " + std::to_string(WTERMSIG(status));
    return Error("`" + login + "` exit " + how);
  }
  for (const auto& [c, p] : detect_cli_logins())
    if (c == cli) {
      say("  ✓ " + provider + " OAuth 完成，凭据落地. zelk 会自动读取.\n");
      return ok();
    }
  return Error("OAuth 跑完但没检测到 " + provider + " 凭据 —— 可能授权失败");
}

Result<void> first_run_wizard() {
  const std::string base(kBase);
  say("\nWelcome to zelk ✨\nThree steps to get chatting: identity, attach an LLM, start the "
      "daemon.\n\n[1/3] Create your owner identity (for cross-node trust)\n");
  // The owner set-up of `zelk init`, run as this program's own child on this terminal.
  auto init = detail::run_self({"init"});
  if (!init) return init.error().context("zelk init");
  if (*init != 0) return Error("zelk init exited with status " + std::to_string(*init));

  say("\n[2/3] Starting the daemon in the background...\n");
  if (!daemon_alive(base)) {
    if (auto spawned = spawn_background_daemon(); !spawned) return spawned;
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (daemon_alive(base)) break;
    }
  }
  if (!daemon_alive(base)) return Error("daemon failed to start — check ~/.zelk/daemon.log");
  say("✓ daemon up (" + base + ")\n");

  say("\n[3/3] Attach an LLM (3 选 1):\n");
  std::vector<std::string> installed;
  FirstInstalledCli clis({"codex", "claude", "ollama", "gemini", "brindlex"});
  while (auto id = clis.next()) installed.push_back(*id);
  auto logins = detect_cli_logins();
  const std::uint32_t def = logins.empty() ? 1 : 3;
  std::string names;
  for (const auto& [c, p] : logins) names += (names.empty() ? "" : ", ") + c;
  say("  [1] Paste API key" + std::string(10, ' ') +
      "(从 console.anthropic.com / platform.openai.com 拿 key，最直接)\n"
      "  [2] Browser sign-in        (Pro/Max/Plus 订阅；zelk 调用 claude /login / codex login "
      "让你授权)\n" +
      (logins.empty() ? std::string("  [3] Use existing CLI login (检测到：无 —— 这条选了会跳过)\n")
                      : "  [3] Use existing CLI login (检测到已登录: " + names + ")\n") +
      "  [0] Skip (之后随时 `zelk auth set` / `zelk auth login`)\n  Pick [" + std::to_string(def) +
      "]: ");
  auto answer = detail::read_stdin_line();
  if (!answer) return answer.error();
  const std::uint32_t choice = detail::parse_u32(detail::trim(*answer)).value_or(def);

  if (choice == 1) {
    if (auto r = paste_key(base); !r) say("  ✗ " + r.error().message() + "\n");
  } else if (choice == 2) {
    std::vector<const OauthCli*> offer;
    for (const OauthCli& r : kOauthClis)
      if (llm_presets::find_on_path(r.program)) offer.push_back(&r);
    if (offer.empty()) {
      say("  ✗ 没有任何支持 OAuth 的 CLI 在本机 (claude / codex). 装一个再试，或选 [1] 粘 key.\n");
    } else {
      std::string out = "  能跑 OAuth 的 provider:\n";
      for (std::size_t i = 0; i < offer.size(); ++i)
        out += "    " + std::to_string(i + 1) + ") " + offer[i]->cli + " → " + offer[i]->provider +
               "\n";
      say(out + "  Pick [1]: ");
      auto pick = detail::read_stdin_line();
      if (!pick) return pick.error();
      auto n = detail::parse_u32(detail::trim(*pick));
      std::size_t index = n ? (*n == 0 ? 0 : *n - 1) : 0;
      if (index < offer.size()) {
        if (auto r = oauth_login(offer[index]->provider, offer[index]->cli); !r) {
          say("  ✗ OAuth 失败: " + r.error().message() + "\n");
        } else if (auto preset = llm_presets::find_preset(offer[index]->cli)) {
          if (auto reg = register_preset(base, *preset, offer[index]->cli); !reg) return reg;
        }
      }
    }
  } else if (choice == 3) {
    if (logins.empty()) {
      say("  ✗ 没检测到本机 CLI 登录态. 选 [1] 粘 key 或 [2] 走 OAuth.\n");
    } else {
      std::size_t index = 0;
      if (logins.size() > 1) {
        std::string out = "  已登录的 CLI:\n";
        for (std::size_t i = 0; i < logins.size(); ++i)
          out += "    " + std::to_string(i + 1) + ") " + logins[i].first + "\n";
        say(out + "  Pick [1]: ");
        auto pick = detail::read_stdin_line();
        if (!pick) return pick.error();
        auto n = detail::parse_u32(detail::trim(*pick));
        index = n ? (*n == 0 ? 0 : *n - 1) : 0;
        if (index >= logins.size()) index = 0;
      }
      if (auto preset = llm_presets::find_preset(logins[index].first))
        if (auto reg = register_preset(base, *preset, logins[index].first); !reg) return reg;
    }
  } else if (!installed.empty()) {
    say("  跳过. 之后用 `zelk agent add " + installed.front() + "` 注册.\n");
  }

  say("\n");
  share_card(base);
  say("✓ Setup complete. Type a message to chat; `/help` lists commands.\n\n");
  return ok();
}

void share_card(std::string_view base) {
  auto info = get_json(std::string(base) + "/info");
  if (!info) return;
  std::optional<std::string> peer;
  std::vector<std::string> caps;
  if (info->is_object()) {
    if (info->contains("peerId") && (*info)["peerId"].is_string())
      peer = (*info)["peerId"].get<std::string>();
    if (info->contains("capabilities") && (*info)["capabilities"].is_array())
      for (const json& c : (*info)["capabilities"])
        if (c.is_string()) caps.push_back(c.get<std::string>());
  }
  if (!peer && caps.empty()) return;
  std::vector<std::string> local_only;
  for (const auto& entry : caps_store::load())
    if (entry.trust_caller) local_only.push_back(entry.id);
  auto is_local = [&](const std::string& id) {
    return std::find(local_only.begin(), local_only.end(), id) != local_only.end();
  };
  std::optional<std::string> shareable;
  for (const std::string& c : caps)
    if (c != "echo" && !is_local(c)) {
      shareable = c;
      break;
    }
  const std::string pid = peer.value_or("");
  std::string out = "─── share with friends ───\n";
  if (peer) out += "  peerId : " + *peer + "\n";
  if (shareable) {
    out += "  friend pastes:\n    zelk find --pid " + pid + " --cap " + *shareable +
           "\n    zelk call --peer-id " + pid + " --cap " + *shareable +
           " --input '{\"text\":\"hi\"}'\n";
    std::string listed;
    for (const std::string& c : caps)
      if (is_local(c)) listed += (listed.empty() ? "" : ", ") + c;
    if (!listed.empty())
      out +=
          "\n  local-only caps not included in share output (trustCaller=true): " + listed + "\n";
  } else {
    for (const std::string& c : caps)
      if (c != "echo") {
        out +=
            "  warning: all registered non-echo caps are trustCaller=true and local-only:\n"
            "      " +
            c +
            "\n  To publish a shareable LLM cap, run:\n    zelk auth set sk-ant-... && zelk "
            "publish llm claude\n";
        break;
      }
  }
  out += "\n";
  say(out);
}

}  // namespace zelk::cli::cmds::entry
