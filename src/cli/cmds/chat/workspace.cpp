#include "cli/cmds/chat/workspace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/cmds/chat/peer_text.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/process.h"

namespace zelk::cli::cmds::chat {

namespace fs = std::filesystem;

namespace {

// Code points of a UTF-8 text; a byte that starts no valid sequence stands for itself.
std::u32string ws_code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out.push_back(0xDC00u + c);
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = true;
    for (std::size_t k = 1; k < n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (!ok) {
      out.push_back(0xDC00u + c);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::string ws_slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

std::vector<std::string_view> ws_components(std::string_view rel) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= rel.size()) {
    std::size_t end = rel.find('/', pos);
    if (end == std::string_view::npos) end = rel.size();
    if (end > pos) out.push_back(rel.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

bool ws_rule_matches(const IgnoreRule& rule, std::string_view text) {
  std::string_view p = rule.pattern;
  if (p.ends_with('/')) {
    while (p.ends_with('/')) p.remove_suffix(1);
    return text == p || (text.starts_with(p) && text.size() > p.size() && text[p.size()] == '/');
  }
  if (p.find('/') != std::string_view::npos) return wildcard_match(p, text);
  if (text == p) return true;
  for (std::string_view seg : ws_components(text))
    if (wildcard_match(p, seg)) return true;
  return false;
}

// Failures a walk passes over: not found, permission denied, broken pipe, invalid data,
// interrupted.
bool ws_skippable(const std::error_code& ec) {
  const int v = ec.value();
  return ec.category() == std::generic_category() || ec.category() == std::system_category()
             ? (v == ENOENT || v == EACCES || v == EPERM || v == EPIPE || v == EINTR || v == EILSEQ)
             : false;
}

Error ws_context(const std::string& context, const std::error_code& ec) {
  return Error(context + ": " + ec.message());
}

std::string ws_rel_text(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end() && p != path.end() && *r == *p; ++r, ++p) {
  }
  if (r != root.end()) return path.string();
  fs::path rel;
  for (; p != path.end(); ++p) rel /= *p;
  return rel.string();
}

std::optional<std::uint64_t> ws_env_u64(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s = v;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Reads a whole file; the errno of a failure.
std::variant<std::string, int> ws_read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool ws_within(const fs::path& root, const fs::path& target) {
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end(); ++r, ++t)
    if (t == target.end() || *r != *t) return false;
  return true;
}

}  // namespace

std::vector<IgnoreRule> parse_ignore_rules(std::string_view text) {
  std::vector<IgnoreRule> rules;
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.starts_with('#')) continue;
    const bool negated = line.starts_with('!');
    while (line.starts_with('!')) line.remove_prefix(1);
    while (line.starts_with('/')) line.remove_prefix(1);
    line = trim(line);
    if (line.empty()) continue;
    rules.push_back({std::string(line), negated});
  }
  return rules;
}

Result<std::vector<IgnoreRule>> load_ignore_rules(const fs::path& root) {
  std::vector<IgnoreRule> rules;
  for (const char* name : {".gitignore", ".zelkignore"}) {
    auto read = ws_read_file(root / name);
    if (auto* e = std::get_if<int>(&read)) {
      if (*e == ENOENT) continue;
      return Error((root / name).string() + ": " + std::strerror(*e));
    }
    const std::string& text = std::get<std::string>(read);
    if (lossy_utf8(text) != text)
      return Error((root / name).string() + ": stream did not contain valid UTF-8");
    auto more = parse_ignore_rules(text);
    rules.insert(rules.end(), more.begin(), more.end());
  }
  return rules;
}

bool is_denied_path(std::string_view rel) {
  return protocol::workspace_path_denied(rel);
}

bool is_sensitive_path(std::string_view rel) {
  if (rel.starts_with('/')) return true;
  for (std::string_view c : ws_components(rel))
    if (protocol::workspace_component_sensitive(c)) return true;
  return false;
}

bool wildcard_match(std::string_view pattern_text, std::string_view text_text) {
  const std::u32string p = ws_code_points(pattern_text);
  const std::u32string t = ws_code_points(text_text);
  std::size_t pi = 0, ti = 0;
  std::optional<std::size_t> star;
  std::size_t star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == U'*') {
      star = pi;
      star_t = ti;
      ++pi;
    } else if (star) {
      pi = *star + 1;
      ti = ++star_t;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

bool is_ignored(std::string_view rel, const std::vector<IgnoreRule>& rules) {
  if (is_denied_path(rel)) return true;
  const std::string text = ws_slashes(lossy_utf8(rel));
  bool ignored = false;
  for (const auto& rule : rules)
    if (ws_rule_matches(rule, text)) ignored = !rule.negated;
  return ignored;
}

bool reopens_ignored_dir(std::string_view rel, const std::vector<IgnoreRule>& rules) {
  std::string prefix = ws_slashes(std::string(rel));
  while (prefix.ends_with('/')) prefix.pop_back();
  prefix += '/';
  for (const auto& rule : rules) {
    if (!rule.negated) continue;
    std::string_view p = rule.pattern;
    while (p.ends_with('/')) p.remove_suffix(1);
    if (p.starts_with(prefix)) return true;
  }
  return false;
}

WorkspaceLimits workspace_limits() {
  WorkspaceLimits l;
  if (auto v = ws_env_u64("ZELK_CHAT_WORKSPACE_MAX_FILES")) l.max_files = *v;
  if (auto v = ws_env_u64("ZELK_CHAT_WORKSPACE_MAX_FILE_BYTES")) l.max_file_bytes = *v;
  if (auto v = ws_env_u64("ZELK_CHAT_WORKSPACE_MAX_BYTES")) l.max_bytes = *v;
  return l;
}

Result<void> collect_workspace_files(const fs::path& root, const fs::path& dir,
                                     std::set<fs::path>& files,
                                     const std::vector<IgnoreRule>& rules) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ws_skippable(ec) && dir != root) return ok();
    return ws_context("read dir " + dir.string(), ec);
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      if (ws_skippable(ec)) break;
      return ws_context("read dir " + dir.string(), ec);
    }
    const fs::path path = it->path();
    const std::string rel = ws_rel_text(root, path);
    std::error_code sec;
    const fs::file_status st = fs::symlink_status(path, sec);
    if (sec) {
      if (ws_skippable(sec)) continue;
      return ws_context("metadata " + path.string(), sec);
    }
    const bool ignored = is_ignored(rel, rules);
    if (!ignored) {
      if (fs::is_directory(st)) {
        auto walked = collect_workspace_files(root, path, files, rules);
        if (!walked) return walked;
      } else if (fs::is_regular_file(st)) {
        files.insert(fs::path(rel));
      }
    } else if (fs::is_directory(st) && !is_denied_path(rel) && reopens_ignored_dir(rel, rules)) {
      auto walked = collect_workspace_files(root, path, files, rules);
      if (!walked) return walked;
    }
  }
  return ok();
}

