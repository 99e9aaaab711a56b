#include "cli/cmds/slash_commands.h"

#include <algorithm>

namespace zelk::cli::cmds::slash_commands {

namespace {

using N = std::string_view;
constexpr N kPublish[] = {"/publish", "/expose"};
constexpr N kCap[] = {"/cap", "/caps", "/agent", "/agents"};
constexpr N kRm[] = {"/rm"};
constexpr N kUse[] = {"/use"};
constexpr N kSoul[] = {"/soul"};
constexpr N kDescribe[] = {"/describe"};
constexpr N kFind[] = {"/find"};
constexpr N kPeer[] = {"/peer", "/peers"};
constexpr N kChat[] = {"/chat"};
constexpr N kMode[] = {"/mode"};
constexpr N kK[] = {"/k"};
constexpr N kRound[] = {"/round"};
constexpr N kInvite[] = {"/invite"};
constexpr N kKick[] = {"/kick"};
constexpr N kCurrent[] = {"/current", "/targets"};
constexpr N kPet[] = {"/pet"};
constexpr N kSet[] = {"/set"};
constexpr N kWorkflow[] = {"/workflow"};
constexpr N kRoom[] = {"/room"};
constexpr N kRoundtable[] = {"/roundtable"};
constexpr N kFiles[] = {"/files", "/workspace"};
constexpr N kAttach[] = {"/attach"};
constexpr N kDiff[] = {"/diff"};
constexpr N kSession[] = {"/session"};
constexpr N kReset[] = {"/reset", "/new"};
constexpr N kTranscript[] = {"/transcript"};
constexpr N kTimeout[] = {"/timeout"};
constexpr N kRefresh[] = {"/refresh"};
constexpr N kClear[] = {"/clear"};
constexpr N kTrace[] = {"/trace"};
constexpr N kTask[] = {"/task"};
constexpr N kActivity[] = {"/activity"};
constexpr N kTools[] = {"/tools"};
constexpr N kInterrupt[] = {"/interrupt"};
constexpr N kApprovals[] = {"/approvals"};
constexpr N kApprove[] = {"/approve"};
constexpr N kDeny[] = {"/deny"};
constexpr N kMe[] = {"/me", "/whoami"};
constexpr N kTrust[] = {"/trust"};
constexpr N kBackup[] = {"/backup"};
constexpr N kAccess[] = {"/access"};
constexpr N kSandbox[] = {"/sandbox"};
constexpr N kQuota[] = {"/quota"};
constexpr N kLog[] = {"/log"};
constexpr N kHelp[] = {"/help", "/?"};
constexpr N kStatus[] = {"/status"};
constexpr N kDoctor[] = {"/doctor"};
constexpr N kInstallSkill[] = {"/install-skill"};
constexpr N kUpdate[] = {"/update"};
constexpr N kStop[] = {"/stop"};
constexpr N kExit[] = {"/exit", "/quit"};
constexpr N kLogout[] = {"/logout", "/switch", "/switch-owner"};

constexpr N kCatCap = "管理 cap";
constexpr N kCatFind = "发现";
constexpr N kCatChat = "聊天 / 协作";
constexpr N kCatFiles = "文件 / Workspace";
constexpr N kCatSession = "Session";
constexpr N kCatTask = "任务 / 审批";
constexpr N kCatNet = "网络 / 身份";
constexpr N kCatOps = "安全 / 运维";
constexpr N kCatSys = "系统";

constexpr SlashMode R = SlashMode::Repl, C = SlashMode::Chat, B = SlashMode::Both;

}  // namespace

const std::array<std::string_view, 9> HELP_CATEGORIES = {
    kCatCap, kCatFind, kCatChat, kCatFiles, kCatSession, kCatTask, kCatNet, kCatOps, kCatSys};

const std::array<SlashCommand, 52> SLASH_COMMANDS = {{
    {kPublish, " <kind> <source>", "🚀 统一发布 cap（preset / .md / 自定义 cmd / mcp / http）",
     kCatCap, B},
    {kCap, " [<action>]", "Manage local caps (list / add / remove)", kCatCap, B},
    {kRm, " <cap-id>", "从当前目标里移除一个 cap", kCatCap, C},
    {kUse, " <cap-id|序号>", "切当前 cap (/use 0 = 禁用)", kCatCap, C},
    {kSoul, " <action>", "管理 SOUL 人设文件（new / edit / list / rm）", kCatCap, B},
    {kDescribe, " <cap>", "查看 cap 的 schema 与完整描述", kCatCap, B},
    {kFind, " <query>", "mesh 搜 cap；或 --pid 定向扫描 peer 并入通讯录", kCatFind, B},
    {kPeer, " [<action>]", "查看已连接的 peer 与通讯录", kCatFind, B},
    {kChat, " [query]", "进入完整 Chat 界面", kCatChat, R},
    {kMode, " <mode>", "切换路由模式（sticky / route / broadcast / roundtable）", kCatChat, C},
    {kK, " <N>", "设置每次路由的候选 cap 数", kCatChat, C},
    {kRound, " <N>", "设置 roundtable 轮数", kCatChat, C},
    {kInvite, " <multiaddr>", "按 multiaddr 邀请远程 cap 加入对话", kCatChat, C},
    {kKick, " <peer-substr>", "把匹配的 peer 移出对话", kCatChat, C},
    {kCurrent, "", "列出当前对话目标", kCatChat, C},
    {kPet, " <name>", "给 jelly 伙伴起名", kCatChat, C},
    {kSet, "", "查看 / 修改 chat 设置", kCatChat, C},
    {kWorkflow, " <action> ...", "工作流入口（Chat 内给出精确 zelk workflow handoff）", kCatChat,
     C},
    {kRoom, " <action> ...", "持久多人 room 入口（Chat 内给出精确 zelk room handoff）", kCatChat,
     C},
    {kRoundtable, " <action> ...", "多 cap 圆桌讨论入口", kCatChat, C},
    {kFiles, " <action> [path]", "控制 workspace snapshot 文件模式；/workspace 是别名", kCatFiles,
     C},
    {kAttach, " <path>", "把单个文件附到下一条消息；不等同于 workspace 快照", kCatFiles, C},
    {kDiff, " <patchId|action>", "查看 / 应用 / 拒绝 workspace patch", kCatFiles, C},
    {kSession, " [<action>]", "列出 / 恢复 / fork session", kCatSession, C},
    {kReset, "", "开始新对话（清空上下文）", kCatSession, C},
    {kTranscript, "", "导出当前对话为 Markdown", kCatSession, C},
    {kTimeout, " <sec>", "设置单次调用超时（秒）", kCatSession, C},
    {kRefresh, "", "刷新首页", kCatSession, C},
    {kClear, "", "清屏", kCatSession, C},
    {kTrace, " [id]", "查看 cap 调用记录 / 单次调用详情", kCatSession, B},
    {kTask, " <action> <id>", "查看 / 跟随 / 取消后台 task", kCatTask, C},
    {kActivity, " [--json]", "当前 session 的活动流", kCatTask, C},
    {kTools, "", "当前 session 的工具调用", kCatTask, C},
    {kInterrupt, " [session-id|call:<call-id>]", "中断当前或指定 session/call 的前台 stream",
     kCatTask, C},
    {kApprovals, " <action>", "待审批列表；批准或拒绝排队的调用", kCatTask, C},
    {kApprove, " <id>", "批准一个待审批调用", kCatTask, C},
    {kDeny, " <id>", "拒绝一个待审批调用", kCatTask, C},
    {kMe, " [<action>]", "Your owner identity (no-arg = show; subs manage keys)", kCatNet, B},
    {kTrust, " <action> <ownerId>", "管理信任的 owner 白名单", kCatNet, B},
    {kBackup, " <scope> <action>", "Backup / restore identity or full ~/.zelk/", kCatNet, B},
    {kAccess, " <level>", "改本机可见度（public / friends / private）", kCatNet, B},
    {kSandbox, " check", "检查 OS sandbox 是否可用", kCatOps, C},
    {kQuota, " <action>", "查看 / 设置调用方 token 配额", kCatOps, C},
    {kLog, " <action> [filter]", "查看调用 / session / 审批 / 信誉 / daemon 日志", kCatOps, C},
    {kHelp, "", "全部命令", kCatSys, B},
    {kStatus, "", "daemon 状态一行摘要", kCatSys, B},
    {kDoctor, "", "一键自检：embed / peers / circuit / find", kCatSys, B},
    {kInstallSkill, " <target>",
     "Install zelk skill into host LLM so it learns to use the zelk network while chatting",
     kCatSys, B},
    {kUpdate, "", "检查 npm 新版本 + 一键升级", kCatSys, B},
    {kStop, "", "停 daemon 并退出", kCatSys, B},
    {kExit, "", "退出 REPL（daemon 继续）", kCatSys, B},
    {kLogout, "", "账号切换提示；实际身份管理请用 /me 或 /backup", kCatSys, C},
}};

namespace {

bool is_refresh(const SlashCommand& c) {
  return std::find(c.names.begin(), c.names.end(), std::string_view("/refresh")) != c.names.end();
}

}  // namespace

bool passes_mode(SlashMode entry, SlashMode requested) {
  return requested == SlashMode::Both || entry == SlashMode::Both || entry == requested;
}

std::vector<Candidate> command_candidates(std::string_view prefix, SlashMode mode) {
  std::vector<Candidate> out;
  for (const SlashCommand& c : SLASH_COMMANDS) {
    if (!passes_mode(c.mode, mode) || c.names.empty() || is_refresh(c)) continue;
    for (std::string_view n : c.names) {
      if (n.starts_with(prefix)) {
        out.push_back({n, c.usage, c.description});
        break;
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
  return out;
}

NextCommandInCategory::NextCommandInCategory(std::string_view category, SlashMode mode)
    : category_(category), end_(SLASH_COMMANDS.size()), mode_(mode) {}

std::optional<std::tuple<std::string, std::string_view, std::string_view>>
NextCommandInCategory::next() {
  while (pos_ < end_) {
    const SlashCommand& c = SLASH_COMMANDS[pos_++];
    if (c.category != category_ || !passes_mode(c.mode, mode_) || is_refresh(c)) continue;
    return std::tuple{std::string(c.names.front()), c.usage, c.description};
  }
  return std::nullopt;
}

}  // namespace zelk::cli::cmds::slash_commands
