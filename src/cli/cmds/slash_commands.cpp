/*
 * Holds the table of slash commands and their argument words, and works out from a partly typed
 * line what to offer next. The compact rows in kRows are turned into views once, and the begin
 * methods hand those out. completion_popup tries ids for `/use`, then argument words, then the
 * help of a fully typed command, then commands with a matching name, and shows the first that
 * applies. complete_slash_command returns just the text to append at the end of the line. Cursor
 * and start positions are byte offsets, while layout widths are measured by live_input.
 */
#include "cli/cmds/slash_commands.h"

#include <algorithm>

#include "agent/text_util.h"
#include "cli/cmds/live_input.h"

namespace zelk::cli::cmds::slash_commands {

namespace {

// The rows hold their texts in place, with no pointers: a table of views is fixed up by the
// loader in every process, whether the process uses it or not. The table of views that the
// callers read is built from these rows on first use.
struct SlashRow {
  // Each array must hold its text and the closing null, or the row does not compile. Sizes are in
  // bytes, and a Chinese character takes three in UTF-8, so 96 bytes have room for 31 of them.
  char names[32];  // the command first, then its aliases, separated by one space
  char usage[32];
  char description[96];
  std::uint8_t category;  // an index into kCategories
  SlashMode mode;
};

// The order must match the enum below, whose values index this list.
constexpr char kCategories[][24] = {
    "管理 cap",    "发现",        "聊天 / 协作", "文件 / Workspace", "Session", "任务 / 审批",
    "网络 / 身份", "安全 / 运维", "系统",
};

// A new category needs an entry here and in kCategories at the same position; a swap would compile
// and show commands under the wrong heading.
enum : std::uint8_t {
  kCatCap,
  kCatFind,
  kCatChat,
  kCatFiles,
  kCatSession,
  kCatTask,
  kCatNet,
  kCatOps,
  kCatSys,
};

constexpr SlashMode kReplOnly = SlashMode::Repl, kChatOnly = SlashMode::Chat,
                    kBothModes = SlashMode::Both;

// The first name of a row is the one shown in help and category lists. The usage is empty or
// begins with a space, since it is appended directly to the name. Row order matters as well:
// complete_slash_command offers the first row that fits.
constexpr SlashRow kRows[] = {
    {"/publish /expose", " <kind> <source>",
     "🚀 统一发布 cap（preset / .md / 自定义 cmd / mcp / http）", kCatCap, kBothModes},
    {"/cap /caps /agent /agents", " [<action>]", "Manage local caps (list / add / remove)", kCatCap,
     kBothModes},
    {"/rm", " <cap-id>", "从当前目标里移除一个 cap", kCatCap, kChatOnly},
    {"/use", " <cap-id|序号>", "切当前 cap (/use 0 = 禁用)", kCatCap, kChatOnly},
    {"/soul", " <action>", "管理 SOUL 人设文件（new / edit / list / rm）", kCatCap, kBothModes},
    {"/describe", " <cap>", "查看 cap 的 schema 与完整描述", kCatCap, kBothModes},
    {"/find", " <query>", "mesh 搜 cap；或 --pid 定向扫描 peer 并入通讯录", kCatFind, kBothModes},
    {"/peer /peers", " [<action>]", "查看已连接的 peer 与通讯录", kCatFind, kBothModes},
    {"/chat", " [query]", "进入完整 Chat 界面", kCatChat, kReplOnly},
    {"/mode", " <mode>", "切换路由模式（sticky / route / broadcast / roundtable）", kCatChat,
     kChatOnly},
    {"/k", " <N>", "设置每次路由的候选 cap 数", kCatChat, kChatOnly},
    {"/round", " <N>", "设置 roundtable 轮数", kCatChat, kChatOnly},
    {"/invite", " <multiaddr>", "按 multiaddr 邀请远程 cap 加入对话", kCatChat, kChatOnly},
    {"/kick", " <peer-substr>", "把匹配的 peer 移出对话", kCatChat, kChatOnly},
    {"/current /targets", "", "列出当前对话目标", kCatChat, kChatOnly},
    {"/pet", " <name>", "给 jelly 伙伴起名", kCatChat, kChatOnly},
    {"/set", "", "查看 / 修改 chat 设置", kCatChat, kChatOnly},
    {"/workflow", " <action> ...", "工作流入口（Chat 内给出精确 zelk workflow handoff）", kCatChat,
     kChatOnly},
    {"/room", " <action> ...", "持久多人 room 入口（Chat 内给出精确 zelk room handoff）", kCatChat,
     kChatOnly},
    {"/roundtable", " <action> ...", "多 cap 圆桌讨论入口", kCatChat, kChatOnly},
    {"/files /workspace", " <action> [path]", "控制 workspace snapshot 文件模式；/workspace 是别名",
     kCatFiles, kChatOnly},
    {"/attach", " <path>", "把单个文件附到下一条消息；不等同于 workspace 快照", kCatFiles,
     kChatOnly},
    {"/diff", " <patchId|action>", "查看 / 应用 / 拒绝 workspace patch", kCatFiles, kChatOnly},
    {"/session", " [<action>]", "列出 / 恢复 / fork session", kCatSession, kChatOnly},
    {"/reset /new", "", "开始新对话（清空上下文）", kCatSession, kChatOnly},
    {"/transcript", "", "导出当前对话为 Markdown", kCatSession, kChatOnly},
    {"/timeout", " <sec>", "设置单次调用超时（秒）", kCatSession, kChatOnly},
    {"/refresh", "", "刷新首页", kCatSession, kChatOnly},
    {"/clear", "", "清屏", kCatSession, kChatOnly},
    {"/trace", " [id]", "查看 cap 调用记录 / 单次调用详情", kCatSession, kBothModes},
    {"/task", " <action> <id>", "查看 / 跟随 / 取消后台 task", kCatTask, kChatOnly},
    {"/activity", " [--json]", "当前 session 的活动流", kCatTask, kChatOnly},
    {"/tools", "", "当前 session 的工具调用", kCatTask, kChatOnly},
    {"/interrupt", " [session-id|call:<call-id>]", "中断当前或指定 session/call 的前台 stream",
     kCatTask, kChatOnly},
    {"/approvals", " <action>", "待审批列表；批准或拒绝排队的调用", kCatTask, kChatOnly},
    {"/approve", " <id>", "批准一个待审批调用", kCatTask, kChatOnly},
    {"/deny", " <id>", "拒绝一个待审批调用", kCatTask, kChatOnly},
    {"/me /whoami", " [<action>]", "Your owner identity (no-arg = show; subs manage keys)", kCatNet,
     kBothModes},
    {"/trust", " <action> <ownerId>", "管理信任的 owner 白名单", kCatNet, kBothModes},
    {"/backup", " <scope> <action>", "Backup / restore identity or full ~/.zelk/", kCatNet,
     kBothModes},
    {"/access", " <level>", "改本机可见度（public / friends / private）", kCatNet, kBothModes},
    {"/sandbox", " check", "检查 OS sandbox 是否可用", kCatOps, kChatOnly},
    {"/quota", " <action>", "查看 / 设置调用方 token 配额", kCatOps, kChatOnly},
    {"/log", " <action> [filter]", "查看调用 / session / 审批 / 信誉 / daemon 日志", kCatOps,
     kChatOnly},
    {"/help /?", "", "全部命令", kCatSys, kBothModes},
    {"/status", "", "daemon 状态一行摘要", kCatSys, kBothModes},
    {"/doctor", "", "一键自检：embed / peers / circuit / find", kCatSys, kBothModes},
    {"/install-skill", " <target>",
     "Install zelk skill into host LLM so it learns to use the zelk network while chatting",
     kCatSys, kBothModes},
    {"/update", "", "检查 npm 新版本 + 一键升级", kCatSys, kBothModes},
    {"/stop", "", "停 daemon 并退出", kCatSys, kBothModes},
    {"/exit /quit", "", "退出 REPL（daemon 继续）", kCatSys, kBothModes},
    {"/logout /switch /switch-owner", "", "账号切换提示；实际身份管理请用 /me 或 /backup", kCatSys,
     kChatOnly},
};

// Counts one name for each row and one more for each space, so "/cap /caps /agent /agents" counts
// as four. Names must therefore be separated by exactly one space, or this count and the split in
// views() disagree.
constexpr std::size_t kNameCount = [] {
  std::size_t n = 0;
  for (const SlashRow& r : kRows) {
    ++n;
    for (const char* c = r.names; *c; ++c) n += *c == ' ';
  }
  return n;
}();

// The sizes that the table types report must agree with the rows, so adding or removing a row
// fails to compile until both match.
static_assert(std::size(kRows) == SlashTable::size());
static_assert(std::size(kCategories) == CategoryTable::size());

// The views of the table, made once and never destroyed.
struct Views {
  std::array<std::string_view, std::size(kCategories)> categories;
  // The names of all rows, one after another. The spans in `commands` point in here, so a Views
  // object must not be copied or moved once it is filled.
  std::array<std::string_view, kNameCount> names;
  std::array<SlashCommand, std::size(kRows)> commands;
};

const Views& views() {
  // The first call builds the views, and the language makes other threads wait until that is done.
  // As the object is not freed, views handed out stay valid even while other statics are being
  // destroyed.
  static const Views& made = *[] {
    auto* v = new Views();
    for (std::size_t i = 0; i < std::size(kCategories); ++i) v->categories[i] = kCategories[i];
    std::size_t next = 0;
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
      const SlashRow& r = kRows[i];
      // Marks where this row's names begin. The first row fills places 0 and 1, so the second
      // starts at 2, leaves `next` at 6 and gets the span of four names from 2 on.
      const std::size_t first = next;
      std::string_view rest = r.names;
      while (!rest.empty()) {
        const std::size_t end = rest.find(' ');
        // For the last name `end` is npos, and substr then takes all that is left.
        v->names[next++] = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      }
      // The char arrays convert to views that stop at the first null, so their padding stays out.
      v->commands[i] = SlashCommand{std::span(v->names).subspan(first, next - first), r.usage,
                                    r.description, v->categories[r.category], r.mode};
    }
    return v;
  }();
  return made;
}

}  // namespace

