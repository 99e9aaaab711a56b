// The local diagnostic commands run as the real binary: `sandbox check` with and without an
// isolation engine, and `whoami` with the daemon up and down.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zelk::local_commands_test {

namespace fs = std::filesystem;
using daemon_test::run_zelk;
using test::ProcessOutput;

// The parent directories are made first, because an ofstream does not create them and would fail
// to open silently. The default mode truncates, so a second write to the same path replaces the
// old text.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Two of the three entries set useAuthProxy, which gives the count of 2 in the verdicts below. The
// first id is 16 characters long on purpose of the table check: it is wider than the id column.
constexpr const char* kTwoProxied =
    R"([{"id":"claude-code-long","cmd":"cat","useAuthProxy":true,"sandboxLevel":"L3"},
        {"id":"echo","cmd":"cat"},
        {"id":"px","cmd":"cat","useAuthProxy":true,"sandboxLevel":"L3"}])";

// Each case runs in its own fresh home, so neither a caps.json nor a setting carries over to the
// next one.
TEST(SandboxCheck, VerdictsWithoutAnEngine) {
  struct Case {
    std::string name;
    std::string caps;  // "" for no caps.json
    std::vector<std::string> env;
    int status;
    std::string verdict;
  };
  // The rows with one and two gated caps pin both `1 cap` and `2 caps`. The single `px` entry has
  // no sandboxLevel, so useAuthProxy alone is enough to gate a cap. Of the two fallback values,
  // `1` lifts the restriction and `yes` does not.
  std::vector<Case> cases = {
      {"no caps", "", {}, 0, "Verdict:  OK\n"},
      {"two gated",
       kTwoProxied,
       {},
       1,
       "Verdict:  RESTRICTED (2 caps gated — install bubblewrap to enable for untrusted "
       "callers)\n"},
      {"one gated",
       R"([{"id":"px","cmd":"cat","useAuthProxy":true}])",
       {},
       1,
       "Verdict:  RESTRICTED (1 cap gated — install bubblewrap to enable for untrusted "
       "callers)\n"},
      {"fallback on", kTwoProxied, {"ZELK_ALLOW_UNSAFE_L3_FALLBACK=1"}, 0, "Verdict:  OK\n"},
      {"fallback yes is off",
       kTwoProxied,
       {"ZELK_ALLOW_UNSAFE_L3_FALLBACK=yes"},
       1,
       "Verdict:  RESTRICTED (2 caps"},
  };
  for (const Case& c : cases) {
    test::TempDir home;
    // For the empty string nothing is written, so the first case covers a missing caps.json and
    // not an empty one.
    if (!c.caps.empty()) write(home / ".zelk" / "caps.json", c.caps);
    std::vector<std::string> env = c.env;
    // Forces the report without an engine, so the verdicts stay the same on a machine that has
    // bubblewrap installed.
    env.push_back("ZELK_L3_ENGINE=none");
    ProcessOutput r = run_zelk(home.path(), {"sandbox", "check"}, env);
    EXPECT_EQ(r.exit_code, c.status) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find(c.verdict), std::string::npos) << c.name << "\n" << r.out;
    // rfind with start position 0 can match only at the very beginning, so a result of 0 means the
    // output starts with this text. The same idiom serves as the prefix check in the tests below.
    EXPECT_EQ(r.out.rfind("zelk sandbox check — OS isolation engine status\n\nEngine        :  "
                          "NONE\nPATH lookup   :  N/A\n",
                          0),
              0u)
        << c.name;
  }
  test::TempDir home;
  write(home / ".zelk" / "caps.json", kTwoProxied);
  ProcessOutput r = run_zelk(home.path(), {"sandbox", "check"}, {"ZELK_L3_ENGINE=none"});
  // The loop looks at the header and the verdict; this run pins the table between them. Ids are
  // padded to ten columns and one space follows: `px` gets nine spaces in all, `echo` seven. The
  // 16-character id is not cut, it just pushes the rest of its row to the right.
  EXPECT_NE(r.out.find("Unsafe fallback (ZELK_ALLOW_UNSAFE_L3_FALLBACK): off\n\n"
                       "Caps registered (~/.zelk/caps.json):\n"
                       "  claude-code-long useAuthProxy=true  -> requires L3 (RESTRICTED)\n"
                       "  echo       useAuthProxy=false -> no auth, no requirement\n"
                       "  px         useAuthProxy=true  -> requires L3 (RESTRICTED)\n\n"),
            std::string::npos)
      << r.out;
}

