#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

// Confinement of the child processes that do a cap's work: the four sandbox levels, the OS
// sandbox engines that level L3 runs under, the environment a child may see, and the command
// line that starts a program under a level and engine. Nothing here keeps state: every call
// reads the process environment and probes the machine afresh.
namespace zelk::sandbox {

// Ordered: L0 (no confinement, whole environment) to L3 (OS sandbox).
enum class SandboxLevel : std::uint8_t { l0 = 0, l1 = 1, l2 = 2, l3 = 3 };

// "L0", "L1", "L2" or "L3".
std::string_view level_text(SandboxLevel level);
// "L0" to "L3" in either letter case; otherwise the error
// "unknown sandboxLevel {TEXT}; expected L0/L1/L2/L3" with the text upper-cased.
Result<SandboxLevel> parse_sandbox_level(std::string_view text);

enum class SandboxEngine : std::uint8_t { none, sandbox_exec, bwrap, firejail, docker };

// "none", "sandbox-exec", "bwrap", "firejail", "docker".
std::string_view engine_name(SandboxEngine engine);

// The entries below the daemon's HOME that every L3 engine hides from the child.
inline constexpr std::string_view kProtectedHomeEntries[] = {
    ".ssh",   ".aws",  ".gnupg", ".kube", ".docker", ".config/gcloud", ".config/git/credentials",
    ".netrc", ".npmrc"};

// The settings of one sandboxed child; the caller owns them, this package only reads them.
struct SandboxPolicy {
  std::vector<std::string> fs_allowlist;              // writable at L3
  std::vector<std::filesystem::path> extra_writable;  // writable at L3, after fs_allowlist
  std::vector<std::filesystem::path> readonly_paths;  // readable, not writable, at L3
  std::vector<std::string> env_allowlist;             // names inherited at L1 to L3
  std::vector<std::string> network_outbound;          // egress allowlist: host[:port]
  std::optional<std::filesystem::path> workdir;       // working tree without caller_root
  std::optional<std::filesystem::path> caller_root;   // per-caller root, the child's HOME
  std::map<std::string, std::string> extra_env;       // set after the inherited names
  bool restrict_network = false;
  bool network_loopback_only = false;
  // A credential proxy is bound for this child: the provider keys and base URLs of the
  // daemon's own environment (`provider_credential_names`) are never inherited, at any
  // level; the proxy's own values come in through `extra_env`.
  bool credential_proxy_bound = false;
  SandboxLevel sandbox_level = SandboxLevel::l0;
  SandboxEngine engine = SandboxEngine::none;  // set from detect_l3_engine when L3
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// What the spawner runs: it clears the child's environment and sets `env` in order, a later
// pair of a name winning over an earlier one.
struct SandboxedCommand {
  std::string program;
  std::vector<std::string> args;
  EnvList env;
};

// One way to start the child; candidates are tried first to last.
struct Candidate {
  SandboxEngine engine = SandboxEngine::none;
  SandboxedCommand command;
};

// --- Engines -----------------------------------------------------------------------------

// The engine that level L3 uses here: ZELK_L3_ENGINE when it names a working engine
// ("none" short-cuts to none), else the first of bwrap, docker, firejail whose probe passes.
SandboxEngine detect_l3_engine();
// The detected engine followed by every other working one of bwrap, docker, firejail.
std::vector<SandboxEngine> available_engines();
// The engine program's path as `which` reports it; none for SandboxEngine::none.
std::optional<std::string> which_engine(SandboxEngine engine);
// Whether the program (looked up on PATH) started and exited with status 0; its output is
// discarded.
bool probe_ok(const std::string& program, const std::vector<std::string>& args);

// --- Environment -------------------------------------------------------------------------

// The names a child inherits by default (sixteen of them, PATH first).
std::vector<std::string> default_env_passthrough();
// The provider keys and base URLs that a child never inherits while a credential proxy is
// bound for it.
std::vector<std::string> provider_credential_names();
// The environment of a child at L1 to L3: the allowlisted inherited variables, HOME set to
// caller_root, extra_env in name order, then ZELK_SANDBOX_LEVEL.
EnvList build_child_env(const SandboxPolicy& policy);
// The environment of a child at L0: the whole process environment in process order (less
// the provider credentials when a credential proxy is bound).
EnvList l0_env(const SandboxPolicy& policy);
// fs_allowlist followed by extra_writable, as texts.
std::vector<std::string> writable_paths(const SandboxPolicy& policy);

// --- Command lines -----------------------------------------------------------------------

// The command for the policy's level and, at L3, for its engine (no probing).
SandboxedCommand wrap_command(const SandboxPolicy& policy, const std::string& program,
                              const std::vector<std::string>& args);
// The candidates to try at the policy's level. At L3: one per engine (the policy's own,
// then the present ones), then a plain unsandboxed one when `allow_plain_fallback` and not
// `strict`; without any engine the refusing command.
std::vector<Candidate> build_sandboxed_command(const SandboxPolicy& policy,
                                               const std::string& program,
                                               const std::vector<std::string>& args,
                                               bool allow_plain_fallback, bool strict);

// The same with the engines present given instead of probed (for callers that probed once).
std::vector<Candidate> candidates_with_engines(const SandboxPolicy& policy,
                                               const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::vector<SandboxEngine>& present,
                                               bool allow_plain_fallback, bool strict);

// bubblewrap; the sandbox dies with its parent.
SandboxedCommand bwrap_command(const SandboxPolicy& policy, const std::string& program,
                               const std::vector<std::string>& args);
SandboxedCommand firejail_command(const SandboxPolicy& policy, const std::string& program,
                                  const std::vector<std::string>& args);
// The values reach the container through the docker client's own environment ("-e NAME"),
// never on its command line.
SandboxedCommand docker_command(const SandboxPolicy& policy, const std::string& program,
                                const std::vector<std::string>& args);
SandboxedCommand sandbox_exec_command(const SandboxPolicy& policy, const std::string& program,
                                      const std::vector<std::string>& args);
// L3 without an engine: a shell command that prints the refusal and exits 1, or the plain
// program when ZELK_ALLOW_UNSAFE_L3_FALLBACK is "1".
SandboxedCommand no_engine_command(const SandboxPolicy& policy, const std::string& program,
                                   const std::vector<std::string>& args);

// --- Egress allowlist --------------------------------------------------------------------

// Whether an address (IPv4 or IPv6 text, no brackets) is one that egress must never reach:
// private, loopback, link-local, shared, documentation, unspecified or broadcast ranges.
// IPv4-mapped IPv6 addresses are judged by their IPv4 part; unparsable text counts as
// non-public.
bool is_non_public_address(std::string_view address);
// The "address:port" texts that the allowlist entries resolve to, non-public ones dropped
// (each drop and each failed resolution logged as a warning).
std::vector<std::string> resolve_egress_allowlist(const std::vector<std::string>& entries);

}  // namespace zelk::sandbox
