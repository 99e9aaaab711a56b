/*
 * Keeps the table of driver profiles that the profile subcommands list, add, remove and show.
 * Commands enter through run, which picks one handler by the variant's alternative. Readers work
 * on a fresh copy from profiles::load, while add and remove change the stored map inside a
 * callback given to profiles::update. Results go to standard output and complaints to standard
 * error, and the returned int becomes the exit status.
 */
#include "cli/cmds/profile.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/profiles.h"
#include "codec/text_forms.h"

namespace zelk::cli::cmds::profile {

namespace {

// One fixed text for every masked value, so the output does not give away the value's length.
constexpr std::string_view kMasked = "********";

void print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
}
void warn(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
}

// Whether the path names a regular file, symbolic links followed.
bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<int> list() {
  const profiles::Profiles all = profiles::load();
  if (all.empty()) {
    print("(none) — run `zelk profile add <kind> --bin <path>` to add one\n");
    return 0;
  }
  std::string out = "Configured profiles (~/.zelk/profiles.json):\n";
  for (const auto& [name, p] : all) {
    // Width is counted in code points, because size() would count bytes and pad a non-ASCII name
    // too little. "codex" has 5, so 9 spaces follow; a name of 14 or more gets none.
    std::string padded = name;
    std::size_t width = 0;
    for (std::string_view rest = name; !rest.empty(); ++width) agent::next_code_point(rest);
    if (width < 14) padded.append(14 - width, ' ');
    out += "  " + std::string(is_regular(p.bin) ? "✓" : "✗") + " " + padded + " " + p.bin;
    if (!p.env.empty()) out += "  env=" + std::to_string(p.env.size());
    out += "\n";
  }
  print(out);
  return 0;
}

Result<int> add(const zelk::cmds::ProfileAdd& a) {
  struct stat st {};
  if (::stat(a.bin.c_str(), &st) != 0)
    warn("⚠ bin path does not exist on the filesystem: " + a.bin +
         "\n  (Writing it anyway; Ctrl-C to skip this add.)\n");
  // The new profile replaces an existing one of the same kind as a whole, so its earlier
  // environment entries do not survive.
  profiles::Profile p{a.bin, {}};
  for (const std::string& item : a.env) {
    // Only the first '=' splits: "A=b=c" stores "b=c" under A. The name is trimmed, the value kept
    // verbatim, and a repeated name keeps its last value.
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) {
      // `--env NAME` takes the value from this process's environment, so that a secret
      // need not appear on a command line.
      const std::string name(agent::trim_unicode(item));
      const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
      if (value && codec::is_valid_utf8(value)) {
        p.env[name] = value;
        continue;
      }
      warn("⚠ --env expects KEY=VAL, skipping: " + item + "\n");
      continue;
    }
    p.env[std::string(agent::trim_unicode(std::string_view(item).substr(0, eq)))] =
        item.substr(eq + 1);
  }
  auto saved = profiles::update([&](profiles::Profiles& all) {
    all[a.kind] = p;
    return true;
  });
  if (!saved) return std::move(saved).error();
  print("✓ profile `" + a.kind + "` → " + a.bin + "\n  `zelk agent add " + a.kind +
        "` will now use this absolute path, ignoring the shell PATH.\n");
  return 0;
}

Result<int> remove(const zelk::cmds::ProfileRemove& r) {
  bool found = false;
  // The callback reports whether it changed the map, and sets found for the message below.
  auto saved = profiles::update([&](profiles::Profiles& all) {
    found = all.erase(r.kind) > 0;
    return found;
  });
  if (!saved) return std::move(saved).error();
  print(found ? "✓ removed " + r.kind + "\n" : "(no such profile: " + r.kind + ")\n");
  return 0;
}

Result<int> show(const zelk::cmds::ProfileShow& s) {
  const profiles::Profiles all = profiles::load();
  auto it = all.find(s.kind);
  if (it == all.end()) {
    warn("no such profile: " + s.kind + "\n");
    return 1;
  }
  nlohmann::json out{{"bin", it->second.bin}};
  // The "env" member is left out when the profile has no variables.
  if (!it->second.env.empty()) {
    nlohmann::json env = nlohmann::json::object();
    for (const auto& [name, value] : it->second.env)
      env[name] = looks_secret(name) ? std::string(kMasked) : value;
    out["env"] = std::move(env);
  }
  print(out.dump(2) + "\n");
  return 0;
}

}  // namespace

// Matches substrings after uppercasing ASCII letters, so it errs towards masking: "api_key"
// matches, and so does "MONKEY".
bool looks_secret(std::string_view name) {
  const std::string upper = [&] {
    std::string u(name);
    for (char& c : u)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
  }();
  for (std::string_view word : {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "PASS",
                                "CREDENTIAL", "AUTH", "PRIVATE", "COOKIE", "SESSION"})
    if (upper.find(word) != std::string::npos) return true;
  return false;
}

Result<int> run(const zelk::cmds::ProfileCommand& command) {
  if (std::holds_alternative<zelk::cmds::ProfileList>(command)) return list();
  if (auto* a = std::get_if<zelk::cmds::ProfileAdd>(&command)) return add(*a);
  if (auto* r = std::get_if<zelk::cmds::ProfileRemove>(&command)) return remove(*r);
  // The last alternative has no test of its own. A new one needs a branch above, or std::get
  // throws.
  return show(std::get<zelk::cmds::ProfileShow>(command));
}

}  // namespace zelk::cli::cmds::profile
