// A manifest's [security] section as register-body members, and the key and model lists the
// post-install check looks at.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/cmds/install.h"
#include "cli/cmds/llm_presets.h"

namespace zelk::cli::cmds::install {

namespace {

// Whether a separator is needed is read from the output so far, which suits lists without empty
// items such as those from dedupe_trimmed.
std::string join_list(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

}  // namespace

// An absent or blank value succeeds with an empty optional, meaning not set. A match ignores ASCII
// case and returns the spelling from the allowed list, so " l2 " becomes "L2". Anything else is an
// error that lists the choices.
Result<std::optional<std::string>> validate_choice(std::string_view setting,
                                                   const std::optional<std::string>& value,
                                                   const std::vector<std::string>& allowed) {
  if (!value) return std::optional<std::string>();
  const std::string trimmed(zelk::agent::trim_unicode(*value));
  if (trimmed.empty()) return std::optional<std::string>();
  const std::string lowered = zelk::agent::ascii_lower(trimmed);
  for (const auto& a : allowed)
    if (zelk::agent::ascii_lower(a) == lowered) return std::optional<std::string>(a);
  return Error(std::string(setting) + " must be one of: " + join_list(allowed, ", "));
}

// Keeps the first of equal items and their order, comparing with case after trimming: {" A", "A",
// "", "b"} gives {"A", "b"}. The linear search is meant for short lists.
std::vector<std::string> dedupe_trimmed(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::string t(zelk::agent::trim_unicode(item));
    if (t.empty()) continue;
    if (std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Putting first ahead of the rest means it keeps the front place when the rest repeats it; a blank
// first simply drops out.
std::vector<std::string> dedupe_trimmed_with(const std::string& first,
                                             const std::vector<std::string>& rest) {
  std::vector<std::string> all{first};
  all.insert(all.end(), rest.begin(), rest.end());
  return dedupe_trimmed(all);
}

// Stops at the first invalid setting and assigns the three choices once they have all passed. A
// manifest without the section succeeds with nothing set.
Result<InstallSecurity> normalize_security(
    const std::optional<manifest::SecurityManifest>& section) {
  InstallSecurity out;
  if (!section) return out;
  auto network = validate_choice("security.network_access", section->network_access,
                                 {"none", "loopback", "public", "unrestricted"});
  if (!network) return network.error();
  auto file = validate_choice("security.file_access", section->file_access,
                              {"none", "readonly", "workspace", "host"});
  if (!file) return file.error();
  auto sandbox = validate_choice("security.default_sandbox", section->default_sandbox,
                                 {"L0", "L1", "L2", "L3"});
  if (!sandbox) return sandbox.error();
  out.network_access = *network;
  out.file_access = *file;
  out.sandbox_level = *sandbox;
  // The file access choice fills two members, so a manifest that sets it sends both workspaceMode
  // and fileAccess in the register body.
  out.workspace_mode = *file;
  // An empty list leaves the optional unset, so apply_security omits the member instead of writing
  // an empty array.
  if (auto req = dedupe_trimmed(section->permissions); !req.empty())
    out.requires_reverse_tools = std::move(req);
  if (auto opt = dedupe_trimmed(section->optional_permissions); !opt.empty())
    out.optional_reverse_tools = std::move(opt);
  return out;
}

void print_security_summary(const InstallSecurity& s) {
  if (!s.requires_reverse_tools && !s.optional_reverse_tools && !s.workspace_mode &&
      !s.sandbox_level && !s.network_access && !s.file_access)
    return;
  const std::string req =
      s.requires_reverse_tools ? join_list(*s.requires_reverse_tools, ",") : "none";
  const std::string opt =
      s.optional_reverse_tools ? join_list(*s.optional_reverse_tools, ",") : "none";
  std::printf(
      "    security: permissions=%s optional=%s networkAccess=%s fileAccess=%s sandboxLevel=%s\n",
      req.c_str(), opt.c_str(), s.network_access.value_or("unspecified").c_str(),
      s.file_access.value_or("unspecified").c_str(), s.sandbox_level.value_or("default").c_str());
  // Flushing before the warning keeps the two lines in order when stdout and stderr go to the same
  // terminal.
  std::fflush(stdout);
  if (s.file_access == "host")
    std::fprintf(stderr,
                 "⚠ manifest requests file_access=host; install records the request but "
                 "does not add trusted peers automatically.\n");
}

// Both checks come before the first write, so on an error the body is unchanged. On success the
// settings that are present overwrite members of the same name, and unset ones leave the body as
// it was.
Result<InstallSecurity> apply_security(nlohmann::json& body,
                                       const std::optional<manifest::SecurityManifest>& section) {
  auto s = normalize_security(section);
  if (!s) return s.error();
  // Indexing a JSON array or string by key would throw, so a body of the wrong type is turned into
  // an Error here.
  if (!body.is_object()) return Error("internal error: register body must be a JSON object");
  if (s->requires_reverse_tools) body["requiresReverseTools"] = *s->requires_reverse_tools;
  if (s->optional_reverse_tools) body["optionalReverseTools"] = *s->optional_reverse_tools;
  if (s->workspace_mode) body["workspaceMode"] = *s->workspace_mode;
  if (s->sandbox_level) body["sandboxLevel"] = *s->sandbox_level;
  if (s->network_access) body["networkAccess"] = *s->network_access;
  if (s->file_access) body["fileAccess"] = *s->file_access;
  print_security_summary(*s);
  return s;
}

// The auth variable comes first, then the driver's; a name declared in both places appears once.
std::vector<std::string> required_env_keys(const manifest::CapManifest& m) {
  std::vector<std::string> keys;
  if (m.auth && m.auth->env_var) keys.push_back(*m.auth->env_var);
  if (m.driver) keys.insert(keys.end(), m.driver->env_keys.begin(), m.driver->env_keys.end());
  return dedupe_trimmed(keys);
}

// Trimming is used just for the blank test; the key is returned as written.
std::vector<std::string> declared_models(const manifest::CapManifest& m) {
  std::vector<std::string> out;
  for (const auto& [key, value] : m.models)
    if (!zelk::agent::trim_unicode(key).empty()) out.push_back(key);
  return out;
}

// An unknown id and a preset without keys both give an empty list.
std::vector<std::string> preset_env_keys(std::string_view id) {
  if (auto preset = llm_presets::find_preset(id)) return preset->env_vars;
  return {};
}

// Puts the default first, the place verify_install prints as the default. With the default " m1 "
// and available {"m2", "m1"} the result is {"m1", "m2"}. If the default is blank, the first
// available model takes the front.
std::vector<std::string> model_names(const std::string& default_model,
                                     const std::vector<std::string>& available) {
  std::vector<std::string> out;
  std::string d(zelk::agent::trim_unicode(default_model));
  if (!d.empty()) out.push_back(d);
  for (const auto& a : available) {
    std::string t(zelk::agent::trim_unicode(a));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace zelk::cli::cmds::install
