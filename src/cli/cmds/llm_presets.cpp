/*
 * Answers lookups from a preset table that is built on the first lookup and then kept for the life
 * of the process, so changing the variable after that has no effect. Lookups hand out copies, and
 * the first row with a matching id wins. The PATH search, the profile pin and the environment
 * check do not use the table; they work on what the caller passes in.
 */
#include "cli/cmds/llm_presets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cli/profiles.h"
#include "codec/codec.h"
#include "codec/json_file.h"
#include "codec/text_forms.h"

namespace zelk::cli::cmds::llm_presets {

using codec::field;

// Only `id` has no default. The defaults of `mode` and `output` repeat the member initialisers of
// the struct, so both places must change together.
ZELK_DEFINE_STRUCT(
    Preset, "Preset", field("id", &Preset::id),
    field("displayName", &Preset::display_name).or_default(),
    field("program", &Preset::program).or_default(),
    field("command", &Preset::command).or_default(),
    field("mode", &Preset::mode).or_default([] { return std::string("stdin-text"); }),
    field("output", &Preset::output).or_default([] { return std::string("text-lines"); }),
    field("shortDescription", &Preset::short_description).or_default(),
    field("description", &Preset::description).or_default(),
    field("envVars", &Preset::env_vars).or_default(),
    field("installHint", &Preset::install_hint).or_default());

namespace {

// Built once: empty, or the rows a test names in ZELK_TEST_LLM_PRESETS.
const std::vector<Preset>& preset_table() {
  static const std::vector<Preset> table = [] {
    const char* file = std::getenv("ZELK_TEST_LLM_PRESETS");
    if (!file || !*file) return std::vector<Preset>{};
    auto rows = codec::read_json_file<std::vector<Preset>>(file);
    // A file that cannot be read or decoded costs a warning, not the command. The empty table is
    // kept like a good one, so the file is not tried again.
    if (!rows) {
      std::fprintf(stderr, "⚠ ZELK_TEST_LLM_PRESETS: %s\n", rows.error().message().c_str());
      return std::vector<Preset>{};
    }
    return std::move(*rows);
  }();
  return table;
}

}  // namespace

std::optional<Preset> find_preset(std::string_view id) {
  for (const Preset& p : preset_table())
    if (p.id == id) return p;
  return std::nullopt;
}

std::vector<std::string> preset_ids() {
  std::vector<std::string> ids;
  for (const Preset& p : preset_table()) ids.push_back(p.id);
  return ids;
}

std::optional<std::string> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (!path || program.empty()) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    // Without a further colon, `colon` is npos and substr takes all that is left, so the last
    // entry is still tried before the loop ends. "/a::/b" gives "/a", "" and "/b".
    const std::string_view dir = rest.substr(0, colon);
    std::string candidate;
    if (program.front() == '/')
      candidate = std::string(program);
    else if (dir.empty())
      candidate = std::string(program);
    else
      candidate = std::string(dir) + (dir.back() == '/' ? "" : "/") + std::string(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<void> configured_profile_bin(std::string_view kind, const std::string& bin) {
  return profiles::update([&](profiles::Profiles& all) {
    all[std::string(kind)].bin = bin;
    return true;
  });
}

std::vector<std::string> missing_env_vars(const std::vector<std::string>& names) {
  std::vector<std::string> missing;
  for (const std::string& n : names) {
    const char* v = std::getenv(n.c_str());
    // A variable that is set but empty is not null and counts as present.
    if (!v || !codec::is_valid_utf8(v)) missing.push_back(n);
  }
  return missing;
}

}  // namespace zelk::cli::cmds::llm_presets
