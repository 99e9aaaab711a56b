/*
 * Turns the chat's caps, candidates and network state into terminal text. The print functions
 * build a whole list as one string and write it once to stdout. The header is composed by
 * draw_header as a left column of session facts and a right column of active caps, and
 * paint_header places its lines on the screen. Text from peers is stripped of controls before
 * colour codes are put around it; the other order would remove the colours too. The numbers shown
 * by print_caps and those read by match_cap rest on the same grouping and must stay in step.
 */
#include "cli/cmds/chat/render.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/cmds/chat/network.h"
#include "cli/cmds/chat/peer_text.h"
#include "cli/cmds/live_input.h"
#include "cli/line_editor/terminal.h"

namespace zelk::cli::cmds::chat::render {

namespace {

constexpr const char* DIM = "\x1b[2m";
constexpr const char* BOLD = "\x1b[1m";
constexpr const char* RESET = "\x1b[0m";
constexpr const char* CYAN = "\x1b[36m";
constexpr const char* GREEN = "\x1b[32m";
constexpr const char* YELLOW = "\x1b[33m";
constexpr const char* WHITE = "\x1b[37m";
constexpr const char* BLUE = "\x1b[34m";

// Names that mark a cap as an agent. They are compared with lowercased text, so an entry must
// itself be lowercase.
constexpr std::string_view kProviders[] = {"claude", "codex",      "gemini", "qwen",
                                           "ollama", "deepseek",   "glm",    "kimi",
                                           "doubao", "openrouter", "hermes", "apple-intelligence",
                                           "gpt",    "chatgpt"};

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Only A to Z change; bytes of multi-byte characters stay as they are, so UTF-8 is kept intact.
std::string ascii_lower_text(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Takes digits with at most one leading plus. The limit of 19 digits rules out overflow: nineteen
// nines are still below 2^64. Leading zeros count towards the limit, and a lone plus gives
// nothing.
std::optional<std::uint64_t> plain_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Needs i < s.size() and moves i on by at least one byte, so a loop over the text ends even on bad
// input. A sequence cut off by the end is read as a single byte. For E2 94 80 the lead gives 2,
// then 0x94, then 0x2500, the "─" of the frame.
char32_t decode_one(std::string_view s, std::size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) n = 1;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

// The leading space belongs to the suffix, so a candidate without a description leaves no trailing
// blank.
std::string suffix_of(const Candidate& c) {
  if (c.description.empty()) return {};
  return std::string(" ") + DIM + "— " + strip_controls(c.description) + RESET;
}

}  // namespace

std::string short_peer_id(std::string_view s) {
  auto cut = [](std::string_view t) -> std::string {
    if (t.size() <= 10) return std::string(t);
    return std::string(t.substr(0, 4)) + "…" + std::string(t.substr(t.size() - 3));
  };
  // Searching from the back finds the last peer id in a longer address and drops what stands
  // before it. "/p2p/12D3KooWabcdefxyz" becomes "12D3…xyz"; without the prefix the whole text is
  // shortened, and up to 10 bytes stay whole.
  const auto pos = s.rfind("12D3KooW");
  return cut(pos == std::string_view::npos ? s : s.substr(pos));
}

// The row's own kind does not settle the matter: a row of kind "tool" described as "chat log
// search" is still an agent, because the description contains "chat".
std::string cap_kind_label(const CapRow& row) {
  const std::string id = agent::unicode_lower(row.id);
  const std::string desc = agent::unicode_lower(row.description);
  const std::string kind = agent::unicode_lower(row.kind);
  for (std::string_view w : kProviders) {
    const std::string ws(w);
    // In the id a provider must be a whole part between hyphens: "my-claude-bot" matches and
    // "claudette" does not. In the description it may stand anywhere.
    if (id == ws || id.starts_with(ws + "-") || id.ends_with("-" + ws) ||
        contains(id, "-" + ws + "-") || contains(desc, ws))
      return "agent";
  }
  if (kind == "llm" || kind == "model" || kind == "agent") return "agent";
  if (contains(id, "agent") || contains(desc, "agent") || contains(desc, "llm") ||
      contains(desc, "model") || contains(desc, "chat"))
    return "agent";
  return "tool";
}

// The keys are the results of display_kind; one without a branch here falls back to white, and to
// "Other" in kind_title.
std::string kind_color(std::string_view kind) {
  if (kind == "agent") return "\x1b[35m";
  if (kind == "tool") return "\x1b[36m";
  if (kind == "skill") return "\x1b[32m";
  if (kind == "bridge") return "\x1b[33m";
  if (kind == "workflow") return "\x1b[34m";
  return "\x1b[37m";
}

std::string kind_title(std::string_view kind) {
  if (kind == "agent") return "Agents";
  if (kind == "tool") return "Tools";
  if (kind == "skill") return "Skills";
  if (kind == "bridge") return "Bridges";
  if (kind == "workflow") return "Workflows";
  return "Other";
}

void print_targets(const std::vector<Candidate>& candidates) {
  std::string out;
  if (candidates.empty()) out = std::string(DIM) + "  (no targets)" + RESET + "\n";
  for (const auto& c : candidates)
    out += std::string("  ") + GREEN + "●" + RESET + " " + BOLD + strip_controls(c.cap) + RESET +
           " " + DIM + "@" + RESET + " " + strip_controls(short_peer_id(c.addr)) + suffix_of(c) +
           "\n";
  std::fputs(out.c_str(), stdout);
}

void print_participants(const std::vector<Candidate>& candidates) {
  std::string out;
  int i = 0;
  for (const auto& c : candidates) {
    char num[16];
    // The width of two keeps the names aligned up to 99 entries.
    std::snprintf(num, sizeof num, "%2d", ++i);
    out += std::string("  ") + DIM + num + "." + RESET + " " + BOLD + strip_controls(c.cap) +
           RESET + " " + DIM + "@" + RESET + " " + strip_controls(short_peer_id(c.addr)) +
           suffix_of(c) + "\n";
  }
  std::fputs(out.c_str(), stdout);
}

void print_caps(const std::vector<CapRow>& rows, const std::vector<Candidate>& candidates) {
  std::string out;
  if (rows.empty()) {
    out = std::string(DIM) + "(no caps registered)" + RESET + "\n";
    std::fputs(out.c_str(), stdout);
    return;
  }
  // Agents come before tools and each group counts from 1, in the order of rows. match_cap
  // rebuilds these groups the same way.
  for (const char* group : {"agent", "tool"}) {
    std::vector<const CapRow*> in;
    for (const auto& r : rows)
      if (cap_kind_label(r) == group) in.push_back(&r);
    if (in.empty()) continue;
    out += kind_color(group) + BOLD + kind_title(group) + RESET + "\n";
    int n = 0;
    for (const CapRow* r : in) {
      bool active = false;
      // Only the cap id is compared here, not the peer, unlike entry_active in the header.
      for (const auto& c : candidates)
        if (c.cap == r->id) active = true;
      const std::string marker =
          active ? std::string(GREEN) + "●" + RESET : std::string(DIM) + "○" + RESET;
      char num[16];
      std::snprintf(num, sizeof num, "%2d", ++n);
      std::string id = strip_controls(r->id);
      // Padding counts bytes; a longer id is shown whole and pushes its description to the right.
      if (id.size() < 16) id.append(16 - id.size(), ' ');
      const std::string text = strip_controls(r->description.empty() ? r->kind : r->description);
      out += " " + marker + " " + num + ". " + id + " " + DIM + text + RESET + "\n";
    }
  }
  out += std::string(DIM) + "  /use <id> 或 /use <序号> 切换 · /use 0 禁用" + RESET + "\n";
  std::fputs(out.c_str(), stdout);
}

void print_settings_help() {
  static const std::pair<const char*, const char*> kLines[] = {
      {"/publish", " tool|agent ...       发布本地 cap"},
      {"/cap", " add|rm|ls ...            管理本机 cap"},
      {"/files", " status|on|off|dry-run|init-ignore  控制 workspace snapshot"},
      {"/workspace", " ...                 /files 的别名"},
      {"/attach", " <path>|clear           给下一条消息附单个文件"},
      {"/diff", " <patchId>|apply|reject   查看或处理 workspace patch"},
      {"/task", " list|get|watch|cancel    查看和控制异步任务"},
      {"/approvals", " list|approve|deny   处理待审批请求"},
      {"/soul", " new|edit|ls|show|rm     管理 SOUL agent"},
      {"/peers", " ls|add|cap|rename|rm   管理通讯录"},
      {"/me", " [rotate|list|revoke]      管理 owner 身份"},
      {"/trust", " add|rm|ls              管理信任白名单"},
      {"/access", " public|friends|private 改本机访问度"},
      {"/install-skill", " claude|codex|all 安装 host skill"}};
  std::string out = std::string("\n") + BOLD + "Settings Are In Chat" + RESET + "\n";
  for (const auto& [cmd, rest] : kLines)
    out += std::string("  ") + CYAN + cmd + RESET + rest + "\n";
  // This row stands outside the table because it colours three commands, while a table row colours
  // one.
  out += std::string("  ") + CYAN + "/doctor" + RESET + " / " + CYAN + "/update" + RESET + " / " +
         CYAN + "/stop" + RESET + "       诊断、升级、停 daemon\n\n";
  std::fputs(out.c_str(), stdout);
}

// Tries an exact id, then a number, then a prefix, so a cap whose id is "2" wins over the second
// in the list. Case is ignored for ASCII letters. Empty text is a prefix of any id, so it yields a
// row whenever there is one.
std::optional<CapRow> match_cap(const std::vector<CapRow>& rows, std::string_view text) {
  const std::string lower = ascii_lower_text(text);
  for (const auto& r : rows)
    if (ascii_lower_text(r.id) == lower) return r;
  if (auto n = plain_number(text)) {
    // Zero selects no cap and must end here, or it would go on to the prefix search; the list's
    // footer offers /use 0 for switching off.
    if (*n == 0) return std::nullopt;
    for (const char* group : {"agent", "tool"}) {
      std::vector<const CapRow*> in;
      for (const auto& r : rows)
        if (cap_kind_label(r) == group) in.push_back(&r);
      // Agents are tried first, and a number beyond their count is looked up unchanged among the
      // tools: with two agents and five tools, 2 gives the second agent and 4 the fourth tool.
      if (in.size() >= *n) return *in[*n - 1];
    }
  }
  // A number too large for both groups also arrives here, so "20" can still match an id such as
  // "2048-game". The first match in row order wins.
  for (const auto& r : rows)
    if (ascii_lower_text(r.id).starts_with(lower)) return r;
  return std::nullopt;
}

// The first string found wins, even an empty one, in the order text, echo.text, output, stdout. A
// field of another type is passed over, and nullopt means there was no text to show.
std::optional<std::string> result_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object()) return std::nullopt;
  auto str = [&](const nlohmann::json& obj, const char* name) -> std::optional<std::string> {
    auto it = obj.find(name);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
  };
  if (auto t = str(value, "text")) return t;
  if (auto echo = value.find("echo"); echo != value.end() && echo->is_object())
    if (auto t = str(*echo, "text")) return t;
  if (auto t = str(value, "output")) return t;
  return str(value, "stdout");
}

