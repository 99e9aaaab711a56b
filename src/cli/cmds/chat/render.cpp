#include "cli/cmds/chat/render.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/cmds/chat/peer_text.h"

namespace zelk::cli::cmds::chat::render {

namespace {

constexpr const char* DIM = "\x1b[2m";
constexpr const char* BOLD = "\x1b[1m";
constexpr const char* RESET = "\x1b[0m";
constexpr const char* CYAN = "\x1b[36m";
constexpr const char* GREEN = "\x1b[32m";

constexpr std::string_view kProviders[] = {"claude", "codex",      "gemini", "qwen",
                                           "ollama", "deepseek",   "glm",    "kimi",
                                           "doubao", "openrouter", "hermes", "apple-intelligence",
                                           "gpt",    "chatgpt"};

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

std::string ascii_lower_text(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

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

bool wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
         (c >= 0x20000 && c <= 0x3FFFD);
}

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
  const auto pos = s.rfind("12D3KooW");
  return cut(pos == std::string_view::npos ? s : s.substr(pos));
}

std::string cap_kind_label(const CapRow& row) {
  const std::string id = agent::unicode_lower(row.id);
  const std::string desc = agent::unicode_lower(row.description);
  const std::string kind = agent::unicode_lower(row.kind);
  for (std::string_view w : kProviders) {
    const std::string ws(w);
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
  for (const char* group : {"agent", "tool"}) {
    std::vector<const CapRow*> in;
    for (const auto& r : rows)
      if (cap_kind_label(r) == group) in.push_back(&r);
    if (in.empty()) continue;
    out += kind_color(group) + BOLD + kind_title(group) + RESET + "\n";
    int n = 0;
    for (const CapRow* r : in) {
      bool active = false;
      for (const auto& c : candidates)
        if (c.cap == r->id) active = true;
      const std::string marker =
          active ? std::string(GREEN) + "●" + RESET : std::string(DIM) + "○" + RESET;
      char num[16];
      std::snprintf(num, sizeof num, "%2d", ++n);
      std::string id = strip_controls(r->id);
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
  out += std::string("  ") + CYAN + "/doctor" + RESET + " / " + CYAN + "/update" + RESET + " / " +
         CYAN + "/stop" + RESET + "       诊断、升级、停 daemon\n\n";
  std::fputs(out.c_str(), stdout);
}

std::optional<CapRow> match_cap(const std::vector<CapRow>& rows, std::string_view text) {
  const std::string lower = ascii_lower_text(text);
  for (const auto& r : rows)
    if (ascii_lower_text(r.id) == lower) return r;
  if (auto n = plain_number(text)) {
    if (*n == 0) return std::nullopt;
    for (const char* group : {"agent", "tool"}) {
      std::vector<const CapRow*> in;
      for (const auto& r : rows)
        if (cap_kind_label(r) == group) in.push_back(&r);
      if (in.size() >= *n) return *in[*n - 1];
    }
  }
  for (const auto& r : rows)
    if (ascii_lower_text(r.id).starts_with(lower)) return r;
  return std::nullopt;
}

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

std::string current_label(const std::vector<Candidate>& candidates) {
  if (candidates.empty()) return "no-cap";
  const Candidate& c = candidates.front();
  std::string label = c.alias ? *c.alias : c.cap;
  if (candidates.size() > 1) label += " +" + std::to_string(candidates.size() - 1);
  return label;
}

std::size_t display_width(std::string_view text) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      ++i;
      while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
      if (i < text.size()) ++i;
      continue;
    }
    w += wide(decode_one(text, i)) ? 2 : 1;
  }
  return w;
}

std::string fit_to_width(std::string_view text, std::size_t width) {
  if (display_width(text) <= width) return std::string(text);
  if (width < 4) return std::string(width, '.');
  const std::size_t limit = width - 3;
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      const std::size_t start = i++;
      while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
      if (i < text.size()) ++i;
      out.append(text.substr(start, i - start));
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = decode_one(text, i);
    const std::size_t add = cp < 0x80 ? 1 : wide(cp) ? 2 : 1;
    if (cp < 0x80 ? count >= limit : count + add > limit) break;
    count += add;
    out.append(text.substr(start, i - start));
  }
  return out + "..." + RESET;
}

}  // namespace zelk::cli::cmds::chat::render
