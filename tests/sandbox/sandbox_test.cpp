/*
 * Checks how a sandbox policy becomes a command line, a child environment and a list of engine
 * candidates, then runs a few of those commands for real. The tests of command lines fill a
 * policy, call one builder and compare program, arguments and environment with fixed values, so
 * the order of arguments is pinned along with their content. The process environment is shared
 * input: HOME, PATH and the ZELK variables must be set or cleared before a builder is called. The
 * tests near the end start real engines, judge them by what the child printed or left on disk, and
 * skip where the engine is not installed.
 */
#include "sandbox/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>

#include "sandbox/child_run.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::sandbox {
namespace {

using test::ScopedEnv;
using Args = std::vector<std::string>;

// Name and value must match together. With OPENAI_API_KEY=proxy-key in the list, asking for the
// same name with another value gives false, which lets a test show that a value was replaced and
// not just that the name exists.
bool has_pair(const EnvList& env, const std::string& name, const std::string& value) {
  return std::find(env.begin(), env.end(), std::pair(name, value)) != env.end();
}

// Counts log entries, not occurrences: a message that holds the needle twice adds one.
std::size_t count_containing(const test::LogCapture& logs, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& e : logs.entries())
    if (e.message.find(needle) != std::string::npos) ++n;
  return n;
}

// Searches inside each argument, so a value glued into a longer one, such as NAME=value, is found
// too. Comparing whole arguments would miss it.
bool contains_text(const Args& args, const std::string& needle) {
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& a) { return a.find(needle) != std::string::npos; });
}

TEST(SandboxLevels, TextsAndParsing) {
  EXPECT_EQ(level_text(SandboxLevel::l0), "L0");
  EXPECT_EQ(level_text(SandboxLevel::l3), "L3");
  // Input may be lower case, and the error for a bad level shows it in upper case: "l4" is
  // reported as L4.
  EXPECT_EQ(parse_sandbox_level("l2").value(), SandboxLevel::l2);
  EXPECT_EQ(parse_sandbox_level("l4").error().message(),
            "unknown sandboxLevel L4; expected L0/L1/L2/L3");
  EXPECT_EQ(engine_name(SandboxEngine::sandbox_exec), "sandbox-exec");
  EXPECT_EQ(engine_name(SandboxEngine::none), "none");
  // Pins the length of the default list, so adding or dropping a passthrough name has to be
  // matched here.
  EXPECT_EQ(default_env_passthrough().size(), 16u);
}

TEST(SandboxEnv, AllowlistCallerRootExtraEnvThenLevel) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ScopedEnv home("HOME", "/home/daemon");
  // This name is in no allowlist. The exact comparison with the wanted list below is what proves
  // that it stays out of the child.
  ScopedEnv secret("ZELK_TEST_SECRET", "hidden");
  SandboxPolicy p;
  p.env_allowlist = {"PATH", "HOME"};
  p.caller_root = "/srv/ws";
  // Inserted in reverse on purpose: the result lists the extra entries by name, AA_FIRST before
  // ZZ_LAST, whatever the order of insertion.
  p.extra_env["ZZ_LAST"] = "2";
  p.extra_env["AA_FIRST"] = "1";
  p.sandbox_level = SandboxLevel::l2;
  const EnvList env = build_child_env(p);
  const EnvList want = {{"PATH", "/usr/bin:/bin"},
                        {"HOME", "/srv/ws"},
                        {"AA_FIRST", "1"},
                        {"ZZ_LAST", "2"},
                        {"ZELK_SANDBOX_LEVEL", "L2"}};
  // The comparison is ordered. HOME appears once, with the caller root in place of the daemon's
  // value, and the level entry closes the list.
  EXPECT_EQ(env, want);

  // An extra PATH replaces the inherited one and stands after the inherited entries.
  p.extra_env = {{"PATH", "/opt/tool"}};
  // With no caller root, HOME keeps the value inherited from the process, as the second wanted
  // list shows.
  p.caller_root.reset();
  const EnvList env2 = build_child_env(p);
  const EnvList want2 = {
      {"HOME", "/home/daemon"}, {"PATH", "/opt/tool"}, {"ZELK_SANDBOX_LEVEL", "L2"}};
  EXPECT_EQ(env2, want2);
}

