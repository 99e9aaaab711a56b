// The self-update's blocking jobs with stand-in npm, which and zelk programs on PATH and the
// real ps, and the version grammar's pre-release pieces.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "cli/auto_update/auto_update.h"
#include "cli/cmds/update.h"
#include "core/process.h"
#include "daemon_support.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::cli::update_probes_test {
namespace {

namespace fs = std::filesystem;
namespace au = auto_update;

void script(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
}

struct Bin {
  test::TempDir dir;
  fs::path bin = dir / "bin";
  test::ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
  Bin() { fs::create_directories(bin); }
};

TEST(UpdateProbes, GlobalInstallOutcomes) {
  Bin b;
  const fs::path log = b.dir / "npm.log";
  // Logs its arguments, then reads stdin to its end, so an input left open would hang it until the
  // timeout. The third argument, the package, picks the outcome. `exec` makes the sleeper the very
  // process that was started, leaving no child behind when it is killed.
  script(b.bin / "npm", "echo \"$*\" > '" + log.string() +
                            "'\ncat >/dev/null\necho noise\n[ \"$3\" = bad@1 ] && { echo "
                            "'E404 not found' >&2; exit 1; }\n[ \"$3\" = slow@1 ] && exec sleep "
                            "30\nexit 0");
  EXPECT_TRUE(
      au::global_install({"install", "-g", "@tavirel/zelk@1.2.3"}, std::chrono::seconds(20)));
  EXPECT_EQ(daemon_test::slurp(log), "install -g @tavirel/zelk@1.2.3\n");

  auto failed = au::global_install({"install", "-g", "bad@1"}, std::chrono::seconds(20));
  ASSERT_FALSE(failed);
  // The "noise" on stdout is left out; the message carries the status text and stderr.
  EXPECT_EQ(failed.error().message(), "npm install exit exit status: 1: E404 not found\n");

  auto slow = au::global_install({"install", "-g", "slow@1"}, std::chrono::seconds(1));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "npm install timed out after 1s");

  // This directory is never created, so npm cannot be found at all.
  test::ScopedEnv nowhere{"PATH", (b.dir / "empty").string()};
  EXPECT_FALSE(au::global_install({"install", "-g", "x@1"}, std::chrono::seconds(5)));
}

TEST(UpdateProbes, VersionProbeRunsTheGivenProgram) {
  Bin b;
  // A different `zelk` first on PATH is not the one probed.
  script(b.bin / "zelk", "echo zelk 0.0.1");
  const fs::path installed = b.dir / "installed" / "zelk";
  // Any first argument but `--version` would give status 9. The padded output shows that the probe
  // returns both streams untrimmed.
  script(installed, "[ \"$1\" = --version ] || exit 9\necho ' zelk 1.2.3 '\necho warn >&2");
  auto probed = au::version_probe(installed.string());
  ASSERT_TRUE(probed) << probed.error().message();
  EXPECT_EQ(probed->status, 0);
  EXPECT_EQ(probed->out, " zelk 1.2.3 \n");
  EXPECT_EQ(probed->err, "warn\n");

  script(installed, "exit 4");
  auto failing = au::version_probe(installed.string());
  // A program that ran and failed is still a result; only one that cannot be started, as in the
  // last check, is an error.
  ASSERT_TRUE(failing);
  EXPECT_EQ(au::wait_status_text(failing->status), "exit status: 4");
  // The jobs' messages name a signal by its number alone.
  script(installed, "kill -KILL $$");
  auto killed = au::version_probe(installed.string());
  ASSERT_TRUE(killed);
  EXPECT_EQ(au::wait_status_text(killed->status), "signal: 9");
  EXPECT_EQ(au::wait_status_text(core::process::kUnknownStatus), "exit status: could not be read");
  EXPECT_FALSE(au::version_probe((b.dir / "missing").string()));
}

TEST(UpdateProbes, LookupsGiveTrimmedOutputOnlyOnSuccess) {
  Bin b;
  struct Case {
    const char* body;
    std::optional<std::string> expected;
  };
  // Blank output counts as no answer even with status 0, and a printed path is ignored when the
  // status is 1.
  for (const auto& c :
       std::vector<Case>{{"echo", std::nullopt},
                         {"printf '  /opt/zelk/bin/zelk \\n'", "/opt/zelk/bin/zelk"},
                         {"echo /x/zelk; exit 1", std::nullopt}}) {
    script(b.bin / "which", c.body);
    EXPECT_EQ(au::locate_installed_binary(), c.expected) << c.body;
  }
  // The real ps: this process's command line, and nothing for a process that does not exist.
  auto own = au::process_command_line(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own);
  EXPECT_NE(own->find("zelk_cli_tests"), std::string::npos) << *own;
  // Fits a positive 32-bit pid but lies above Linux's pid limit, so no process can have it.
  EXPECT_EQ(au::process_command_line(2147483000u), std::nullopt);
}

TEST(UpdateProbes, PreReleasePieces) {
  using Id = zelk::cmds::update::ParsedVersion::Identifier;
  struct Case {
    const char* version;
    std::vector<Id> pre;
  };
  // Only the first hyphen opens the pre-release, so `-7` is text, not a number. 2^64-1 still fits
  // the numeric form; one more stays text. An empty piece between dots is kept.
  for (const auto& c : std::vector<Case>{
           {"0.1.0-alpha.83", {Id(std::string("alpha")), Id(std::uint64_t{83})}},
           {"1.0.0--7", {Id(std::string("-7"))}},
           {"1.0.0-18446744073709551615", {Id(std::uint64_t{18446744073709551615ull})}},
           {"1.0.0-18446744073709551616", {Id(std::string("18446744073709551616"))}},
           {"1.0.0-a..7x", {Id(std::string("a")), Id(std::string("")), Id(std::string("7x"))}},
       }) {
    auto v = zelk::cmds::update::parse_version(c.version);
    ASSERT_TRUE(v.pre) << c.version;
    EXPECT_EQ(*v.pre, c.pre) << c.version;
  }
}

}  // namespace
}  // namespace zelk::cli::update_probes_test
