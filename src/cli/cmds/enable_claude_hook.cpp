/*
 * Merges two tool lists into a JSON settings file. run() checks its arguments before touching the
 * file, follows symlinks to the file to replace, loads what is there and overwrites just the lists
 * that were given. The checks of the old content come before the write, so a malformed file ends
 * the command with its content untouched.
 */
#include "cli/cmds/enable_claude_hook.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/cmds/bridge_args.h"
#include "codec/text_forms.h"
#include "core/files.h"

namespace zelk::cli::cmds::enable_claude_hook {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// run() calls this for a parsed value that is not an object, so arrays are what is left for the
// last return.
std::string type_name(const json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  return "array";
}

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += codec::debug_quoted(items[i]);
  }
  return out + "]";
}

// The file a path finally names: symlinks followed (relative ones against their own
// directory), so that the target is replaced and the link stays a link.
fs::path final_target(fs::path path) {
  // The bound ends a cycle of links, which would otherwise loop forever. A relative target is
  // joined to the link's directory: `/a/s.json` linking to `../b/s.json` becomes `/a/../b/s.json`.
  // A dangling link yields the missing file's path, so run() creates the file there.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) return path;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

}  // namespace

Result<void> run(const std::vector<std::string>& words) {
  std::vector<std::string> argv{"zelk bridge enable-claude-hook"};
  argv.insert(argv.end(), words.begin(), words.end());
  auto parsed = zelk::cmds::EnableClaudeHookArgs::from_arg_matches(argv);
  if (auto* failure = std::get_if<cli::parser::Failure>(&parsed)) {
    if (failure->kind == cli::parser::ErrorKind::display_help) {
      // Asking for help is a success, so the text goes to standard output and no error is
      // returned.
      std::fputs(failure->output.c_str(), stdout);
      return ok();
    }
    return Error(failure->output.empty() ? failure->message : failure->output);
  }
  auto& args = std::get<zelk::cmds::EnableClaudeHookArgs>(parsed);

  fs::path path;
  if (args.path) {
    path = *args.path;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return Error("HOME env not set; pass --path to point at settings.json");
    path = fs::path(home) / ".claude" / "settings.json";
  }
  if (args.allow.empty() && args.disallow.empty())
    return Error("nothing to write: pass --allow <tool> and/or --disallow <tool> (repeatable)");

  const fs::path target = final_target(path);
  json settings = json::object();
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists) {
    auto text = read_file(target);
    if (!text || !codec::is_valid_utf8(*text))
      return (text ? Error("stream did not contain valid UTF-8") : std::move(text).error())
          .context("read " + path.string());
    // A file of whitespace alone counts as an empty object; json::parse would reject it.
    if (!agent::trim_unicode(*text).empty()) {
      try {
        settings = json::parse(*text);
      } catch (const json::exception& e) {
        return Error(e.what()).context("parse existing JSON at " + path.string());
      }
      if (!settings.is_object())
        return Error(path.string() + " top-level is " + type_name(settings) +
                     " (expected JSON object); refusing non-destructive merge");
    }
  }
  // An omitted option leaves its list in the file as it was; a given one replaces the list whole,
  // without merging entries.
  if (!args.allow.empty()) settings["allowedTools"] = args.allow;
  if (!args.disallow.empty()) settings["disallowedTools"] = args.disallow;

  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Error(ec.message()).context("mkdir " + target.parent_path().string());
  }
  // Written owner-only first, then given back the old file's permissions.
  const std::string text = settings.dump(2);
  if (auto w = write_file_atomic(target, text, FileMode::private_); !w)
    return std::move(w).error().context("write " + path.string());
  // The mode was taken before the write, since the replacement is a new file. st_mode also carries
  // the file type, so a regular file's 0100644 is masked to 0644.
  if (exists && (st.st_mode & 07777) != 0600) ::chmod(target.c_str(), st.st_mode & 07777);

  std::printf("zelk: updated Claude Code settings at %s\n", path.string().c_str());
  std::printf("zelk: allowedTools=%s disallowedTools=%s\n", list_text(args.allow).c_str(),
              list_text(args.disallow).c_str());
  return ok();
}

}  // namespace zelk::cli::cmds::enable_claude_hook
