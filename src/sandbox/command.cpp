/*
 * Turns a policy, a program and its arguments into command lines with an environment; starting
 * them is left to the caller. The policy's level decides first whether an engine is used, then its
 * engine picks the builder that writes that engine's options. For L3 the result is a list of
 * candidates in order of preference, the policy's own engine first. With no engine at all, the
 * command becomes a script that refuses to run, unless an environment variable opts out. Allowed
 * hosts are resolved to addresses while the sandbox-exec profile is being written, so building a
 * command can wait on DNS.
 */
#include "sandbox/sandbox.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/log.h"

namespace zelk::sandbox {
namespace {

constexpr std::string_view kTarget = "zelk_sandbox";

// The shell sees the message inside single quotes, so its text must not contain one. It goes to
// stderr, and the exit status of 1 makes the refused run end as a failure.
constexpr const char* kRefusalScript =
    "printf '%s\\n' 'zelk sandbox: L3 requested but no OS sandbox engine is available; "
    "refusing unsafe L1 fallback. Set ZELK_ALLOW_UNSAFE_L3_FALLBACK=1 to opt in.' >&2; exit 1";

std::string daemon_home() {
  const char* home = std::getenv("HOME");
  // Constructing a std::string from a null pointer is undefined, so an unset HOME becomes an empty
  // string.
  return home == nullptr ? std::string() : std::string(home);
}

// Must be the last step of a builder: the engines stop reading options at the first word that is
// not one, so arguments starting with a dash then reach the program and not the engine.
void append_program(std::vector<std::string>& out, const std::string& program,
                    const std::vector<std::string>& args) {
  out.push_back(program);
  out.insert(out.end(), args.begin(), args.end());
}

// Resolves symbolic links, because sandbox-exec rules are matched against real paths: on macOS
// /tmp/x is really /private/tmp/x. A path that cannot be resolved, for instance because it does
// not exist yet, is used as given.
std::string canonical_or_same(const std::string& path) {
  std::error_code ec;
  auto canon = std::filesystem::canonical(path, ec);
  return ec ? path : canon.string();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Fills the "{}" slots from left to right. Only the template is scanned, so a "{}" inside an
// inserted value stays as it is. Slots left over when the values run out are copied unchanged:
// "a{}b{}" with the single value "x" gives "axb{}".
std::string replace_braces(std::string_view tmpl, std::initializer_list<std::string_view> values) {
  std::string out;
  auto it = values.begin();
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (it != values.end() && tmpl.compare(i, 2, "{}") == 0) {
      out += *it++;
      i += 2;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

// Gives the rules for a profile's last slot. In a sandbox profile the last matching rule wins, so
// the denials come first and the exceptions after them. An empty result leaves the network as the
// profile itself has it.
std::string sandbox_exec_network_rules(const SandboxPolicy& policy) {
  const std::string deny_out = "(deny network-outbound)";
  const std::string deny_bind = "(deny network-bind)";
  const std::string localhost = "(allow network-outbound (remote ip \"localhost:*\"))";
  // A list of hosts applies even when restrict_network is off. If resolving drops every entry, the
  // two denials still stand, so outbound traffic is blocked rather than opened.
  if (!policy.network_outbound.empty()) {
    std::vector<std::string> lines{deny_out, deny_bind};
    if (policy.network_loopback_only) lines.push_back(localhost);
    for (const auto& addr : resolve_egress_allowlist(policy.network_outbound))
      lines.push_back("(allow network-outbound (remote ip \"" + addr + "\"))");
    return join(lines, "\n");
  }
  if (policy.restrict_network && policy.network_loopback_only)
    return join({deny_out, deny_bind, localhost}, "\n");
  if (policy.restrict_network) return "(deny network*)";
  return {};
}

// Starts from "deny default", so a path not listed here cannot be read. The slots are, in order,
// the root, the writable paths, the read-only paths and the network rules. The network slot has to
// stay below "(allow network*)", because a later rule overrides an earlier one.
constexpr std::string_view kCallerRootProfile =
    "(version 1)\n"
    "(deny default)\n"
    "(allow process-fork process-exec)\n"
    "(allow signal)\n"
    "(allow sysctl-read mach-lookup ipc-posix-shm)\n"
    "(allow file-read-metadata)\n"
    ";; dyld + bash 启动时会 read-data 根目录做 PATH walk；少了这条\n"
    ";; 简单 binary (printenv / cat / ls) 会被 SIGABRT 杀掉.\n"
    "(allow file-read* (literal \"/\"))\n"
    ";; let dyld + libsystem + certs read\n"
    "(allow file-read* (subpath \"/usr\"))\n"
    "(allow file-read* (subpath \"/System\"))\n"
    "(allow file-read* (subpath \"/Library\"))\n"
    "(allow file-read* (subpath \"/bin\"))\n"
    "(allow file-read* (subpath \"/sbin\"))\n"
    "(allow file-read* (subpath \"/private/etc\"))\n"
    "(allow file-read* (subpath \"/private/var/db\"))\n"
    "(allow file-read* (literal \"/dev/null\") (literal \"/dev/tty\")\n"
    "(literal \"/dev/urandom\") (literal \"/dev/random\")\n"
    "(literal \"/dev/zero\"))\n"
    "(allow file-write-data (literal \"/dev/null\") (literal \"/dev/stderr\")\n"
    "(literal \"/dev/stdout\") (literal \"/dev/tty\"))\n"
    ";; caller home: full RW, only visible root for the cap subprocess\n"
    "(allow file* (subpath \"{}\"))\n"
    "{}\n"
    "{}\n"
    ";; tmp for mkstemp etc\n"
    "(allow file* (subpath \"/private/tmp\"))\n"
    "(allow file* (subpath \"/private/var/folders\"))\n"
    "(allow network*)\n"
    "{}\n";

// The reverse of the profile above: everything is allowed except writing, which is then opened
// again for a few paths. The slots are the work directory, the denied home entries and the network
// rules. The denials come after the write permissions so that they win even inside the work
// directory. They bring their own line feeds, so the last two slots need no separator.
constexpr std::string_view kWorkdirProfile =
    "(version 1)\n"
    "(allow default)\n"
    "(deny file-write*)\n"
    "(allow file-write* (subpath \"{}\"))\n"
    "(allow file-write-data (literal \"/dev/null\"))\n"
    "(allow file-write-data (literal \"/dev/stderr\"))\n"
    "(allow file-write-data (literal \"/dev/stdout\"))\n"
    "(allow file-write-data (literal \"/dev/tty\"))\n"
    "(allow file-write* (subpath \"/private/tmp\"))\n"
    "(allow file-write* (subpath \"/private/var/folders\"))\n"
    "{}{}\n";

// 32-bit IPv4 address in host order.
bool ipv4_non_public(std::uint32_t a) {
  const auto in = [a](std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  return in(0x00000000, 8) ||   // 0.0.0.0/8 ("this network")
         in(0x0A000000, 8) ||   // 10.0.0.0/8
         in(0x7F000000, 8) ||   // loopback
         in(0xA9FE0000, 16) ||  // link-local
         in(0xAC100000, 12) ||  // 172.16.0.0/12
         in(0xC0A80000, 16) ||  // 192.168.0.0/16
         in(0x64400000, 10) ||  // shared address space
         in(0xC0000200, 24) || in(0xC6336400, 24) || in(0xCB007100, 24) ||  // documentation
         a == 0xFFFFFFFF;
}

}  // namespace

bool is_non_public_address(std::string_view address) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return ipv4_non_public(ntohl(v4.s_addr));
  in6_addr v6{};
  // Text that is neither an IPv4 nor an IPv6 address counts as non-public, so the caller drops
  // what it cannot judge.
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return true;
  const auto* b = v6.s6_addr;
  // IPv4-mapped (::ffff:a.b.c.d): the IPv4 address decides.
  static constexpr std::array<unsigned char, 12> kMapped = {0, 0, 0, 0, 0,    0,
                                                            0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.end(), b)) {
    const std::uint32_t a = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
                            (std::uint32_t{b[14]} << 8) | std::uint32_t{b[15]};
    return ipv4_non_public(a);
  }
  bool zero_prefix = true;
  for (int i = 0; i < 15; ++i) zero_prefix = zero_prefix && b[i] == 0;
  if (zero_prefix && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  // Only the top two bits of the second byte belong to the prefix, so fe80 to febf match and fec0
  // does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;      // fe80::/10
  if ((b[0] & 0xfe) == 0xfc) return true;                      // fc00::/7
  return false;
}

// Turns host entries into "address:port" strings, one for each public address found. A bad or
// unresolvable entry is logged and skipped without stopping the others. The addresses are those of
// this moment; a later DNS change does not reach a command already built.
std::vector<std::string> resolve_egress_allowlist(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    // Port 443 is added only when the entry has no colon at all. A bracketed IPv6 address must
    // therefore bring its own port: "[v6]" alone leaves host and port empty and is dropped as
    // invalid.
    const std::string hostport = entry.find(':') != std::string::npos ? entry : entry + ":443";
    // Split host and port: "[v6]:port", "host:port" (last colon).
    std::string host;
    std::string port;
    if (hostport.starts_with('[')) {
      const auto close = hostport.find(']');
      if (close != std::string::npos && close + 1 < hostport.size() && hostport[close + 1] == ':') {
        // For "[::2]:80" the bracket closes at 4, so the host is the 3 characters from 1, "::2",
        // and the port starts at 6.
        host = hostport.substr(1, close - 1);
        port = hostport.substr(close + 2);
      }
    } else {
      const auto colon = hostport.rfind(':');
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
    }
    std::string error;
    addrinfo* found = nullptr;
    // The order matters: stoul runs only on one to five digits, so it can neither throw nor
    // overflow. A port like 99999 gets that far and fails the range test.
    if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
        port.size() > 5 || std::stoul(port) > 65535) {
      error = "invalid socket address";
    } else {
      addrinfo hints{};
      // Without a socket type, getaddrinfo would usually list the same address once per type.
      hints.ai_socktype = SOCK_STREAM;
      const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
      if (rc != 0) error = ::gai_strerror(rc);
    }
    if (!error.empty()) {
      log::warn(kTarget, "sandbox egress allowlist: failed to resolve " + entry + ": " + error +
                             " — dropped");
      continue;
    }
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      if (ai->ai_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text,
                    sizeof text);
      else if (ai->ai_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text,
                    sizeof text);
      else
        continue;
      // The test is made on the resolved address, not the name, so a public-looking name that
      // points into a private network is caught. Only that address is dropped; other addresses of
      // the same host are kept.
      if (is_non_public_address(text)) {
        log::warn(kTarget, "sandbox egress allowlist: host " + entry +
                               " resolved to non-public ip " + text + " — dropped (SSRF guard)");
        continue;
      }
      out.push_back(std::string(text) + ":" + port);
    }
    ::freeaddrinfo(found);
  }
  return out;
}

// Used when L3 has no engine to run under. Only the exact value "1" lets the program run
// unconfined; "true" or an unset variable gives the refusal script instead. The child environment
// is built the same way in both cases.
SandboxedCommand no_engine_command(const SandboxPolicy& policy, const std::string& program,
                                   const std::vector<std::string>& args) {
  const char* unsafe = std::getenv("ZELK_ALLOW_UNSAFE_L3_FALLBACK");
  if (unsafe != nullptr && std::string_view(unsafe) == "1")
    return {program, args, build_child_env(policy)};
  return {"/bin/sh", {"-c", kRefusalScript}, build_child_env(policy)};
}

// Builds a file tree from nothing: a host path that is not bound here does not exist inside. bwrap
// applies its mounts in the order given, and a later mount covers an earlier one, so the order of
// the blocks below is part of the result. A missing /usr is an error, while the "-try" binds skip
// paths the host lacks.
SandboxedCommand bwrap_command(const SandboxPolicy& policy, const std::string& program,
                               const std::vector<std::string>& args) {
  // The sandbox dies with the daemon (and with it the tool inside), so nothing confined is
  // left running when the daemon stops.
  // /bin and /sbin are bound too: on merged-/usr systems they are links into /usr, and
  // without them every "#!/bin/sh" script fails inside the sandbox.
  std::vector<std::string> a = {"--ro-bind",     "/usr",
                                "/usr",          "--ro-bind-try",
                                "/bin",          "/bin",
                                "--ro-bind-try", "/sbin",
                                "/sbin",         "--ro-bind-try",
                                "/lib",          "/lib",
                                "--ro-bind-try", "/lib64",
                                "/lib64",        "--ro-bind-try",
                                "/etc",          "/etc",
                                "--proc",        "/proc",
                                "--dev",         "/dev",
                                "--tmpfs",       "/tmp",
                                "--new-session", "--die-with-parent"};
  // A caller root takes precedence over the work directory. These binds follow the tmpfs on /tmp,
  // so a root below /tmp stays visible instead of being covered.
  if (policy.caller_root) {
    const std::string root = policy.caller_root->string();
    a.insert(a.end(), {"--bind", root, root, "--chdir", root, "--setenv", "HOME", root});
    for (const auto& p : writable_paths(policy)) a.insert(a.end(), {"--bind", p, p});
  } else if (policy.workdir) {
    const std::string w = policy.workdir->string();
    a.insert(a.end(), {"--bind", w, w, "--chdir", w});
  }
  // Bound after the writable paths, so a path given in both lists ends up read-only.
  for (const auto& p : policy.readonly_paths)
    a.insert(a.end(), {"--ro-bind", p.string(), p.string()});
  // Must follow the binds above: an empty tmpfs then hides a protected entry even when the bound
  // root contains it. Placed earlier, the bind would bring the real directory back.
  if (const std::string home = daemon_home(); !home.empty())
    for (auto entry : kProtectedHomeEntries)
      a.insert(a.end(), {"--tmpfs", home + "/" + std::string(entry)});
  if (policy.restrict_network) {
    a.push_back("--unshare-net");
    if (policy.network_loopback_only)
      log::warn(kTarget,
                "bwrap sandbox: network_loopback_only not supported; falling back to full "
                "--unshare-net. alpha.39 bridge proxy will not work under bwrap — use firejail or "
                "macOS for stricter Linux LLM-agent sandbox.");
  }
  append_program(a, program, args);
  return {"bwrap", std::move(a), build_child_env(policy)};
}

// Restricts the host's own file tree by options instead of assembling a new one as bwrap_command
// does.
SandboxedCommand firejail_command(const SandboxPolicy& policy, const std::string& program,
                                  const std::vector<std::string>& args) {
  std::vector<std::string> a = {"--quiet", "--noroot", "--seccomp", "--caps.drop=all"};
  // Whitelisting a path hides its unlisted neighbours, such as the rest of the home directory, so
  // the work directory and the writable paths have to be named.
  if (policy.workdir) a.push_back("--whitelist=" + policy.workdir->string());
  for (const auto& p : writable_paths(policy)) a.push_back("--whitelist=" + p);
  for (const auto& p : policy.readonly_paths) a.push_back("--read-only=" + p.string());
  const std::string home = daemon_home();
  for (auto entry : kProtectedHomeEntries)
    a.push_back("--blacklist=" + home + "/" + std::string(entry));
  if (policy.restrict_network)
    a.push_back(policy.network_loopback_only ? "--net=lo" : "--net=none");
  append_program(a, program, args);
  return {"firejail", std::move(a), build_child_env(policy)};
}

// The container sees the image's files plus the mounts made here, so the program must exist in one
// of them. "-i" keeps standard input open for the tool, and "--rm" deletes the container when it
// ends.
SandboxedCommand docker_command(const SandboxPolicy& policy, const std::string& program,
                                const std::vector<std::string>& args) {
  std::vector<std::string> a = {"run", "--rm", "-i"};
  if (policy.restrict_network) {
    a.push_back("--network=none");
    if (policy.network_loopback_only)
      log::warn(kTarget,
                "docker sandbox: network_loopback_only not implementable; using --network=none. "
                "Bridge proxy may break.");
  }
  if (policy.workdir) {
    const std::string w = policy.workdir->string();
    // Mounted under the same path as on the host, so absolute paths in the arguments stay valid
    // inside.
    a.insert(a.end(), {"-v", w + ":" + w, "-w", w});
  }
  for (const auto& p : writable_paths(policy)) a.insert(a.end(), {"-v", p + ":" + p});
  for (const auto& p : policy.readonly_paths)
    a.insert(a.end(), {"-v", p.string() + ":" + p.string() + ":ro"});
  // Values stay off the command line (where any local user can read them): "-e NAME" makes
  // the client copy the value from its own environment, which is the child's list.
  EnvList env = build_child_env(policy);
  std::vector<std::string> named;
  for (const auto& [name, value] : env) {
    // One "-e" per name is enough, since the option carries no value and a repeated name would
    // only be passed twice.
    if (std::find(named.begin(), named.end(), name) != named.end()) continue;
    named.push_back(name);
    a.insert(a.end(), {"-e", name});
  }
  a.push_back("alpine:latest");
  append_program(a, program, args);
  // This must be the list the names were taken from: a name the client does not find in its own
  // environment is not set in the container.
  return {"docker", std::move(a), std::move(env)};
}

// Writes the whole policy into one profile text, passed inline with "-p", so there is no temporary
// file to clean up. A caller root selects the profile that denies by default; otherwise the one
// that mainly limits writing is used.
SandboxedCommand sandbox_exec_command(const SandboxPolicy& policy, const std::string& program,
                                      const std::vector<std::string>& args) {
  const std::string network = sandbox_exec_network_rules(policy);
  std::string profile;
  if (policy.caller_root) {
    const std::string root = canonical_or_same(policy.caller_root->string());
    std::vector<std::string> writes;
    for (const auto& p : writable_paths(policy))
      writes.push_back("(allow file* (subpath \"" + canonical_or_same(p) + "\"))");
    std::vector<std::string> reads;
    for (const auto& p : policy.readonly_paths)
      reads.push_back("(allow file-read* (subpath \"" + canonical_or_same(p.string()) + "\"))");
    // The indentation only shapes the text, as white space between rules has no meaning in a
    // profile.
    const std::string sep = "\n" + std::string(17, ' ');
    profile =
        replace_braces(kCallerRootProfile, {root, join(writes, sep), join(reads, sep), network});
  } else {
    const std::string w = policy.workdir ? canonical_or_same(policy.workdir->string()) : ".";
    std::string denies;
    // With an empty home the rules would name entries directly under "/", so they are left out.
    if (const std::string home = daemon_home(); !home.empty())
      for (auto entry : kProtectedHomeEntries)
        denies += "(deny file* (subpath \"" + home + "/" + std::string(entry) + "\"))\n";
    // The values must keep the order of the slots in the profile, since replace_braces matches
    // them by position alone.
    profile = replace_braces(kWorkdirProfile, {w, denies, network});
  }
  std::vector<std::string> a = {"-p", profile};
  append_program(a, program, args);
  return {"sandbox-exec", std::move(a), build_child_env(policy)};
}

// Below L3 the program runs directly and the level only chooses the environment: l0_env for L0,
// the child environment for L1 and L2. At L3 the first switch falls out to the engine choice, and
// an engine of `none` ends in the refusal or the explicit opt-out.
SandboxedCommand wrap_command(const SandboxPolicy& policy, const std::string& program,
                              const std::vector<std::string>& args) {
  switch (policy.sandbox_level) {
    case SandboxLevel::l0:
      return {program, args, l0_env(policy)};
    case SandboxLevel::l1:
    case SandboxLevel::l2:
      return {program, args, build_child_env(policy)};
    case SandboxLevel::l3:
      break;
  }
  switch (policy.engine) {
    case SandboxEngine::sandbox_exec:
      return sandbox_exec_command(policy, program, args);
    case SandboxEngine::bwrap:
      return bwrap_command(policy, program, args);
    case SandboxEngine::firejail:
      return firejail_command(policy, program, args);
    case SandboxEngine::docker:
      return docker_command(policy, program, args);
    case SandboxEngine::none:
      break;
  }
  return no_engine_command(policy, program, args);
}

namespace {
// Lists the commands to try, best first. It expects an L3 policy: at a lower level wrap_command
// would return the plain command under every engine's label.
std::vector<Candidate> candidates_for(const SandboxPolicy& policy, const std::string& program,
                                      const std::vector<std::string>& args,
                                      const std::vector<SandboxEngine>& present,
                                      bool allow_plain_fallback, bool strict) {
  std::vector<Candidate> out;
  std::vector<SandboxEngine> order;
  // The policy's engine goes first even when it is not among those present, and is not repeated.
  // With bwrap in the policy and firejail and bwrap present, the order is bwrap, firejail.
  if (policy.engine != SandboxEngine::none) order.push_back(policy.engine);
  for (auto e : present)
    if (std::find(order.begin(), order.end(), e) == order.end()) order.push_back(e);
  for (auto e : order) {
    // wrap_command chooses by the policy's engine, so each candidate needs a copy with its own
    // engine set.
    SandboxPolicy p = policy;
    p.engine = e;
    out.push_back({e, wrap_command(p, program, args)});
  }
  // With no engine to try, the fallback flag is not consulted and the refusal stands as the only
  // candidate. Otherwise the plain command may be added at the very end, after the engines, and
  // `strict` rules it out even when the flag allows it.
  if (out.empty())
    out.push_back({SandboxEngine::none, no_engine_command(policy, program, args)});
  else if (allow_plain_fallback && !strict)
    out.push_back({SandboxEngine::none, {program, args, build_child_env(policy)}});
  return out;
}
}  // namespace

std::vector<Candidate> build_sandboxed_command(const SandboxPolicy& policy,
                                               const std::string& program,
                                               const std::vector<std::string>& args,
                                               bool allow_plain_fallback, bool strict) {
  // Below L3 there is exactly one candidate, and the system is not asked which engines it has.
  if (policy.sandbox_level != SandboxLevel::l3)
    return {{SandboxEngine::none, wrap_command(policy, program, args)}};
  return candidates_for(policy, program, args, available_engines(), allow_plain_fallback, strict);
}

// Takes the engines from the caller instead of asking the system, which makes the result
// independent of what is installed. It skips the level check above, so the policy has to be L3
// already.
std::vector<Candidate> candidates_with_engines(const SandboxPolicy& policy,
                                               const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::vector<SandboxEngine>& present,
                                               bool allow_plain_fallback, bool strict) {
  return candidates_for(policy, program, args, present, allow_plain_fallback, strict);
}

}  // namespace zelk::sandbox
