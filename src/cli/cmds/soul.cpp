#include "cli/cmds/soul.h"

namespace zelk::cli::cmds::soul {

namespace {

std::string_view trim_ws(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// A scalar: quoted text as written between its quotes, else the text before a comment.
std::string scalar(std::string_view raw) {
  raw = trim_ws(raw);
  if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
    char q = raw.front();
    std::string out;
    for (std::size_t i = 1; i < raw.size(); ++i) {
      if (raw[i] == q) return out;
      if (q == '"' && raw[i] == '\\' && i + 1 < raw.size()) {
        char n = raw[++i];
        out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
        continue;
      }
      out += raw[i];
    }
    return out;
  }
  std::size_t hash = raw.find(" #");
  if (raw.starts_with("#")) return {};
  if (hash != std::string_view::npos) raw = raw.substr(0, hash);
  return std::string(trim_ws(raw));
}

std::vector<std::string> inline_list(std::string_view raw) {
  std::vector<std::string> out;
  raw = trim_ws(raw);
  raw.remove_prefix(1);
  std::size_t close = raw.find(']');
  if (close != std::string_view::npos) raw = raw.substr(0, close);
  while (!raw.empty()) {
    std::size_t comma = raw.find(',');
    std::string item = scalar(raw.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    raw.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

Soul parse_soul(std::string_view text) {
  Soul s;
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (lines.empty() || trim_ws(lines[0]) != "---") {
    s.body = std::string(text);
    return s;
  }
  std::size_t end = 1;
  while (end < lines.size() && trim_ws(lines[end]) != "---") ++end;
  if (end >= lines.size()) {
    s.body = std::string(text);
    return s;
  }
  std::vector<std::string>* list = nullptr;
  for (std::size_t i = 1; i < end; ++i) {
    std::string_view line = lines[i];
    std::string_view t = trim_ws(line);
    if (t.empty() || t.front() == '#') continue;
    if (t.starts_with("- ") || t == "-") {
      if (list) {
        std::string item = scalar(t.substr(1));
        if (!item.empty()) list->push_back(item);
      }
      continue;
    }
    list = nullptr;
    std::size_t colon = t.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(trim_ws(t.substr(0, colon)));
    std::string_view raw = t.substr(colon + 1);
    std::vector<std::string>* target_list = key == "allowedOwners"    ? &s.allowed_owners
                                            : key == "allowedPeerIds" ? &s.allowed_peer_ids
                                                                      : nullptr;
    if (target_list) {
      if (trim_ws(raw).starts_with("[")) {
        *target_list = inline_list(raw);
      } else {
        list = target_list;
      }
      continue;
    }
    std::string value = scalar(raw);
    std::optional<std::string>* slot = key == "id"            ? &s.id
                                       : key == "short"       ? &s.short_description
                                       : key == "description" ? &s.description
                                       : key == "llm"         ? &s.llm
                                       : key == "model"       ? &s.model
                                       : key == "sandbox"     ? &s.sandbox
                                       : key == "reasoning"   ? &s.reasoning
                                       : key == "examples"    ? &s.examples
                                       : key == "cwd"         ? &s.cwd
                                       : key == "visibility"  ? &s.visibility
                                                              : nullptr;
    if (slot && !value.empty()) *slot = value;
  }
  std::string body;
  for (std::size_t i = end + 1; i < lines.size(); ++i) {
    body.append(lines[i]);
    if (i + 1 < lines.size()) body += '\n';
  }
  s.body = body;
  return s;
}

}  // namespace zelk::cli::cmds::soul