Result<void> walk_workspace(const fs::path& root, const fs::path& dir,
                            const std::vector<IgnoreRule>& rules, std::set<std::string>& ignored,
                            std::set<std::string>& sensitive) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ws_skippable(ec) && dir != root) {
      ignored.insert(ws_rel_text(root, dir));
      return ok();
    }
    return ws_context("read dir " + dir.string(), ec);
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      if (ws_skippable(ec)) break;
      return ws_context("read dir " + dir.string(), ec);
    }
    const fs::path path = it->path();
    const std::string rel = ws_rel_text(root, path);
    std::error_code sec;
    const fs::file_status st = fs::symlink_status(path, sec);
    if (sec) {
      if (ws_skippable(sec)) {
        ignored.insert(rel);
        continue;
      }
      return ws_context("metadata " + path.string(), sec);
    }
    if (!is_ignored(rel, rules)) {
      if (fs::is_directory(st)) {
        auto walked = walk_workspace(root, path, rules, ignored, sensitive);
        if (!walked) return walked;
      }
      continue;
    }
    ignored.insert(rel);
    if (is_sensitive_path(rel)) sensitive.insert(rel);
    if (fs::is_directory(st) && !is_denied_path(rel) && reopens_ignored_dir(rel, rules)) {
      auto walked = walk_workspace(root, path, rules, ignored, sensitive);
      if (!walked) return walked;
    }
  }
  return ok();
}