TEST(SandboxCheck, BubblewrapServesTheGatedCaps) {
  test::TempDir home;
  write(home / ".zelk" / "caps.json", kTwoProxied);
  ProcessOutput r = run_zelk(home.path(), {"sandbox", "check"}, {"ZELK_L3_ENGINE=bwrap"});
  // Asking for bwrap does not make it usable on every host. When the report does not name
  // bubblewrap as the engine, the test is skipped before the expectations that depend on it.
  if (r.out.find("Engine        :  bubblewrap\n") == std::string::npos)
    GTEST_SKIP() << "bubblewrap does not work here (install bubblewrap; user namespaces needed)";
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // Only the leading slash is pinned, since the directory bubblewrap is installed in differs
  // between hosts.
  EXPECT_NE(r.out.find("PATH lookup   :  /"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  px         useAuthProxy=true  -> requires L3 (OK)\n"), std::string::npos);
  EXPECT_NE(r.out.find("Verdict:  OK\n"), std::string::npos);
}

TEST(Whoami, DaemonUpAndDown) {
  daemon_test::Daemon daemon;
  fs::path state = daemon.state_dir();
  // whoami takes the port from config.json in the home it is given, so the port of this test's
  // daemon has to be there before the run.
  write(state / "config.json", "{\"apiPort\": " + std::to_string(daemon.api_port()) + "}");
  ProcessOutput up = run_zelk(daemon.home(), {"whoami"});
  EXPECT_EQ(up.exit_code, 0);
  EXPECT_NE(up.out.find("  agent peerId:  " + daemon.peer_id() + "  (daemon online)\n"),
            std::string::npos)
      << up.out;
  EXPECT_NE(up.out.find("  owner:         — no owner key\n                 run `zelk init`"),
            std::string::npos)
      << up.out;

  // The daemon is asked on apiPort only; a string port falls back to 7878.
  for (std::string config : {R"({"apiPort": 1})", R"({"apiPort": "1"})"}) {
    // The daemon keeps running through both rounds and only the config changes. With apiPort 1,
    // whoami must report it offline although it is still up on its own port.
    write(state / "config.json", config);
    // An owner key that cannot be parsed gives a message on stderr and does not stop the command:
    // the status stays 0 and the peer lines are still printed.
    write(state / "owner.json", "not json");
    ProcessOutput down = run_zelk(daemon.home(), {"whoami"});
    EXPECT_EQ(down.exit_code, 0);
    EXPECT_EQ(down.err.rfind("[whoami] failed to load owner key: ", 0), 0u) << down.err;
    if (config.find("\"1\"") != std::string::npos) continue;  // 7878 may host another daemon
    fs::path agent = state / "agent.json";
    // With the daemon out of reach the peer id comes from agent.json if that file exists. Both
    // outcomes are accepted, since this test does not write the file itself.
    if (fs::exists(agent)) {
      EXPECT_NE(down.out.find("(derived from ~/.zelk/agent.json — daemon offline)\n"),
                std::string::npos)
          << down.out;
      EXPECT_TRUE(down.out.ends_with("  multiaddrs:    — daemon offline; no listening address\n"));
    } else {
      EXPECT_NE(down.out.find("  agent peerId:  — no agent key yet\n"), std::string::npos);
    }
  }
  test::TempDir empty;
  // A home with no keys at all. The whole output is compared, so both hints and their indentation
  // are pinned, and port 1 keeps a daemon that happens to listen on 7878 from answering.
  write(empty / ".zelk" / "config.json", R"({"apiPort": 1})");
  ProcessOutput none = run_zelk(empty.path(), {"whoami"});
  EXPECT_EQ(none.out,
            "zelk whoami\n\n  agent peerId:  — no agent key yet\n                 run `zelk serve` "
            "once to generate one\n  owner:         — no owner key\n                 run `zelk "
            "init` to set one up (generate / restore / skip)\n");
}

}  // namespace zelk::local_commands_test

namespace zelk::local_commands_test {

TEST(Ship, DryRunWalksItsStepsAndARealRunFailsAtTheFirst) {
  test::TempDir home;
  ProcessOutput r = run_zelk(home.path(), {"ship", "--target", "1.2.3", "--dry-run"},
                             {"ZELK_NPM_TAG=", "ZELK_UPDATE_CHANNEL=beta"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("ship plan:\n  target_version    = 1.2.3\n  pkg               = "
                        "@tavirel/zelk\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("  dogfood_min_secs  = 600\n  dry_run           = true\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("\n[step CargoTest] start\n  would: cargo test --workspace\n[step "
                       "CargoTest] ok\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("  would: window >= 600s, evidence e1..e5"), std::string::npos);
  // BumpLatestTag is the one step held back without its confirm flag, hence 10 of 11. Stopping at
  // the gate is not a failure, as the exit status of 0 above shows.
  EXPECT_NE(r.out.find("\n[step BumpLatestTag] skipped — set --confirm-bump-latest to run"),
            std::string::npos);
  EXPECT_TRUE(
      r.out.ends_with("\nship: completed 10 of 11 steps\nship: stopped at HUMAN GATE. To "
                      "bump dist-tag latest, re-run with --confirm-bump-latest\n"))
      << r.out;

  // With both flags the eleventh step runs too. The bypass notice must stand directly before the
  // start of that step, and the human gate text no longer ends the output.
  r = run_zelk(home.path(), {"ship", "--target", "1.2.3", "--dry-run", "--confirm-bump-latest",
                             "--bump-latest-boundary-override"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("R5 GATE BYPASSED via --bump-latest-boundary-override (alpha.79 cap-A.B per "
                       "design §1.5 — one-time boundary)\n\n[step BumpLatestTag] start\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\nship: completed 11 of 11 steps\n")) << r.out;

  r = run_zelk(home.path(), {"ship", "--target", "1.2.3"});
  EXPECT_EQ(r.exit_code, 1);
  // Without --dry-run the output ends right after the start line of the first step: no `ok` and no
  // second step follow.
  EXPECT_TRUE(r.out.ends_with("\n[step CargoTest] start\n")) << r.out;
  // The same text is expected twice on stderr, once plain and once inside the quoted failure
  // detail, so it is built from one string.
  const std::string message =
      "ship: real-exec for step CargoTest not yet enabled (cap A.S ships dry-run + state "
      "machine only). Re-run with --dry-run.";
  EXPECT_NE(r.err.find("\nship: failed — " + message +
                       "\nship: failure detail = "
                       "StepFailedReversible { step: CargoTest, err: \"" +
                       message + "\" }\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("ship: completed"), std::string::npos);
}

}  // namespace zelk::local_commands_test