TEST(SandboxEnv, ProviderCredentialsWithheldWhileProxyBound) {
  ScopedEnv key("OPENAI_API_KEY", "sk-daemon-real");
  ScopedEnv url("ANTHROPIC_BASE_URL", "https://api.example");
  SandboxPolicy p;
  p.env_allowlist = default_env_passthrough();
  p.sandbox_level = SandboxLevel::l1;
  // The baseline: while no proxy is bound, the real key does pass through. Without this check the
  // absences below could come from the allowlist and prove nothing about the flag.
  EXPECT_TRUE(has_pair(build_child_env(p), "OPENAI_API_KEY", "sk-daemon-real"));

  p.credential_proxy_bound = true;
  // Only inherited credentials are withheld. A value that the policy itself supplies under the
  // same name must still reach the child, since that is how a proxy token gets there.
  p.extra_env["OPENAI_API_KEY"] = "proxy-key";
  const EnvList env = build_child_env(p);
  EXPECT_TRUE(has_pair(env, "OPENAI_API_KEY", "proxy-key"));
  EXPECT_FALSE(has_pair(env, "OPENAI_API_KEY", "sk-daemon-real"));
  EXPECT_FALSE(has_pair(env, "ANTHROPIC_BASE_URL", "https://api.example"));
  // The whole-environment level withholds them too.
  p.sandbox_level = SandboxLevel::l0;
  const EnvList l0 = wrap_command(p, "tool", {}).env;
  EXPECT_FALSE(has_pair(l0, "OPENAI_API_KEY", "sk-daemon-real"));
  EXPECT_FALSE(has_pair(l0, "ANTHROPIC_BASE_URL", "https://api.example"));
  // Shows that L0 still hands over the rest of the environment. PATH must be set where the tests
  // run, as std::getenv returns null for a missing name and no string can be built from that.
  EXPECT_TRUE(has_pair(l0, "PATH", std::getenv("PATH")));
}

TEST(SandboxCommand, LevelsBelowL3KeepTheCommand) {
  // The marker is in no allowlist, so it tells the two kinds of environment apart: absent at L1
  // and L2, which filter, and present at L0, which passes on the whole environment.
  ScopedEnv marker("ZELK_TEST_MARKER", "x");
  SandboxPolicy p;
  p.env_allowlist = {"PATH"};
  for (auto level : {SandboxLevel::l1, SandboxLevel::l2}) {
    p.sandbox_level = level;
    const auto c = build_sandboxed_command(p, "tool", {"-a"}, true, false);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].engine, SandboxEngine::none);
    EXPECT_EQ(c[0].command.program, "tool");
    EXPECT_EQ(c[0].command.args, Args{"-a"});
    EXPECT_FALSE(has_pair(c[0].command.env, "ZELK_TEST_MARKER", "x"));
  }
  p.sandbox_level = SandboxLevel::l0;
  EXPECT_TRUE(has_pair(wrap_command(p, "tool", {}).env, "ZELK_TEST_MARKER", "x"));
}