const std::string_view* CategoryTable::begin() const {
  return views().categories.data();
}

const SlashCommand* SlashTable::begin() const {
  return views().commands.data();
}

namespace {

// `/refresh` stays in the table and is found when typed in full, but the lists and completions of
// command names leave it out through this test.
bool is_refresh(const SlashCommand& c) {
  return std::find(c.names.begin(), c.names.end(), std::string_view("/refresh")) != c.names.end();
}

}  // namespace

// Both on either side matches everything; otherwise the two modes must be equal, so a Repl entry
// is not offered to a Chat request.
bool passes_mode(SlashMode entry, SlashMode requested) {
  return requested == SlashMode::Both || entry == SlashMode::Both || entry == requested;
}

// Offers each command at most once, under the first of its names that fits: "/a" brings up the
// `/cap` row as "/agent". An empty prefix fits every name, so each command then appears under its
// first one.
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
  // The order follows the name that matched, which may be an alias, and not the first name of the
  // row.
  std::stable_sort(out.begin(), out.end(),
                   [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
  return out;
}

NextCommandInCategory::NextCommandInCategory(std::string_view category, SlashMode mode)
    : category_(category), end_(SLASH_COMMANDS.size()), mode_(mode) {}

// `pos_` moves past every row looked at, skipped ones included, so the next call goes on where
// this one stopped, and after the last row each call returns none. The category is compared by its
// text, so it must be spelled as in kCategories.
std::optional<std::tuple<std::string, std::string_view, std::string_view>>
NextCommandInCategory::next() {
  while (pos_ < end_) {
    const SlashCommand& c = SLASH_COMMANDS[pos_++];
    if (c.category != category_ || !passes_mode(c.mode, mode_) || is_refresh(c)) continue;
    return std::tuple{std::string(c.names.front()), c.usage, c.description};
  }
  return std::nullopt;
}

// --- argument words ---------------------------------------------------------------------

const std::array<std::string_view, 11> PUBLISH_PRESETS = {"claude",
                                                          "codex",
                                                          "gemini",
                                                          "qwen",
                                                          "ollama",
                                                          "deepseek",
                                                          "glm",
                                                          "kimi",
                                                          "doubao",
                                                          "openrouter",
                                                          "apple-intelligence"};

namespace {

struct ArgWord {
  std::string_view word;
  // May be empty; the popup then shows the word alone.
  std::string_view description;
};

// The words of one command (and its aliases) after a number of complete arguments.
struct ArgRow {
  std::vector<std::string_view> commands;
  // How many finished arguments stand before the one being typed: "/log " uses the row with 0,
  // "/log audit " the row with 1.
  std::size_t complete;
  std::vector<ArgWord> words;
};

// The rows are built on first use (completing an argument word), not before main in every
// process that never completes one.
std::span<const ArgRow> arg_rows() {
  // words_for takes the first row that fits, so a command may have only one row for each value of
  // `complete`. `/publish` has no row because its words depend on what was typed before.
  static const ArgRow rows[] = {
      {{"/me", "/whoami"},
       0,
       {{"rotate", "轮换签名密钥"}, {"list", "列出身份"}, {"revoke", "吊销密钥"}}},
      {{"/log"}, 0, {{"audit", "聚合审计日志"}}},
      {{"/log"}, 1, {{"--task-id", "按任务 ID 过滤"}, {"--session-id", "按 session ID 过滤"}}},
      {{"/cap", "/caps", "/agent", "/agents"},
       0,
       {{"ls", "列出本机 cap"},
        {"add", "新增 cap"},
        {"rm", "删除 cap"},
        {"doctor", "诊断 cap 状态"},
        {"stats", "调用统计"},
        {"events", "事件流"}}},
      {{"/pet"}, 0, {{"jelly", ""}}},
      {{"/mode"},
       0,
       {{"sticky", "粘性会话（同一 peer 优先）"},
        {"route", "按 cap 路由"},
        {"broadcast", "广播给多个 peer"},
        {"roundtable", "圆桌互评模式"}}},
      {{"/task"},
       0,
       {{"list", "列出任务"},
        {"get", "查看任务详情"},
        {"logs", "任务日志"},
        {"watch", "跟踪任务输出"},
        {"wait", "等待结束"},
        {"cancel", "取消任务"}}},
      {{"/diff"}, 0, {{"apply", "校验并应用 patch"}, {"reject", "拒绝 patch"}}},
      {{"/room"},
       0,
       {{"create", "创建 room"},
        {"start", "启动 room"},
        {"show", "显示 room"},
        {"post", "投递到 room"},
        {"kill", "停止 room"},
        {"export", "导出 handoff"}}},
      {{"/find"}, 0, {{"--pid", "定向扫描指定 peer"}}},
      {{"/peer", "/peers"},
       0,
       {{"ls", "列已连 peer"},
        {"add", "加入通讯录"},
        {"cap", "绑定 cap"},
        {"rename", "改备注名"},
        {"rm", "从通讯录移除"},
        {"call", "直连呼叫"}}},
      {{"/soul"},
       0,
       {{"new", "新建 SOUL .md"},
        {"edit", "编辑现有 SOUL"},
        {"ls", "列出全部 SOUL"},
        {"show", "查看 SOUL 内容"},
        {"rm", "删除 SOUL"},
        {"example", "示例模板"}}},
      {{"/quota"}, 0, {{"show", "查看当前 quota"}, {"set", "设置上限"}, {"unset", "清除上限"}}},
      {{"/files", "/workspace"},
       0,
       {{"status", "查看当前 workspace 状态"},
        {"on", "启用 workspace 并锁定路径"},
        {"off", "关闭 workspace 同步"},
        {"dry-run", "预览将发送的文件"},
        {"init-ignore", "生成 .zelkignore 模板"}}},
      {{"/trust"}, 0, {{"add", "加入信任白名单"}, {"rm", "移出白名单"}, {"ls", "列出白名单"}}},
      {{"/access"},
       0,
       {{"public", "所有人可见"}, {"friends", "仅信任白名单"}, {"private", "仅本机"}}},
      {{"/backup"}, 0, {{"id", "仅身份"}, {"all", "完整 ~/.zelk/"}}},
      {{"/backup"}, 1, {{"export", "导出到文件"}, {"import", "从文件导入"}}},
      {{"/sandbox"}, 0, {{"check", "检查 sandbox engine 状态"}}},
      {{"/session"},
       0,
       {{"list", "列出全部 session"}, {"resume", "恢复一个 session"}, {"fork", "从 session 分叉"}}},
      {{"/activity"}, 0, {{"--json", ""}}},
      {{"/workflow"},
       0,
       {{"list", "列出工作流"},
        {"run", "运行工作流"},
        {"status", "状态"},
        {"retry", "重试"},
        {"export", "导出 handoff"}}},
      {{"/interrupt"}, 0, {{"call:", ""}}},
      {{"/approvals"},
       0,
       {{"list", "列出待审批"},
        {"approve", "批准"},
        {"deny", "拒绝"},
        {"history", "审批历史"},
        {"policy", "审批策略"}}},
      {{"/roundtable"}, 0, {{"invoke", "批量调用"}, {"export", "导出 handoff"}}},
      {{"/install-skill"},
       0,
       {{"claude", "安装到 Claude"}, {"codex", "安装到 Codex"}, {"all", "全部安装"}}},
  };
  return rows;
}

bool names(const std::vector<std::string_view>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The words of a text split at Unicode white space.
std::vector<std::string_view> line_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::string_view rest = s;
  std::size_t start = 0;
  bool in_word = false;
  while (!rest.empty()) {
    // next_code_point shortens `rest`, so the position of the character must be taken before the
    // call.
    const std::size_t at = s.size() - rest.size();
    const char32_t c = agent::next_code_point(rest);
    if (agent::is_unicode_space(c)) {
      if (in_word) out.push_back(s.substr(start, at - start));
      in_word = false;
    } else if (!in_word) {
      start = at;
      in_word = true;
    }
  }
  // A word that runs to the end of the text has no white space after it to close it.
  if (in_word) out.push_back(s.substr(start));
  return out;
}

// The words a command takes after `done` complete arguments, with their descriptions.
std::vector<ArgWord> words_for(std::string_view command,
                               const std::vector<std::string_view>& done) {
  // The words come from one of three places: `/publish` computes them from the earlier arguments,
  // `/find` looks for flags at any position after its first argument, and the other commands use
  // the fixed rows.
  std::vector<ArgWord> out;
  if (command == "/publish" || command == "/expose") {
    for (auto w : publish_kind_candidates(done))
      out.push_back({w, argument_description(command, done.size(), w)});
    return out;
  }
  // "/find --pid X " offers --cap until it has been typed, while "/find --cap x " offers nothing.
  // With no argument yet, the row in arg_rows supplies --pid.
  if (command == "/find" && !done.empty()) {
    if (std::find(done.begin(), done.end(), "--pid") != done.end() &&
        std::find(done.begin(), done.end(), "--cap") == done.end())
      out.push_back({"--cap", "限定 cap 名称"});
    return out;
  }
  for (const ArgRow& row : arg_rows())
    if (names(row.commands, command) && row.complete == done.size()) {
      out.assign(row.words.begin(), row.words.end());
      break;
    }
  return out;
}

}  // namespace

// Follows the arguments typed so far. Nothing yet gives tool and agent; "tool" gives its three
// flags; "agent" gives --batch, --llm and the presets; "agent --llm" gives the presets alone, as
// the flag has been used. "llm" is accepted like "agent" though it is not offered. Anything else
// gives no words.
std::vector<std::string_view> publish_kind_candidates(const std::vector<std::string_view>& done) {
  std::vector<std::string_view> out;
  if (done.empty()) return {"tool", "agent"};
  if (done.size() == 1 && done[0] == "tool") return {"--mcp", "--http", "--id"};
  if ((done.size() == 1 && (done[0] == "agent" || done[0] == "llm")) ||
      (done.size() == 2 && done[0] == "agent" && done[1] == "--llm")) {
    if (done.size() == 1) out = {"--batch", "--llm"};
    out.insert(out.end(), PUBLISH_PRESETS.begin(), PUBLISH_PRESETS.end());
  }
  return out;
}

// Looks up the text that belongs to a word offered by words_for, with the same command and
// argument count. An empty result means there is no description, as for the flags and presets of
// `/publish`.
std::string_view argument_description(std::string_view command, std::size_t complete,
                                      std::string_view word) {
  if (command == "/publish" || command == "/expose") {
    if (complete != 0) return {};
    if (word == "tool") return "工具型 cap";
    if (word == "agent") return "LLM agent cap";
    return {};
  }
  if (command == "/find") {
    if (word == "--pid") return "定向扫描指定 peer";
    if (word == "--cap") return "限定 cap 名称";
    return {};
  }
  for (const ArgRow& row : arg_rows())
    if (names(row.commands, command) && row.complete == complete)
      for (const ArgWord& w : row.words)
        if (w.word == word) return w.description;
  return {};
}

// Splits the text before the cursor into the command, the finished arguments and the word being
// typed; text after the cursor plays no part. For "/log audit --t" with the cursor at 14, `typed`
// is "--t", `done` holds "audit", `start` is 14 - 3 = 11 and the only word is "--task-id". `start`
// is thus where the typed part begins.
std::optional<ArgumentCandidates> argument_candidates(std::string_view line, std::size_t cursor) {
  if (line.empty() || line.front() != '/' || cursor > line.size()) return std::nullopt;
  const std::string_view before = line.substr(0, cursor);
  const auto words = line_words(before);
  // This also covers a cursor at 0, where before.back() below would have no character to read.
  if (words.empty()) return std::nullopt;
  const bool blank_before = before.back() == ' ';
  std::string_view typed;
  std::vector<std::string_view> done;
  if (blank_before) {
    // After a space a new word begins: `typed` stays empty and fits every word, so "/log " offers
    // "audit" with `start` 5.
    done.assign(words.begin() + 1, words.end());
  } else {
    if (words.size() == 1) return std::nullopt;  // still in the command name
    typed = words.back();
    done.assign(words.begin() + 1, words.end() - 1);
  }
  ArgumentCandidates out;
  out.start = cursor >= typed.size() ? cursor - typed.size() : 0;
  for (const ArgWord& w : words_for(words.front(), done))
    if (w.word.starts_with(typed)) out.words.emplace_back(w.word);
  // Returning none instead of an empty list lets completion_popup go on to the command's help.
  if (out.words.empty()) return std::nullopt;
  return out;
}

}  // namespace zelk::cli::cmds::slash_commands