// Three candidates whose first has the alias "bob" give "bob +2".
std::string current_label(const std::vector<Candidate>& candidates) {
  if (candidates.empty()) return "no-cap";
  const Candidate& c = candidates.front();
  std::string label = c.alias ? *c.alias : c.cap;
  if (candidates.size() > 1) label += " +" + std::to_string(candidates.size() - 1);
  return label;
}

std::size_t display_width(std::string_view text) {
  return live_input::display_width(text);
}

std::string fit_to_width(std::string_view text, std::size_t width) {
  if (display_width(text) <= width) return std::string(text);
  // Too narrow for any text beside the three dots, so the result is dots alone.
  if (width < 4) return std::string(width, '.');
  // Three columns are kept back for the closing "...".
  const std::size_t limit = width - 3;
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    // An escape sequence is taken to end at its first letter. It is copied whole and adds nothing
    // to count, so colours survive without using up width.
    if (text[i] == '\x1b') {
      const std::size_t start = i++;
      while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
      if (i < text.size()) ++i;
      out.append(text.substr(start, i - start));
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = decode_one(text, i);
    const std::size_t add = cp < 0x80 ? 1 : static_cast<std::size_t>(live_input::char_width(cp));
    // Both tests ask whether the next character would pass the limit. With limit 7 and 6 columns
    // used, an ASCII character still fits, while a two-column one stops the copy.
    if (cp < 0x80 ? count >= limit : count + add > limit) break;
    count += add;
    out.append(text.substr(start, i - start));
  }
  // The cut may have dropped the text's own reset, so one is added to keep the colour from running
  // on.
  return out + "..." + RESET;
}