TEST(SandboxCommand, BwrapArguments) {
  ScopedEnv home("HOME", "/home/d");
  SandboxPolicy p;
  p.sandbox_level = SandboxLevel::l3;
  p.caller_root = "/srv/ws";
  // The caller root wins over the working directory. This path must turn up nowhere in the
  // arguments, neither as a bind nor as the directory to change to.
  p.workdir = "/ignored";
  p.fs_allowlist = {"/data/w"};
  p.readonly_paths = {"/srv/skills"};
  p.restrict_network = true;
  // Stays active for both commands built in this test, so the count at the end covers the two
  // calls together.
  test::LogCapture logs;
  const auto c = bwrap_command(p, "tool", {"--x"});
  EXPECT_EQ(c.program, "bwrap");
  const Args& a = c.args;
  // The first 26 arguments do not depend on the policy. Only the last two of them are pinned by
  // text, and everything the policy adds is compared from index 26 on. The size check must stop
  // the test first, or the indexes and the iterator below would run past the end.
  ASSERT_GE(a.size(), 26u);
  EXPECT_EQ(a[24], "--new-session");
  EXPECT_EQ(a[25], "--die-with-parent");
  const Args tail(a.begin() + 26, a.end());
  // Order matters because bubblewrap applies its mounts in the order given: the hiding mounts
  // follow the binds, so a credential directory lying under a bound path stays covered. The tail
  // is 14 arguments here, 18 for the nine hidden names and 3 at the end, 35 in all.
  Args want = {"--bind",   "/srv/ws",   "/srv/ws",     "--chdir",    "/srv/ws",
               "--setenv", "HOME",      "/srv/ws",     "--bind",     "/data/w",
               "/data/w",  "--ro-bind", "/srv/skills", "/srv/skills"};
  for (const char* e : {".ssh", ".aws", ".gnupg", ".kube", ".docker", ".config/gcloud",
                        ".config/git/credentials", ".netrc", ".npmrc"})
    want.insert(want.end(), {"--tmpfs", std::string("/home/d/") + e});
  want.insert(want.end(), {"--unshare-net", "tool", "--x"});
  EXPECT_EQ(tail, want);
  EXPECT_FALSE(contains_text(a, "/ignored"));

  // Without caller root or workdir nothing is bound; without HOME nothing is hidden; loopback
  // only is not expressible and warns once.
  ScopedEnv no_home("HOME", std::nullopt);
  SandboxPolicy bare;
  bare.sandbox_level = SandboxLevel::l3;
  bare.restrict_network = bare.network_loopback_only = true;
  const auto b = bwrap_command(bare, "tool", {});
  // With no directory and no HOME, only the network flag and the tool follow the fixed 26. The
  // request for loopback still gives --unshare-net, so what cannot be expressed ends in the
  // stricter setting.
  EXPECT_EQ(Args(b.args.begin() + 26, b.args.end()), (Args{"--unshare-net", "tool"}));
  EXPECT_EQ(count_containing(logs, "network_loopback_only not supported"), 1u);
}

TEST(SandboxCommand, FirejailArguments) {
  SandboxPolicy p;
  p.sandbox_level = SandboxLevel::l3;
  // Names the same directory as the caller root on the next line, and a single --whitelist entry
  // is expected for the two.
  p.workdir = "/srv/ws";
  p.caller_root = "/srv/ws";
  p.extra_writable = {"/data/w"};
  p.readonly_paths = {"/srv/skills"};
  p.restrict_network = p.network_loopback_only = true;
  ScopedEnv home("HOME", std::nullopt);  // unset: the entries name the root's children
  const auto c = firejail_command(p, "tool", {"-v"});
  Args want = {"--quiet",
               "--noroot",
               "--seccomp",
               "--caps.drop=all",
               "--whitelist=/srv/ws",
               "--whitelist=/data/w",
               "--read-only=/srv/skills"};
  // A missing HOME does not drop these entries as it does for bubblewrap. The home prefix becomes
  // empty, so .ssh turns into /.ssh.
  for (const char* e : {".ssh", ".aws", ".gnupg", ".kube", ".docker", ".config/gcloud",
                        ".config/git/credentials", ".netrc", ".npmrc"})
    want.push_back(std::string("--blacklist=/") + e);
  // firejail can express a network of loopback only, so the flag names lo where bubblewrap has to
  // cut the network off entirely.
  want.insert(want.end(), {"--net=lo", "tool", "-v"});
  EXPECT_EQ(c.program, "firejail");
  EXPECT_EQ(c.args, want);
  // HOME travels in the environment of the command here; there is no argument for it like
  // bubblewrap's --setenv.
  EXPECT_TRUE(has_pair(c.env, "HOME", "/srv/ws"));
}