Result<WorkspaceSnapshot> build_workspace_snapshot(const fs::path& root) {
  auto rules = load_ignore_rules(root);
  if (!rules) return rules.error();
  std::vector<std::string> candidates;
  core::process::SpawnOptions git;
  git.program = "git";
  git.args = {"ls-files", "-co", "--exclude-standard", "-z"};
  git.cwd = root;
  git.in = core::process::Stdio::null;
  auto listed = core::process::run(git);
  const bool from_git = listed && WIFEXITED(listed->status) && WEXITSTATUS(listed->status) == 0;
  if (from_git) {
    std::string_view out = listed->out;
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::size_t end = out.find('\0', pos);
      if (end == std::string_view::npos) end = out.size();
      std::string piece = lossy_utf8(out.substr(pos, end - pos));
      pos = end + 1;
      if (piece.empty() || is_ignored(piece, *rules)) continue;
      candidates.push_back(std::move(piece));
    }
  } else {
    std::set<fs::path> files;
    auto walked = collect_workspace_files(root, root, files, *rules);
    if (!walked) return walked.error();
    for (const auto& f : files) candidates.push_back(f.string());
  }
  const WorkspaceLimits limits = workspace_limits();
  std::error_code cec;
  const fs::path canonical_root = fs::canonical(root, cec);
  WorkspaceSnapshot snap;
  std::uint64_t total = 0;
  for (const std::string& rel : candidates) {
    if (snap.files.size() >= limits.max_files) break;
    if (is_ignored(rel, *rules)) continue;
    const fs::path full = root / rel;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A link git tracks may point anywhere: only targets inside the workspace go out.
    std::error_code lec;
    if (fs::is_symlink(fs::symlink_status(full, lec))) {
      std::error_code tec;
      const fs::path target = fs::canonical(full, tec);
      if (tec || cec || !ws_within(canonical_root, target)) continue;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limits.max_file_bytes) continue;
    const std::uint64_t next =
        total > std::numeric_limits<std::uint64_t>::max() - size ? UINT64_MAX : total + size;
    if (next > limits.max_bytes) continue;
    auto read = ws_read_file(full);
    if (auto* e = std::get_if<int>(&read)) {
      if (*e == ENOENT || *e == EACCES || *e == EPERM || *e == EPIPE || *e == EINTR || *e == EILSEQ)
        continue;
      return Error("read " + full.string() + ": " + std::strerror(*e));
    }
    const std::string& bytes = std::get<std::string>(read);
    WorkspaceSnapshotFile f;
    f.path = ws_slashes(lossy_utf8(rel));
    f.data = base64_encode(as_bytes(bytes));
    f.size = size;
    f.sha256 = crypto::sha256_hex(as_bytes(bytes));
    f.mode = static_cast<std::uint32_t>(st.st_mode & 0777);
    snap.files.push_back(std::move(f));
    total += size;
  }
  fs::path named = root;
  if (!named.has_filename()) named = named.parent_path();
  std::string name = lossy_utf8(named.filename().string());
  snap.root_name = name.empty() || name == "/" ? "workspace" : name;
  snap.version = 1;
  snap.total_bytes = total;
  return snap;
}

Result<std::pair<fs::path, WorkspaceSnapshot>> snapshot_workspace_at(const fs::path& path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  fs::path canonical = ec ? fs::path() : fs::canonical(abs, ec);
  if (ec) return Error("canonicalize workspace " + path.string() + ": " + ec.message());
  auto snap = build_workspace_snapshot(canonical);
  if (!snap) return snap.error();
  return std::make_pair(canonical, std::move(*snap));
}

}  // namespace zelk::cli::cmds::chat
