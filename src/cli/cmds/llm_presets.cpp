#include "cli/cmds/llm_presets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utf8proc.h>
#include <cstdlib>
#include <filesystem>

#include "cli/profiles.h"

namespace zelk::cli::cmds::llm_presets {

namespace {

const std::vector<Preset>& preset_table() {
  static const std::vector<Preset> table;
  return table;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                              static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    if (n <= 0) return false;
    pos += static_cast<std::size_t>(n);
  }
  return true;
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
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + std::string(program);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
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
    if (!v || !is_valid_utf8(v)) missing.push_back(n);
  }
  return missing;
}

}  // namespace zelk::cli::cmds::llm_presets