TEST(SandboxCommand, DockerPassesValuesThroughItsOwnEnvironment) {
  ScopedEnv path("PATH", "/usr/bin");
  ScopedEnv key("OPENAI_API_KEY", "sk-secret-value");
  SandboxPolicy p;
  p.sandbox_level = SandboxLevel::l3;
  p.env_allowlist = {"PATH", "OPENAI_API_KEY"};
  p.workdir = "/srv/ws";
  p.readonly_paths = {"/ro"};
  p.extra_env["TOKEN"] = "t0ken";
  p.restrict_network = true;
  const auto c = docker_command(p, "tool", {"a"});
  // Docker's -e with a bare name copies the value from the environment of the docker client
  // itself. The four names therefore appear without values, in the order of the child environment,
  // and the values stay out of an argument list that other users could read in a process listing.
  // The image has to stand after the options and before the tool.
  const Args want = {"run",
                     "--rm",
                     "-i",
                     "--network=none",
                     "-v",
                     "/srv/ws:/srv/ws",
                     "-w",
                     "/srv/ws",
                     "-v",
                     "/ro:/ro:ro",
                     "-e",
                     "PATH",
                     "-e",
                     "OPENAI_API_KEY",
                     "-e",
                     "TOKEN",
                     "-e",
                     "ZELK_SANDBOX_LEVEL",
                     "alpine:latest",
                     "tool",
                     "a"};
  EXPECT_EQ(c.args, want);
  EXPECT_FALSE(contains_text(c.args, "sk-secret-value"));
  EXPECT_FALSE(contains_text(c.args, "t0ken"));
  // The other half of that arrangement: docker can only forward what its own process holds, so
  // each value must be in the environment of the command.
  EXPECT_TRUE(has_pair(c.env, "OPENAI_API_KEY", "sk-secret-value"));
  EXPECT_TRUE(has_pair(c.env, "TOKEN", "t0ken"));
  EXPECT_TRUE(has_pair(c.env, "ZELK_SANDBOX_LEVEL", "L3"));
}

TEST(SandboxCommand, SandboxExecProfiles) {
  ScopedEnv home("HOME", "/Users/d");
  SandboxPolicy p;
  p.sandbox_level = SandboxLevel::l3;
  p.restrict_network = p.network_loopback_only = true;
  const auto c = sandbox_exec_command(p, "tool", {"x"});
  // Four arguments are -p, the profile text, the tool and its one argument. The profile is passed
  // inline, so no file has to be cleaned up.
  ASSERT_EQ(c.args.size(), 4u);
  EXPECT_EQ(c.args[0], "-p");
  EXPECT_EQ(Args(c.args.begin() + 2, c.args.end()), (Args{"tool", "x"}));
  const std::string& profile = c.args[1];
  // Without a caller root the profile allows by default and only limits writing, here to the
  // current directory. With a caller root, further down, it starts from denying everything.
  EXPECT_TRUE(
      profile.starts_with("(version 1)\n(allow default)\n(deny file-write*)\n"
                          "(allow file-write* (subpath \".\"))\n"));
  EXPECT_NE(profile.find("(deny file* (subpath \"/Users/d/.ssh\"))\n"), std::string::npos);
  // In these profiles the last matching rule decides, so the localhost exception has to follow the
  // general denial. Swapped, loopback would be blocked too.
  EXPECT_TRUE(
      profile.ends_with("(deny network-outbound)\n(deny network-bind)\n"
                        "(allow network-outbound (remote ip \"localhost:*\"))\n"));

  // A directory that really exists is needed, because the profile must hold its canonical path,
  // with symbolic links resolved. The temporary directory itself may be reached through a link.
  test::TempDir dir;
  p.caller_root = dir.path();
  p.restrict_network = false;
  p.network_loopback_only = false;
  // A path that does not exist cannot be made canonical. It must be written as given, not dropped
  // and not turned into an error.
  p.fs_allowlist = {"/no/such/dir"};
  const auto r = sandbox_exec_command(p, "tool", {});
  const std::string& rp = r.args[1];
  EXPECT_TRUE(rp.starts_with("(version 1)\n(deny default)\n"));
  EXPECT_NE(rp.find("(allow file* (subpath \"" + std::filesystem::canonical(dir.path()).string() +
                    "\"))\n(allow file* (subpath \"/no/such/dir\"))\n\n;; tmp for mkstemp etc\n"),
            std::string::npos);
  EXPECT_TRUE(rp.ends_with("(allow network*)\n\n"));
}