// --- the header ----------------------------------------------------------------------------

namespace {

// Shown in the title when the daemon has reported no version.
constexpr const char* kVersion = "0.1.0-alpha.83";

// One cap the header may list. The origin points to a string literal and needs no owner; an empty
// peer means the peer is not compared.
struct HeaderEntry {
  CapRow row;
  const char* origin;
  std::optional<std::string> peer;
};

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The same cap id can be offered by several peers, so a known peer must match as well. A local cap
// whose own peer id is unknown matches on the id alone.
bool entry_active(const HeaderEntry& e, const std::vector<Candidate>& current) {
  for (const Candidate& c : current) {
    if (c.cap != e.row.id) continue;
    if (!e.peer || network::target_peer_id(c) == *e.peer) return true;
  }
  return false;
}

}  // namespace

// COLUMNS is consulted only when the terminal gives no usable size. A value of 60 is raised to 80,
// while one that is not a number gives 108.
std::size_t header_width() {
  if (auto t = line_editor::terminal_size(); t && t->first > 0)
    return std::max<std::size_t>(t->first, 80);
  const char* env = std::getenv("COLUMNS");
  if (!env) return 108;
  if (auto n = plain_number(env)) return std::max<std::size_t>(static_cast<std::size_t>(*n), 80);
  return 108;
}

