/*
 * Looks for a program by name on this machine and hands back paths that pass the executable test.
 * The answer of `which` goes in first, then hits from a list of install directories, then places
 * tied to a few names. Both sources end in one list that drops a path it already holds, so the
 * order of the search is the order of the result. A separate lookup turns an id into install
 * advice and touches no files.
 */
#include "cli/cmds/llm_autodetect.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "agent/text_util.h"
#include "core/process.h"

namespace zelk::cli::cmds::llm_autodetect {

namespace fs = std::filesystem;

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to an executable passes and a dangling link fails here.
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

namespace {

// A directory that is missing or cannot be read gives an empty list, because the error code form
// of the iterator does not throw. Entries come in the order the file system yields them, unsorted.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().string());
  return out;
}

}  // namespace

std::vector<std::string> find_installations(std::string_view name_view) {
  const std::string name(name_view);
  std::vector<std::string> found;
  auto keep = [&](const std::string& p) {
    if (std::find(found.begin(), found.end(), p) == found.end()) found.push_back(p);
  };
  core::process::SpawnOptions which;
  which.program = "which";
  which.args = {name};
  // With no standard input of its own, the child cannot consume text piped to this process.
  which.in = core::process::Stdio::null;
  if (auto ran = core::process::run(which); ran && core::process::exit_code(ran->status) == 0) {
    std::string p = agent::utf8_lossy(ran->out);
    // The output ends in a line break, which would make the stat fail. Output of blanks only is
    // erased whole, and the empty check below drops it.
    p.erase(0, p.find_first_not_of(" \t\r\n"));
    p.erase(p.find_last_not_of(" \t\r\n") + 1);
    if (!p.empty() && is_executable_file(p)) keep(p);
  }
  const char* home_env = std::getenv("HOME");
  const std::string home = home_env ? home_env : "";
  auto resolve_keep = [&](const std::string& candidate) {
    if (!is_executable_file(candidate)) return;
    std::error_code ec;
    // Links in different directories that lead to one file collapse to a single entry. If
    // resolving fails, the candidate is kept as spelled.
    fs::path real = fs::canonical(candidate, ec);
    keep(ec ? candidate : real.string());
  };
  std::vector<std::string> dirs = {"/opt/homebrew/bin",  "/usr/local/bin",     "/opt/local/bin",
                                   home + "/.local/bin", home + "/.cargo/bin", "/snap/bin"};
  for (const std::string& v : listing(home + "/.nvm/versions/node")) dirs.push_back(v + "/bin");
  for (const std::string& d : dirs) resolve_keep(d + "/" + name);
  if (name == "codex") {
    for (const std::string& e : listing(home + "/.cache/codex-runtimes"))
      for (const std::string& f : listing(e + "/plugins")) resolve_keep(f + "/codex");
  } else if (name == "claude") {
    resolve_keep(home + "/.claude/local/claude");
  } else if (name == "ollama") {
    resolve_keep("/usr/local/bin/ollama");
    resolve_keep("/opt/homebrew/bin/ollama");
  }
  return found;
}

std::string install_hint(std::string_view id) {
  if (id == "claude") return "npm i -g @anthropic-ai/claude-code";
  if (id == "codex") return "npm i -g @openai/codex";
  if (id == "gemini") return "npm i -g @google/gemini-cli  (or `gcloud components install gemini`)";
  if (id == "qwen") return "npm i -g @qwen-ai/qwen-cli";
  if (id == "ollama")
    return "brew install ollama  (or download it from https://ollama.com/download)";
  if (id == "hermes") return "see the hermes project's source page";
  if (id == "apple-intelligence") return "macOS Shortcuts app + 'Zelk AI' shortcut (see docs)";
  return "check the provider's install docs";
}

}  // namespace zelk::cli::cmds::llm_autodetect