TEST(SandboxCommand, NoEngineRefusesUnlessOptedIn) {
  SandboxPolicy p;
  p.sandbox_level = SandboxLevel::l3;
  // Neither an unset variable nor "true" opts in. Of the values tried here, only "1" does, so a
  // loosely written setting leaves the refusal in force.
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("true")}) {
    ScopedEnv opt("ZELK_ALLOW_UNSAFE_L3_FALLBACK", value);
    // Plain fallback is allowed and strictness is off, yet the plain tool is not offered: at L3
    // with an empty engine list these flags do not replace the explicit opt-in.
    const auto c = candidates_with_engines(p, "tool", {"a"}, {}, true, false);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].engine, SandboxEngine::none);
    // The refusal is itself a command, so a caller that just runs the candidates needs no special
    // case to see it fail.
    EXPECT_EQ(c[0].command.program, "/bin/sh");
    ASSERT_EQ(c[0].command.args.size(), 2u);
    // Pins the length of the shell script in the second argument. Rewording the message below
    // changes this number as well.
    EXPECT_EQ(c[0].command.args[1].size(), 169u);
    // The refusal really refuses: status 1 and the message on standard error.
    const auto run = test::run_with_env(c[0].command.program, c[0].command.args, c[0].command.env);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err,
              "zelk sandbox: L3 requested but no OS sandbox engine is available; refusing unsafe "
              "L1 fallback. Set ZELK_ALLOW_UNSAFE_L3_FALLBACK=1 to opt in.\n");
  }
  ScopedEnv opt("ZELK_ALLOW_UNSAFE_L3_FALLBACK", "1");
  // The flags are the reverse of those above, no plain fallback and strict, and the tool still
  // runs unwrapped. The variable alone decides this case.
  const auto c = candidates_with_engines(p, "tool", {"a"}, {}, false, true);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].command.program, "tool");
}

TEST(SandboxCommand, CandidateOrderAndPlainFallback) {
  SandboxPolicy p;
  p.sandbox_level = SandboxLevel::l3;
  const std::vector<SandboxEngine> present = {SandboxEngine::bwrap, SandboxEngine::docker};
  struct Case {
    bool allow_plain;
    bool strict;
    std::vector<SandboxEngine> want;
  };
  // The plain command is added last, and only when it is allowed and strict is off. The second row
  // shows strict overriding the permission. The engines that are present keep their given order in
  // each row.
  const Case cases[] = {
      {true, false, {SandboxEngine::bwrap, SandboxEngine::docker, SandboxEngine::none}},
      {true, true, {SandboxEngine::bwrap, SandboxEngine::docker}},
      {false, false, {SandboxEngine::bwrap, SandboxEngine::docker}},
  };
  for (const auto& tc : cases) {
    const auto c = candidates_with_engines(p, "tool", {}, present, tc.allow_plain, tc.strict);
    std::vector<SandboxEngine> got;
    for (const auto& x : c) got.push_back(x.engine);
    EXPECT_EQ(got, tc.want) << tc.allow_plain << tc.strict;
    if (got.back() == SandboxEngine::none) {
      // The fallback must be the bare tool, not the refusing shell command that an empty engine
      // list leads to.
      EXPECT_EQ(c.back().command.program, "tool");
    }
  }
  // The policy's own engine comes first even when the machine lacks it.
  p.engine = SandboxEngine::firejail;
  // Only bubblewrap is listed as present, yet two candidates come back: firejail from the policy,
  // then bubblewrap.
  const auto c = candidates_with_engines(p, "tool", {}, {SandboxEngine::bwrap}, false, false);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].command.program, "firejail");
  EXPECT_EQ(c[1].command.program, "bwrap");
}

