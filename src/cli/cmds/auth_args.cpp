#include "cli/cmds/auth_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

Result<ApprovalDecision> parse_approval_decision(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "allow" || lower == "a") return ApprovalDecision::allow;
  if (lower == "deny" || lower == "d") return ApprovalDecision::deny;
  return Error("invalid --decision " + lower + " (expected: allow | deny)", Errc::invalid_data);
}

namespace {

constexpr const char* kTokenHelp =
    "Consent write-gate token. Defaults to ZELK_AUTH_TOKEN env (ZELK_CONSENT_AUTH_TOKEN legacy "
    "fallback through alpha.57)";

// `--decision`: free text for the parser (no listed values), read by the decision parser when
// the structure is filled, so a refused word ends the parse with that parser's message.
cli::parser::Arg<AuthApproveArgs> decision_arg() {
  auto a = opt("decision", &AuthApproveArgs::decision);
  a.d.kind = cli::parser::Kind::text;
  a.d.choices.clear();
  a.d.fill = [](const cli::parser::ArgDecl& self, cli::parser::Matches& m,
                void* obj) -> Result<void> {
    auto& member = static_cast<AuthApproveArgs*>(obj)->decision;
    member.reset();
    auto it = m.values.find(self.id);
    if (it == m.values.end() || it->second.empty()) return {};
    std::string text = std::move(it->second.back());
    m.values.erase(it);
    auto decision = parse_approval_decision(text);
    if (!decision) return std::move(decision).error();
    member = *decision;
    return {};
  };
  return a.help(
      "Non-interactive decision (alpha.55 carry-forward C.5 workaround for the Windows ConPTY "
      "double-byte TUI bug). When set with `--id`, skips the interactive prompt and posts the "
      "decision directly. Accepts `allow` or `deny`; case-insensitive");
}

}  // namespace

cli::parser::Command<Auth> auth_command() {
  auto c = command<Auth>("auth");
  c.subcommand(
       &Auth::command,
       command<AuthSet>("set")
           .about("粘一个 LLM API key，zelk 自动识别 provider + 存好. 不会回显完整 key. "
                  "zelk auth set sk-ant-...                              ← Anthropic "
                  "zelk auth set --provider deepseek <key>               ← 已收录 provider "
                  "zelk auth set --provider groq                         \\ --upstream "
                  "https://api.groq.com/openai/v1 \\ --format openai gsk_xxx"
                  "                ← 加新 upstream")
           .arg(pos("key", &AuthSet::key).help("API key (留空走 stdin 提示，避免进 shell history)"))
           .arg(opt("provider", &AuthSet::provider).help("强制指定 provider. 不传按 key 前缀推断"))
           .arg(opt("upstream", &AuthSet::upstream)
                    .help("加新 upstream 时给它的 URL. 配合 --provider <id> --format 用"))
           .arg(opt("format", &AuthSet::format)
                    .help("加新 upstream 时声明它的 wire format. anthropic / openai")))
      .subcommand(&Auth::command,
                  command<AuthStatus>("status").about("列出所有可用 provider + 它们是否已配 key"))
      .subcommand(&Auth::command, command<AuthUnset>("unset")
                                      .about("删某个 provider 的 key 文件")
                                      .arg(pos("provider", &AuthUnset::provider)))
      .subcommand(&Auth::command,
                  command<AuthProviders>("providers")
                      .about("列出所有内置 + recommended + 用户自定义 provider 的详情"))
      .subcommand(&Auth::command,
                  command<AuthLogin>("login")
                      .about("用底层 LLM CLI 的浏览器 OAuth 流程登录某 provider，登录完凭据落 "
                             "Keychain/文件 zelk 自动读取. anthropic 需要 claude CLI；openai "
                             "需要 codex CLI")
                      .arg(pos("provider", &AuthLogin::provider).help("anthropic / openai")))
      .subcommand(
          &Auth::command,
          command<AuthList>("list")
              .about("alpha.55 (cycle 10 scaffold): 列出当前 active capability grants. 现阶段返回 "
                     "mock data，等 ConsentStore 落盘后会改 read live store")
              .arg(opt("json", &AuthListArgs::json)
                       .help("Emit JSON array (machine-readable, matches auth-list-schema.md)"))
              .arg(opt("sort", &AuthListArgs::sort)
                       .default_text("granted-at")
                       .help("Sort key. Default `granted-at` = newest first; `until` = nearest "
                             "expiry first (nulls last, tie-break granted_at desc)"))
              .arg(opt("mock", &AuthListArgs::mock)
                       .help("Use the in-binary fixture instead of hitting the running daemon's "
                             "`/consent/list`. Reserved for offline demos + unit tests; live use "
                             "should leave this off so operators see real grant state")))
      .subcommand(&Auth::command,
                  command<AuthApprove>("approve")
                      .about("Prompt through pending approval-gate requests and allow/deny them")
                      .arg(opt("id", &AuthApproveArgs::id)
                               .help("Request id to decide. Omit to prompt through all pending "
                                     "approvals"))
                      .arg(decision_arg()))
      .subcommand(
          &Auth::command,
          command<AuthDeny>("deny")
              .about("Deny an actor by actor_id, peer_id, or alias")
              .arg(pos("actor", &AuthDenyArgs::actor).help("Actor id, peer id, or alias to deny"))
              .arg(opt("token", &AuthDenyArgs::token).help(kTokenHelp)))
      .subcommand(&Auth::command,
                  command<AuthRevoke>("revoke")
                      .about("Revoke one active consent grant by grant_id")
                      .arg(pos("grant_id", &AuthRevokeArgs::grant_id).help("Grant id to revoke"))
                      .arg(opt("token", &AuthRevokeArgs::token).help(kTokenHelp)));
  return c.subcommand_required().about(
      "粘 API key 接 LLM. 最少信息：`zelk auth set sk-ant-...` 一句完事. 自动按 key 前缀识别 "
      "anthropic / openai，写到 ~/.zelk/auth-proxy/，chmod 600");
}

}  // namespace zelk::cmds