std::string pad_to_width(std::string_view text, std::size_t width) {
  const std::size_t w = display_width(text);
  if (w >= width) return fit_to_width(text, width);
  return std::string(text) + std::string(width - w, ' ');
}

// The order decides: the agent rules come first, then "skill" anywhere in kind, id or description,
// so a row of kind "tool" with the id "skill-runner" is a skill unless an agent rule catches it.
// The remaining kinds must match whole.
std::string display_kind(const CapRow& row) {
  if (cap_kind_label(row) == "agent") return "agent";
  const std::string kind = agent::unicode_lower(row.kind);
  if (contains(kind, "skill") || contains(agent::unicode_lower(row.id), "skill") ||
      contains(agent::unicode_lower(row.description), "skill"))
    return "skill";
  if (kind == "tool" || kind == "tools") return "tool";
  if (kind == "bridge" || kind == "bridges") return "bridge";
  if (kind == "workflow" || kind == "workflows") return "workflow";
  return "other";
}

std::vector<std::string> draw_header(const HeaderData& d) {
  const std::size_t W = header_width();
  // The frame takes seven columns of each body line: "│ " on the left, " │ " in the middle and "
  // │" on the right. A change to that line must change this number too.
  const std::size_t inner = W - 7;
  // The left column gets 42 percent. At 108 columns inner is 101, so L is 42 and R is 59.
  const std::size_t L = std::max<std::size_t>(inner * 42 / 100, 28);
  const std::size_t R = inner > L ? inner - L : 0;
  const NetSnapshot& net = d.net;
  const auto text = [](std::string_view s) { return strip_controls(s); };

  std::vector<std::string> lines;
  const std::string version = net.agent_version ? text(*net.agent_version) : kVersion;
  const std::string piece = "───" + std::string(" Zelk Chat v") + version + " ";
  // The two corners are added to the title's width, and dashes fill the rest of the line. The
  // built-in version makes a piece of 30 columns, which leaves 76 dashes at 108.
  const std::size_t pw = display_width(piece) + 2;
  const std::size_t n = W > pw ? W - pw : 0;
  lines.push_back(std::string(DIM) + "╭" + CYAN + BOLD + piece + RESET + DIM + repeat("─", n) +
                  RESET + "╮");

  // The index is the row in the left column; rows 0, 2 and 9 stay empty as spacing.
  std::vector<std::string> info(10);
  info[1] =
      std::string(BOLD) + "Welcome back " + CYAN + text(net.user) + RESET + BOLD + "!" + RESET;
  info[3] = std::string(DIM) + "peer" + RESET + "  " + WHITE +
            (net.peer_id ? short_peer_id(text(*net.peer_id)) : std::string("daemon offline")) +
            RESET;
  info[4] =
      std::string(DIM) + "net" + RESET + "   " +
      (net.service_ready ? std::string(GREEN) + "●" + RESET : std::string(YELLOW) + "○" + RESET) +
      " " + std::to_string(net.connected) + " peers · " + (net.service_ready ? "ready" : "warming");
  info[5] = std::string(DIM) + "mode" + RESET + "  " + BOLD + mode_name(d.mode) + RESET + " " +
            DIM + "· k " + std::to_string(d.k) + " · " + std::to_string(d.timeout_secs) + "s" +
            RESET;
  info[6] = std::string(DIM) + "files" + RESET + " " + WHITE + text(d.files_status) + RESET;
  info[7] = std::string(DIM) + "cap" + RESET + "   " + GREEN + BOLD +
            text(current_label(d.current)) + RESET;
  info[8] = std::string(DIM) + text(net.cwd) + RESET;

  std::vector<std::string> left;
  // The mascot needs inner to be at least 86, since 86 * 42 is 3612 and 85 * 42 is 3570; that is a
  // header of 93 columns.
  if (inner * 42 >= 3600 && d.mascot) {
    const std::vector<std::string> art = d.mascot->render();
    const std::size_t m = art.size();
    // Leaves 18 columns beside the art: a gap of two and 16 for the facts, which are cut to fit
    // when the line is framed. With L at 42 the art gets 24.
    const std::size_t M = std::min<std::size_t>(L >= 18 ? L - 18 : 0, 60);
    // At least nine rows follow the blank top row, so a small mascot can't cut off the facts; a
    // taller one makes the whole header higher.
    const std::size_t U = std::max<std::size_t>(m, 9);
    left.assign(U + 1, std::string());
    for (std::size_t i = 1; i <= U; ++i) {
      const std::string row_info = i < 10 ? info[i] : std::string();
      // A row without art is not indented, so its fact starts at the left edge.
      if (i - 1 < m && !art[i - 1].empty())
        left[i] = pad_to_width(art[i - 1], M) + "  " + row_info;
      else
        left[i] = row_info;
    }
  } else {
    left = info;
  }
  const std::size_t H = left.size();

  std::vector<std::string> right;
  if (!net.reachable) {
    right.push_back(std::string(YELLOW) + "  daemon is not responding" + RESET);
  } else {
    std::vector<HeaderEntry> entries;
    std::optional<std::string> own;
    if (net.peer_id && !net.peer_id->empty()) own = *net.peer_id;
    for (const CapRow& c : net.caps) entries.push_back({c, "local", own});
    for (const ChatTarget& t : d.targets) {
      // The daemon's own caps were added above as local, so targets with its peer id are skipped
      // to avoid listing them twice. While its id is unknown, only targets without a peer id are
      // dropped.
      if (!net.peer_id) {
        if (t.peer_id.empty()) continue;
      } else if (t.peer_id == *net.peer_id) {
        continue;
      }
      entries.push_back({CapRow{t.id, t.description, t.kind}, "net", t.peer_id});
    }
    // These pointers refer into entries, which must not grow from here on, or they would dangle.
    std::vector<const HeaderEntry*> active;
    for (const auto& e : entries)
      if (entry_active(e, d.current)) active.push_back(&e);
    right.push_back(std::string(GREEN) + BOLD + "Active caps" + RESET);
    if (active.empty()) {
      right.push_back(std::string(DIM) + "  no active cap" + RESET);
      right.push_back(std::string(DIM) + "  /use <cap> to enable one" + RESET);
    } else {
      std::size_t maxw = 0;
      for (const auto* e : active) maxw = std::max(maxw, display_width(text(e->row.id)));
      // Besides the id, a row needs 16 columns for marker, number, tag and separators, which
      // leaves 18 of the 34 for the description. At R 59 the cap is 25: a longest id of 30 is cut
      // to 25, one of 8 is padded to 12.
      const std::size_t cap = std::max<std::size_t>(R > 34 ? R - 34 : 0, 12);
      const std::size_t NW = maxw <= 12 ? 12 : std::min(maxw, cap);
      // Names each result of display_kind; an active cap of a kind left out here would not be
      // shown.
      for (const char* kind : {"agent", "tool", "skill", "workflow", "bridge", "other"}) {
        std::vector<const HeaderEntry*> group;
        for (const auto* e : active)
          if (display_kind(e->row) == kind) group.push_back(e);
        if (group.empty()) continue;
        right.push_back(kind_color(kind) + BOLD + kind_title(kind) + RESET);
        int num = 0;
        for (const auto* e : group) {
          char nb[16];
          std::snprintf(nb, sizeof nb, "%2d", ++num);
          const std::string id = text(e->row.id);
          const std::size_t iw = display_width(id);
          const std::string shown = iw < NW ? id + std::string(NW - iw, ' ') : fit_to_width(id, NW);
          // "  net" is padded to the five columns of "local", so the separators line up.
          const std::string tag = std::string(e->origin) == "local"
                                      ? std::string(GREEN) + "local" + RESET
                                      : std::string(BLUE) + "  net" + RESET;
          const std::string desc =
              text(e->row.description.empty() ? e->row.kind : e->row.description);
          right.push_back(std::string(" ") + GREEN + "●" + RESET + " " + nb + ". " + BOLD + shown +
                          RESET + " " + tag + " " + DIM + "│" + RESET + " " + DIM + desc + RESET);
        }
        // Parts this group from the next; the one after the last group is removed again below.
        right.push_back({});
      }
    }
    while (!right.empty() && right.back().empty()) right.pop_back();
    right.push_back({});
    right.push_back(std::string(DIM) + "/caps or /find to browse" + RESET);
    if (right.size() > H + 4) {
      // The body has H + 4 rows, the last of which is given up for the count. With H 10 and 20
      // rows, 13 stay, and the fourteenth reads "… 7 more".
      const std::size_t hidden = right.size() - (H + 3);
      right.resize(H + 4);
      right[H + 3] = std::string(DIM) + "… " + std::to_string(hidden) + " more" + RESET;
    }
  }

  // Both columns are filled with blank rows to the same height, so the frame stays closed
  // whichever is shorter.
  for (std::size_t j = 0; j < H + 4; ++j) {
    const std::string l = j < H ? left[j] : std::string();
    const std::string r = j < right.size() ? right[j] : std::string();
    lines.push_back(std::string(DIM) + "│" + RESET + " " + pad_to_width(l, L) + " " + DIM + "│" +
                    RESET + " " + pad_to_width(r, R) + " " + DIM + "│" + RESET);
  }
  lines.push_back(std::string(DIM) + "╰" + repeat("─", W - 2) + "╯" + RESET);
  return lines;
}

std::size_t paint_header(const HeaderData& data) {
  const std::vector<std::string> lines = draw_header(data);
  std::string buf;
  // Terminal rows count from 1. Each row is addressed directly and erased before it is written, so
  // nothing of an earlier header remains and no newline can scroll the screen.
  for (std::size_t i = 0; i < lines.size(); ++i)
    buf += "\x1b[" + std::to_string(i + 1) + ";1H\x1b[2K" + lines[i];
  // Leaves the cursor on the row just below the frame, at the first column.
  buf += "\x1b[" + std::to_string(lines.size() + 1) + ";1H";
  live_input::write_out(buf);
  return lines.size();
}

}  // namespace zelk::cli::cmds::chat::render