TEST(SandboxEgress, NonPublicAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"10.1.1.1", true},
      {"127.0.0.1", true},
      {"169.254.9.9", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"100.64.0.1", true},
      {"100.128.0.1", false},
      {"192.0.2.7", true},
      {"198.51.100.1", true},
      {"203.0.113.9", true},
      {"255.255.255.255", true},
      {"192.0.0.8", false},
      {"224.0.0.1", false},
      {"240.0.0.1", false},
      {"8.8.8.8", false},
      {"::", true},
      {"::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fc00::1", true},
      {"fdff::1", true},
      {"2001:4860::8888", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:0.0.0.5", true},
      {"::ffff:8.8.8.8", false},
      {"not an ip", true},
  };
  for (const auto& [addr, non_public] : cases)
    EXPECT_EQ(is_non_public_address(addr), non_public) << addr;
}

TEST(SandboxEgress, AllowlistResolution) {
  test::LogCapture logs;
  const auto kept =
      resolve_egress_allowlist({"8.8.8.8", "1.1.1.1:53", "[2606:4700::1111]:8443", "127.0.0.1:80",
                                "[::ffff:127.0.0.1]:80", "localhost", "host.invalid."});
  // Three of seven entries survive. A missing port becomes 443, and the brackets around an IPv6
  // address are gone in the result, where the text after the last colon is the port.
  EXPECT_EQ(kept, (std::vector<std::string>{"8.8.8.8:443", "1.1.1.1:53", "2606:4700::1111:8443"}));
  // A lower bound, because localhost may resolve to an IPv4 and an IPv6 address and so be reported
  // more than once.
  EXPECT_GE(count_containing(logs, "(SSRF guard)"), 3u);
  // The .invalid domain is reserved and never resolves. The closing dot makes the name absolute,
  // so a local search domain cannot be appended to it.
  EXPECT_EQ(count_containing(logs, "failed to resolve host.invalid.:"), 1u);

  // sandbox-exec with only localhost allowed keeps just the deny lines.
  SandboxPolicy p;
  p.sandbox_level = SandboxLevel::l3;
  // The one entry is dropped by the guard, which leaves nothing to allow. The profile must then
  // stay closed and not read an empty result as an unrestricted network.
  p.network_outbound = {"localhost"};
  const std::string profile = sandbox_exec_command(p, "tool", {}).args[1];
  EXPECT_TRUE(profile.ends_with("(deny network-outbound)\n(deny network-bind)\n"));
}

TEST(SandboxEngines, OverrideAndDetection) {
  {
    // "none" is a real choice, not a missing value: it switches detection off even where an engine
    // is installed.
    ScopedEnv e("ZELK_L3_ENGINE", "none");
    EXPECT_EQ(detect_l3_engine(), SandboxEngine::none);
  }
  EXPECT_EQ(which_engine(SandboxEngine::none), std::nullopt);
  // Skipping leaves the test at this point, so the two checks above run on each machine and the
  // rest only with bubblewrap.
  if (!probe_ok("bwrap", {"--version"})) GTEST_SKIP() << "bubblewrap not installed";
  {
    // The override ignores case and takes the project's name as well as the program name bwrap.
    ScopedEnv e("ZELK_L3_ENGINE", "BubbleWrap");
    EXPECT_EQ(detect_l3_engine(), SandboxEngine::bwrap);
  }
  {
    ScopedEnv e("ZELK_L3_ENGINE", "sandbox-exec");  // absent here: auto-detection
    EXPECT_EQ(detect_l3_engine(), SandboxEngine::bwrap);
  }
  // Clears a setting that the surrounding shell may carry. Otherwise the automatic choice below
  // would not be what is tested.
  ScopedEnv unset("ZELK_L3_ENGINE", std::nullopt);
  EXPECT_EQ(detect_l3_engine(), SandboxEngine::bwrap);
  const auto engines = available_engines();
  // The list of engines starts with the same one that detection picks.
  EXPECT_EQ(engines.front(), SandboxEngine::bwrap);
  const auto path = which_engine(SandboxEngine::bwrap);
  ASSERT_TRUE(path);
  EXPECT_TRUE(std::filesystem::exists(*path));
  EXPECT_FALSE(probe_ok("/no/such/program", {}));
}