// --- the chat's completion helpers ---------------------------------------------------------

namespace zelk::cli::cmds::slash_commands {

namespace {

// The first entry offered in the chat that has `name` among its names.
const SlashCommand* chat_entry_named(std::string_view name) {
  for (const SlashCommand& c : SLASH_COMMANDS) {
    // REPL-only entries are passed over, so `/chat` is not found here.
    if (c.mode == SlashMode::Repl) continue;
    if (std::find(c.names.begin(), c.names.end(), name) != c.names.end()) return &c;
  }
  return nullptr;
}

// Rounds the quotient up: 10 cells in 4 columns need (10 + 3) / 4 = 3 rows. `b` must not be zero.
std::size_t ceil_div(std::size_t a, std::size_t b) {
  return (a + b - 1) / b;
}

// Cells laid out column by column, cut to `cw` and padded except in the last column.
std::vector<std::string> grid_lines(const std::vector<std::string>& cells, std::size_t cols,
                                    std::size_t rows, std::size_t cw) {
  std::vector<std::string> out;
  for (std::size_t r = 0; r < rows; ++r) {
    std::string line;
    bool any = false;
    for (std::size_t c = 0; c < cols; ++c) {
      const std::size_t i = c * rows + r;
      if (i >= cells.size()) break;
      if (c > 0) line += "  ";
      std::string cell = live_input::truncate_to_width(cells[i], cw);
      if (c + 1 < cols) {
        // The padding counts display width and not bytes; otherwise cells with Chinese text would
        // push the next column out of line.
        const std::size_t w = live_input::display_width(cell);
        if (w < cw) cell.append(cw - w, ' ');
      }
      line += cell;
      any = true;
    }
    if (any) out.push_back(std::move(line));
  }
  return out;
}

std::size_t cell_width(std::size_t width, std::size_t cols) {
  // Takes the two-space gaps between columns off the width before dividing: width 80 and 4 columns
  // give 74 / 4 = 18, and 4 * 18 + 3 * 2 = 78 fits. The comparison keeps the unsigned subtraction
  // from wrapping when the width is very small.
  const std::size_t a = width + 2 >= 2 * cols ? width + 2 - 2 * cols : 0;
  return std::max<std::size_t>(1, a / cols);
}

}  // namespace

// Returns where the typed id begins and the entries of `use_words` that start with it. The result
// is none when the line is not a `/use` command with white space after it, whereas an empty list
// means that it is one and nothing fits. For "/use ab" with the cursor at 7, the position is 5 and
// the text compared is "ab".
std::optional<std::pair<std::size_t, std::vector<std::string>>> completion_words(
    std::string_view line, std::size_t cursor, const std::vector<std::string>& use_words) {
  if (cursor > line.size()) return std::nullopt;
  const std::string_view before = line.substr(0, cursor);
  const auto words = line_words(before);
  if (words.empty()) return std::nullopt;
  const SlashCommand* e = chat_entry_named(words.front());
  if (!e || std::find(e->names.begin(), e->names.end(), "/use") == e->names.end())
    return std::nullopt;
  // Just after the last white space before the cursor.
  std::optional<std::size_t> start;
  for (std::string_view rest = before; !rest.empty();) {
    const char32_t c = agent::next_code_point(rest);
    // `rest` has already moved past the white space here, so this is the byte after it, however
    // many bytes the character took.
    if (agent::is_unicode_space(c)) start = before.size() - rest.size();
  }
  // "/use" without a space is still a command name, and the popup then shows its help.
  if (!start) return std::nullopt;
  const std::string_view partial = before.substr(*start);
  std::vector<std::string> out;
  for (const auto& w : use_words)
    if (std::string_view(w).starts_with(partial)) out.push_back(w);
  return std::make_pair(*start, std::move(out));
}

// Each line returned is cut to `width` or laid out in cells made for it, and a grid takes at most
// nine rows below its heading.
std::vector<std::string> completion_popup(std::string_view line, std::size_t cursor,
                                          std::size_t width,
                                          const std::vector<std::string>& use_words) {
  using live_input::truncate_to_width;
  std::vector<std::string> out;
  // `/use` comes first because its words come from the caller and not from the fixed rows. A list
  // without matches also ends here, with a hint, and does not fall through to the other cases.
  if (auto caps = completion_words(line, cursor, use_words)) {
    out.push_back(truncate_to_width(
        "Tab 补全 cap · " + std::to_string(caps->second.size()) + " matches", width));
    if (caps->second.empty()) {
      out.push_back(truncate_to_width("/caps 查看当前可用 cap", width));
      return out;
    }
    std::vector<std::string> ids = std::move(caps->second);
    // std::unique drops only equal neighbours, so the ids must be sorted first.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const std::size_t n = ids.size();
    // Plans about 20 cells for a column, its gap included, and at least one column. Width 80 gives
    // 82 / 20 = 4 columns; 50 ids would need 13 rows, are held to 9, and so have 36 places.
    const std::size_t cols = std::max<std::size_t>(1, (width + 2) / 20);
    const std::size_t rows = std::min<std::size_t>(ceil_div(n, cols), 9);
    const std::size_t capacity = rows * cols;
    if (n > capacity) {
      ids.resize(capacity);
      ids.back() = "... +" + std::to_string(n - capacity);
    }
    for (auto& l : grid_lines(ids, cols, rows, cell_width(width, cols)))
      out.push_back(std::move(l));
    return out;
  }
  const std::string_view before = line.substr(0, std::min(cursor, line.size()));
  if (cursor > 0) {
    if (auto args = argument_candidates(line, cursor)) {
      const auto words = line_words(before);
      const bool blank_before = before.back() == ' ';
      // Must equal the number of finished arguments that argument_candidates used, or the
      // descriptions would come from another row. "/log audit " has two words and "/log audit --t"
      // has three, and both give 1.
      const std::size_t k = blank_before ? words.size() - 1 : words.size() - 2;
      const std::size_t n = args->words.size();
      out.push_back(truncate_to_width("Tab 补全参数 · " + std::to_string(n) + " matches", width));
      // Uses at most three columns, one for every four words begun, and fewer when the width is
      // small. Six words at width 80 give min(3, 2, 5) = 2 columns and 3 rows.
      const std::size_t cols = std::min<std::size_t>(
          {3, ceil_div(n, 4), std::max<std::size_t>(1, ((width + 2) / 2) / 7)});
      const std::size_t rows = std::min<std::size_t>(ceil_div(n, cols), 9);
      const std::size_t capacity = rows * cols;
      std::vector<std::string> cells;
      std::vector<std::string_view> descs;
      for (std::size_t i = 0; i < std::min(n, capacity); ++i) {
        cells.push_back(args->words[i]);
        descs.push_back(argument_description(words.front(), k, args->words[i]));
      }
      if (n > capacity) {
        cells.back() = "... +" + std::to_string(n - capacity);
        // Without a description the marker cell is left out of the alignment below.
        descs.back() = {};
      }
      for (std::size_t c = 0; c < cols; ++c) {
        // Two passes for each column: the first finds the widest word that has a description, the
        // second pads the words to it so that the descriptions line up. With "ls", "add" and "rm"
        // the width is 3, so "ls" gets one space of padding and then the two-space gap.
        std::size_t ww = 0;
        for (std::size_t r = 0; r < rows; ++r) {
          const std::size_t i = c * rows + r;
          if (i < cells.size() && !descs[i].empty())
            ww = std::max(ww, live_input::display_width(cells[i]));
        }
        for (std::size_t r = 0; r < rows; ++r) {
          const std::size_t i = c * rows + r;
          if (i >= cells.size() || descs[i].empty()) continue;
          const std::size_t w = live_input::display_width(cells[i]);
          cells[i] += std::string(ww > w ? ww - w : 0, ' ') + "  " + std::string(descs[i]);
        }
      }
      for (auto& l : grid_lines(cells, cols, rows, cell_width(width, cols)))
        out.push_back(std::move(l));
      return out;
    }
  }
  const auto words = line_words(before);
  // With no word typed, the text itself serves as the prefix: an empty line fits every command,
  // while one of blanks fits none and leads to the `/help` hint.
  const std::string_view command = words.empty() ? before : words.front();
  // A name typed in full shows its row under the first name, so "/caps" shows the help of "/cap".
  if (const SlashCommand* e = chat_entry_named(command)) {
    out.push_back(truncate_to_width("Tab 补全参数", width));
    out.push_back(truncate_to_width(
        std::string(e->names.front()) + std::string(e->usage) + " - " + std::string(e->description),
        width));
    out.push_back(truncate_to_width("PageUp/PageDown 滚动输出", width));
    out.push_back(truncate_to_width("Ctrl-End 回到底部", width));
    return out;
  }
  out.push_back(truncate_to_width("Tab 补全指令", width));
  const auto cands = command_candidates(command, SlashMode::Chat);
  if (cands.empty()) {
    out.push_back(truncate_to_width("/help 查看全部指令", width));
    return out;
  }
  // The candidates are sorted by name, so these are the first four in that order.
  for (std::size_t i = 0; i < cands.size() && i < 4; ++i)
    out.push_back(truncate_to_width(std::string(cands[i].name) + std::string(cands[i].usage) +
                                        " - " + std::string(cands[i].description),
                                    width));
  return out;
}

// Returns the missing rest of the text, which makes sense only with the cursor at the end of the
// line. An id for `/use` is tried first, then the usage of a complete name, then the rest of a
// partial name.
std::optional<std::string> complete_slash_command(std::string_view line, std::size_t cursor,
                                                  const std::vector<std::string>& use_words) {
  if (cursor != line.size() || line.empty() || line.front() != '/') return std::nullopt;
  // Only a single match is completed: with "claude" as the one id that fits, "/use cl" returns
  // "aude". An id already typed in full adds nothing, and the loops below find nothing either,
  // because no command name contains a space.
  if (auto caps = completion_words(line, cursor, use_words); caps && caps->second.size() == 1) {
    const std::string_view typed = line.substr(caps->first);
    const std::string& id = caps->second.front();
    if (typed.size() < id.size()) return id.substr(typed.size());
  }
  for (const SlashCommand& c : SLASH_COMMANDS) {
    if (c.mode == SlashMode::Repl) continue;
    // A complete name is settled before longer names are looked at, so "/round" gives " <N>" and
    // not the "table" of "/roundtable".
    if (std::find(c.names.begin(), c.names.end(), line) != c.names.end()) {
      if (c.usage.empty()) return std::nullopt;
      return std::string(c.usage);
    }
  }
  // Takes the first fitting name in table order, not in the sorted order of the popup: "/s" is
  // completed with "oul" for `/soul`, although the popup lists `/sandbox` first.
  for (const SlashCommand& c : SLASH_COMMANDS) {
    if (c.mode == SlashMode::Repl || is_refresh(c)) continue;
    for (std::string_view n : c.names)
      if (n.size() > line.size() && n.starts_with(line)) return std::string(n.substr(line.size()));
  }
  return std::nullopt;
}

}  // namespace zelk::cli::cmds::slash_commands
