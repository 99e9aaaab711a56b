/*
 * Works out which sandbox engine this machine can run, and the environment and writable paths a
 * child gets from a SandboxPolicy. Engine questions go from detect_l3_engine or available_engines
 * through engine_works to run_program, which starts a real process, so an answer can cost several
 * child runs and can change between calls. Environment questions start from a fresh copy of the
 * process environment, which build_child_env admits by name and l0_env passes on whole, both less
 * the provider credentials when a proxy is bound.
 */
#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/process.h"

extern char** environ;

namespace zelk::sandbox {
namespace {

// Runs the program (looked up on PATH) with the daemon's environment and standard input,
// standard error discarded and standard output discarded or captured; its exit status, or
// none when it could not be started or did not exit normally.
struct ProbeRun {
  int status = -1;
  std::string out;
};

std::optional<ProbeRun> run_program(const std::string& program,
                                    const std::vector<std::string>& args, bool capture) {
  core::ChildCommand command;
  command.program = program;
  command.args = args;
  command.out = capture ? core::ChildStream::capture : core::ChildStream::discard;
  command.err = core::ChildStream::discard;
  auto finished = core::run_child(command);
  if (!finished || !finished->code) return std::nullopt;
  return ProbeRun{*finished->code, std::move(finished->out)};
}

std::string_view engine_program(SandboxEngine engine) {
  switch (engine) {
    case SandboxEngine::sandbox_exec:
      return "sandbox-exec";
    case SandboxEngine::bwrap:
      return "bwrap";
    case SandboxEngine::firejail:
      return "firejail";
    case SandboxEngine::docker:
      return "docker";
    case SandboxEngine::none:
      break;
  }
  return {};
}

// An engine works when its probe command exits with status 0. sandbox-exec is just looked up with
// which, not started, while docker is asked for its daemon's ID, which takes more than finding the
// client on PATH.
bool engine_works(SandboxEngine engine) {
  switch (engine) {
    case SandboxEngine::sandbox_exec:
      return probe_ok("which", {"sandbox-exec"});
    case SandboxEngine::bwrap:
      return probe_ok("bwrap", {"--version"});
    case SandboxEngine::firejail:
      return probe_ok("firejail", {"--version"});
    case SandboxEngine::docker:
      return probe_ok("docker", {"info", "--format", "{{.ID}}"});
    case SandboxEngine::none:
      break;
  }
  return false;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Unicode White_Space code points as UTF-8 at the start or end of `s`.
std::size_t space_prefix(std::string_view s) {
  static constexpr std::string_view kMultiByte[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                                    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                                    "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  const char c = s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto m : kMultiByte)
    if (s.starts_with(m)) return m.size();
  // The casts matter where char is signed: there the byte 0x80 would read as -128 and fail the
  // range test.
  if (s.starts_with("\xE2\x80") && s.size() >= 3 && static_cast<unsigned char>(s[2]) >= 0x80 &&
      static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;  // U+2000 to U+200A
  return 0;
}

std::string trim_which_output(std::string_view s) {
  while (std::size_t n = space_prefix(s)) s.remove_prefix(n);
  // The width of the last character is not known in advance, so tails of one to three bytes are
  // tried, three being the longest space encoding. For "/bin/bwrap\n" the one-byte tail is cut,
  // then "p", "ap" and "rap" match nothing and the loop ends.
  for (;;) {
    bool cut = false;
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      const std::string_view tail = s.substr(s.size() - len);
      // The space must fill the whole tail. In "x ab" the three-byte tail " ab" starts with a
      // space of length 1, and a test for nonzero would cut the letters too.
      if (space_prefix(tail) == len) {
        s.remove_suffix(len);
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  return std::string(s);
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 0;
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Moving on by one byte, not by the length the lead byte announced, keeps a good character
      // that follows a broken one. The bytes E2 80 at the end of the input give two U+FFFD, since
      // 80 cannot lead a sequence either.
      ++i;
    }
  }
  return out;
}

// The process environment as (name, value) pairs in process order.
EnvList process_env() {
  EnvList env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Splitting at the first equals sign keeps later ones in the value: "A=b=c" gives A and "b=c".
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

// The list is built on the first call and kept, so provider_credential_names must go on returning
// fixed names. The comparison is exact, letter case included.
bool is_provider_credential(std::string_view name) {
  static const std::vector<std::string> names = provider_credential_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

void set_last(EnvList& env, const std::string& name, const std::string& value) {
  std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
  env.emplace_back(name, value);
}

}  // namespace

std::string_view level_text(SandboxLevel level) {
  switch (level) {
    case SandboxLevel::l0:
      return "L0";
    case SandboxLevel::l1:
      return "L1";
    case SandboxLevel::l2:
      return "L2";
    case SandboxLevel::l3:
      return "L3";
  }
  return "L0";
}

Result<SandboxLevel> parse_sandbox_level(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper == "L0") return SandboxLevel::l0;
  if (upper == "L1") return SandboxLevel::l1;
  if (upper == "L2") return SandboxLevel::l2;
  if (upper == "L3") return SandboxLevel::l3;
  return Error("unknown sandboxLevel " + upper + "; expected L0/L1/L2/L3", Errc::invalid_data);
}

std::string_view engine_name(SandboxEngine engine) {
  return engine == SandboxEngine::none ? "none" : engine_program(engine);
}

bool probe_ok(const std::string& program, const std::vector<std::string>& args) {
  const auto run = run_program(program, args, false);
  return run && run->status == 0;
}

// A forced name that is unknown, or whose probe fails, does not end the search: with "Docker" set
// but not working, bwrap is tried next. sandbox-exec can be chosen through the variable alone,
// because the list in the loop leaves it out.
SandboxEngine detect_l3_engine() {
  if (const char* forced = std::getenv("ZELK_L3_ENGINE")) {
    const std::string v = lower_ascii(forced);
    if (v == "none") return SandboxEngine::none;
    if ((v == "bwrap" || v == "bubblewrap") && engine_works(SandboxEngine::bwrap))
      return SandboxEngine::bwrap;
    if (v == "docker" && engine_works(SandboxEngine::docker)) return SandboxEngine::docker;
    if (v == "firejail" && engine_works(SandboxEngine::firejail)) return SandboxEngine::firejail;
    if ((v == "sandbox-exec" || v == "sandboxexec") && engine_works(SandboxEngine::sandbox_exec))
      return SandboxEngine::sandbox_exec;
  }
  for (auto e : {SandboxEngine::bwrap, SandboxEngine::docker, SandboxEngine::firejail})
    if (engine_works(e)) return e;
  return SandboxEngine::none;
}

std::vector<SandboxEngine> available_engines() {
  std::vector<SandboxEngine> engines;
  if (const auto detected = detect_l3_engine(); detected != SandboxEngine::none)
    engines.push_back(detected);
  // The search of the list comes before engine_works, so the detected engine is neither listed
  // twice nor probed again here. With docker detected through the variable and bwrap also working,
  // the result is docker, bwrap.
  for (auto e : {SandboxEngine::bwrap, SandboxEngine::docker, SandboxEngine::firejail})
    if (std::find(engines.begin(), engines.end(), e) == engines.end() && engine_works(e))
      engines.push_back(e);
  return engines;
}

std::optional<std::string> which_engine(SandboxEngine engine) {
  if (engine == SandboxEngine::none) return std::nullopt;
  const auto run = run_program("which", {std::string(engine_program(engine))}, true);
  if (!run || run->status != 0) return std::nullopt;
  std::string path = trim_which_output(lossy_utf8(run->out));
  if (path.empty()) return std::nullopt;
  return path;
}

std::vector<std::string> default_env_passthrough() {
  return {"PATH",
          "HOME",
          "LANG",
          "LC_ALL",
          "TZ",
          "TERM",
          "OPENAI_API_KEY",
          "ANTHROPIC_API_KEY",
          "GEMINI_API_KEY",
          "GROQ_API_KEY",
          "OPENAI_BASE_URL",
          "ANTHROPIC_BASE_URL",
          "OLLAMA_HOST",
          "CODEX_CONFIG_DIR",
          "CLAUDE_CONFIG_DIR",
          "ZELK_SANDBOX_LEVEL"};
}

// Both build_child_env and l0_env filter by this list. A provider variable added to
// default_env_passthrough needs an entry here as well, or the daemon's value is still inherited
// when a proxy is bound.
std::vector<std::string> provider_credential_names() {
  return {"OPENAI_API_KEY",  "ANTHROPIC_API_KEY",  "GEMINI_API_KEY", "GROQ_API_KEY",
          "OPENAI_BASE_URL", "ANTHROPIC_BASE_URL", "OLLAMA_HOST"};
}

EnvList build_child_env(const SandboxPolicy& policy) {
  EnvList env;
  for (auto& [name, value] : process_env()) {
    if (std::find(policy.env_allowlist.begin(), policy.env_allowlist.end(), name) ==
        policy.env_allowlist.end())
      continue;
    // This filter covers inherited values alone, so the proxy's own values can still enter under
    // the same names through extra_env below.
    if (policy.credential_proxy_bound && is_provider_credential(name)) continue;
    env.emplace_back(std::move(name), std::move(value));
  }
  // HOME is set before extra_env is applied, so a HOME in extra_env replaces caller_root.
  if (policy.caller_root) set_last(env, "HOME", policy.caller_root->string());
  for (const auto& [name, value] : policy.extra_env) set_last(env, name, value);
  // Appended without removing an earlier pair of this name, which the allowlist or extra_env may
  // have brought in. The policy's level still wins, because it comes last and the spawner lets the
  // later pair count.
  env.emplace_back("ZELK_SANDBOX_LEVEL", std::string(level_text(policy.sandbox_level)));
  return env;
}

// Works by removal where build_child_env works by admission, so a variable that no list mentions
// still reaches the child.
EnvList l0_env(const SandboxPolicy& policy) {
  EnvList env = process_env();
  if (policy.credential_proxy_bound)
    std::erase_if(env, [](const auto& kv) { return is_provider_credential(kv.first); });
  return env;
}

std::vector<std::string> writable_paths(const SandboxPolicy& policy) {
  std::vector<std::string> out = policy.fs_allowlist;
  for (const auto& p : policy.extra_writable) out.push_back(p.string());
  return out;
}

}  // namespace zelk::sandbox