// A workspace under a temporary daemon HOME that also holds ~/.ssh and a node key.
struct ConfinedHome {
  // Members are initialised in the order they are declared, and each path is built from the one
  // before it, so this order must stay. The directory also comes first so that it is destroyed
  // last.
  test::TempDir dir;
  std::filesystem::path home = dir / "home";
  std::filesystem::path state = home / ".zelk";
  std::filesystem::path ws = state / "agents" / "caller1";

  ConfinedHome() {
    std::filesystem::create_directories(home / ".ssh");
    // Also creates the state directory as a parent, which the key file written below depends on.
    std::filesystem::create_directories(ws);
    std::ofstream(home / ".ssh" / "id_ed25519") << "PRIVATE";
    std::ofstream(state / "node-key.json") << "{\"key\":\"secret\"}";
  }

  // Reports what the confined child sees, one fact per line.
  std::string script() const {
    // $HOME and $(pwd) are left for the confined shell to expand, while the two secret paths are
    // pasted in as they are on the host. A secret prints its line only if it can be seen. The
    // closing exit 0 keeps a failed probe from setting the status, so a nonzero status points to
    // the engine.
    return "echo HOME=$HOME; echo PWD=$(pwd); touch \"$HOME/written\" && echo wrote; "
           "test -e '" +
           (home / ".ssh" / "id_ed25519").string() +
           "' && echo SSH_VISIBLE; "
           "test -e '" +
           (state / "node-key.json").string() +
           "' && echo KEY_VISIBLE; "
           "echo LEVEL=$ZELK_SANDBOX_LEVEL; exit 0";
  }
};

TEST(SandboxRealEngines, BubblewrapConfinesToTheWorkspace) {
  if (!probe_ok("bwrap", {"--version"})) GTEST_SKIP() << "bubblewrap not installed";
  ConfinedHome h;
  // Must come before wrap_command, which takes the location of the hidden credential paths from
  // HOME.
  ScopedEnv home("HOME", h.home.string());
  SandboxPolicy p;
  p.sandbox_level = SandboxLevel::l3;
  p.engine = SandboxEngine::bwrap;
  p.env_allowlist = default_env_passthrough();
  p.caller_root = h.ws;
  p.workdir = h.ws;
  const auto c = wrap_command(p, "/bin/sh", {"-c", h.script()});
  const auto run = test::run_with_env(c.program, c.args, c.env);
  // Ends the test on failure, since the checks for absent text below would pass on empty output.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("HOME=" + h.ws.string() + "\n"), std::string::npos) << run.out;
  // No working directory is given to run_with_env; the one seen here comes from the --chdir
  // argument.
  EXPECT_NE(run.out.find("PWD=" + h.ws.string() + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("wrote\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("SSH_VISIBLE"), std::string::npos) << run.out;
  // The key file is not one of the hidden names. It lies above the workspace in the state
  // directory, so its absence shows that binding the workspace does not expose what surrounds it.
  EXPECT_EQ(run.out.find("KEY_VISIBLE"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("LEVEL=L3"), std::string::npos);
  // Looks from the host: the child wrote into the real workspace and not into a private copy that
  // vanishes with the sandbox.
  EXPECT_TRUE(std::filesystem::exists(h.ws / "written"));
}

// firejail refuses to run in some containers (no namespaces, or as root under some setups);
// then only its command line is checked above.
TEST(SandboxRealEngines, FirejailConfinesToTheWorkspace) {
  if (!probe_ok("firejail", {"--version"})) GTEST_SKIP() << "firejail not installed";
  // Printing a version needs no sandbox, so this second probe starts a harmless program in one. It
  // tells an engine that is merely installed from one that works.
  if (!probe_ok("firejail", {"--quiet", "--noroot", "/bin/true"}))
    GTEST_SKIP() << "firejail cannot start sandboxes on this machine";
  ConfinedHome h;
  ScopedEnv home("HOME", h.home.string());
  SandboxPolicy p;
  p.sandbox_level = SandboxLevel::l3;
  p.engine = SandboxEngine::firejail;
  p.env_allowlist = default_env_passthrough();
  p.caller_root = h.ws;
  p.workdir = h.ws;
  const auto c = wrap_command(p, "/bin/sh", {"-c", h.script()});
  // firejail's arguments contain no change of directory, so the workspace is given to run_with_env
  // as well.
  const auto run = test::run_with_env(c.program, c.args, c.env, {}, h.ws.string());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("HOME=" + h.ws.string() + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("wrote\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("SSH_VISIBLE"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("KEY_VISIBLE"), std::string::npos) << run.out;
  EXPECT_TRUE(std::filesystem::exists(h.ws / "written"));
}

}  // namespace
}  // namespace zelk::sandbox

namespace zelk::sandbox {
namespace {

bool process_gone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process can be signalled. A failure is
  // taken as gone.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself contain spaces or a parenthesis, so the
  // last one is searched for. The state letter is two places on: in "123 (sleep) Z" the
  // parenthesis is at 10 and the Z at 12.
  const auto close = line.rfind(')');
  // A killed process that nobody has reaped yet still answers signal 0, so the zombie state counts
  // as gone. An empty line, as when the process vanishes before the read, gives false, and the
  // next poll settles it.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The tool inside the sandbox must not outlive the process that started bubblewrap.
TEST(SandboxRealEngines, BubblewrapChildDiesWithItsParent) {
  if (!probe_ok("bwrap", {"--version"})) GTEST_SKIP() << "bubblewrap not installed";
  test::TempDir dir;
  const auto ws = dir / "ws";
  std::filesystem::create_directories(ws);
  SandboxPolicy p;
  p.sandbox_level = SandboxLevel::l3;
  p.engine = SandboxEngine::bwrap;
  p.env_allowlist = {"PATH"};
  p.caller_root = ws;
  // exec keeps the process id, so the number written by the shell is that of the sleep. The test
  // uses it on the host, which requires the sandbox to share the host's process ids. HOME is the
  // workspace, so the file is visible outside.
  const auto c = wrap_command(p, "/bin/sh", {"-c", "echo $$ > \"$HOME/pid\"; exec sleep 60"});
  // An intermediate shell starts the sandbox, waits until the tool runs, then dies at once.
  std::string line = "'" + c.program + "'";
  // Each argument is put in single quotes so that the intermediate shell leaves $$ and $HOME to
  // the inner one. A quote inside is closed, escaped and reopened: it's becomes 'it'\''s'.
  for (const auto& a : c.args) {
    std::string quoted;
    for (char ch : a) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    line += " '" + quoted + "'";
  }
  const std::string pid_file = (ws / "pid").string();
  // Waits up to 100 times 0.1 s, ten seconds. The test is -s and not -e because the redirection
  // creates the file before the number is in it. Signal 9 gives the shell no chance to stop its
  // child, so only the sandbox can do that.
  const std::string script = line + " >/dev/null 2>&1 </dev/null & for i in $(seq 100); do [ -s '" +
                             pid_file + "' ] && break; sleep 0.1; done; kill -9 $$";
  const auto run = test::run_with_env("/bin/sh", {"-c", script}, c.env);
  EXPECT_EQ(run.exit_code, -1);  // the intermediate shell was killed
  std::ifstream in(pid_file);
  // Stays 0 if the file is missing or unreadable. The assertion must catch that, because kill with
  // pid 0 addresses the test's own process group.
  pid_t tool = 0;
  in >> tool;
  ASSERT_GT(tool, 0) << "the sandboxed tool never started";
  bool gone = false;
  // Polls for at most about five seconds. That is far below the 60 seconds of the sleep, so its
  // natural end cannot pass for a death with the parent.
  for (int i = 0; i < 100 && !(gone = process_gone(tool)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(gone) << "pid " << tool << " still runs";
  // Cleans up after a failed check, so that no sleeping process is left behind.
  if (!gone) ::kill(tool, SIGKILL);
}

}  // namespace
}  // namespace zelk::sandbox
