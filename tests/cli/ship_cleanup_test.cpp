// The clean-up after a release run: its guards and the clean itself with stand-in lsof, pgrep
// and cargo programs on PATH (which log how they were run), a real lsof against a file held
// open by a child, and a real flock on the package cache. Everything stays in a temporary
// directory.
#include "cli/cmds/ship_cleanup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "daemon_support.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::cli::ship_cleanup_test {
namespace {

namespace fs = std::filesystem;
namespace ship = cmds::ship;

// Parent directories are created on the way, so a test can name a deep path at once. The temporary
// stream is closed on return, which matters for scripts that are run right afterwards.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void script(const fs::path& p, const std::string& body) {
  put(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all);
}

struct Captured {
  std::string out, err;
};

// A workspace with target/debug, stand-ins in bin/ and a HOME of its own.
struct Workspace {
  // Declared first because the members below build their paths from it. Members are destroyed in
  // reverse order, so the directory outlives the environment settings that point into it.
  test::TempDir dir;
  fs::path root = dir / "ws";
  fs::path build = root / "target" / "debug";
  fs::path bin = dir / "bin";
  fs::path log = dir / "runs.log";
  test::ScopedEnv path{"PATH", bin.string()};
  test::ScopedEnv home{"HOME", (dir / "home").string()};
  test::ScopedEnv cargo_home{"CARGO_HOME", std::nullopt};
  test::ScopedEnv self{"ZELK_TEST_SELF", std::to_string(::getpid())};

  Workspace() {
    put(root / "Cargo.toml", "[workspace]\nmembers = [\"crates/*\"]\n");
    // 1536 bytes are 1.5 times 1024, the "1.50 KB" of the messages below.
    put(build / "deps" / "big.bin", std::string(1536, 'x'));
    fs::create_directories(bin);
    fs::create_directories(dir / "home");
  }
  // Stand-ins that log their name, arguments and directory; lsof and pgrep print `out`.
  void stand_in(const std::string& name, const std::string& extra = "") {
    // The `$*` and `$(pwd)` are expanded when the script runs, so a line reads like `cargo clean
    // --profile dev @ <root>`. Lines are appended, and a later stand_in of the same name replaces
    // the script but keeps the log. The last command in `extra` sets the exit status.
    script(bin / name, "echo \"" + name + " $* @ $(pwd)\" >> '" + log.string() + "'\n" + extra);
  }
  std::string runs() const { return daemon_test::slurp(log); }
  Captured run(const fs::path& start) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ship::ShipPlan plan;
    plan.target_version = "0.9.0";
    // Both streams must be under capture before this call, since the clean-up reports only through
    // its output and returns nothing that is checked here.
    ship::post_cleanup_from(plan, start);
    Captured c;
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    return c;
  }
  // The start directory is never created: the search for the root goes by the path and finds
  // Cargo.toml two levels up.
  Captured run() { return run(root / "crates" / "zelk-cli"); }
};

// Printed before any guard is tried, so skipped runs show it too.
const std::string kHead =
    "\n[ship post-cleanup] target/debug cleanup (§4.2 hook after BumpLatestTag)\n";

TEST(ShipCleanup, SizesAndLsofLines) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // Whole bytes are shown below 1024, two decimals from there on. PB is the last unit, so 2^64 - 1
  // bytes divided by 2^50 gives 16384.00 PB and no larger name.
  for (const auto& c : std::vector<Case>{{0, "0 B"},
                                         {1023, "1023 B"},
                                         {1024, "1.00 KB"},
                                         {1536, "1.50 KB"},
                                         {5ull << 30, "5.00 GB"},
                                         {UINT64_MAX, "16384.00 PB"}})
    EXPECT_EQ(ship::format_size(c.bytes), c.text) << c.bytes;
  // Only "p" lines with a number that fits 32 bits count. "p+7" reads as 7, while "px", the bare
  // "p" and 4294967296, which is 2^32, are dropped without an error.
  EXPECT_EQ(ship::lsof_pids("p12\nf4\nn/x/target/debug/a\np+7\npx\np4294967296\np\n"),
            (std::vector<std::uint32_t>{12, 7}));
}

TEST(ShipCleanup, WorkspaceRootIsFoundAtMostFiveLevelsUp) {
  test::TempDir dir;
  put(dir / "Cargo.toml", "[workspace]\n");
  put(dir / "a" / "Cargo.toml", "[package]\nname = \"a\"\n");  // not a workspace
  fs::path five = dir / "a" / "b" / "c" / "d" / "e";
  fs::create_directories(five / "f");
  // Going up from e passes d, c, b and a and reaches the root on the fifth step. The Cargo.toml in
  // a is passed over because it has no [workspace]. From f the root would be the sixth step.
  EXPECT_EQ(ship::find_workspace_root(five), dir.path());
  EXPECT_EQ(ship::find_workspace_root(five / "f"), std::nullopt);
}

TEST(ShipCleanup, DirectorySizeCountsLinksThemselves) {
  test::TempDir dir;
  put(dir / "a", std::string(100, 'a'));
  put(dir / "sub" / "b", std::string(20, 'b'));
  fs::create_symlink(dir / "a", dir / "sub" / "link");
  fs::create_directory_symlink(dir / "sub", dir / "dirlink");
  // The size of a symbolic link is the length of the path it holds. Following the links would
  // instead count the 100 bytes of a and the 20 bytes of b twice.
  const auto link_len = (dir / "a").string().size() + (dir / "sub").string().size();
  EXPECT_EQ(ship::dir_size_walk(dir.path()), 120 + link_len);
  EXPECT_EQ(ship::dir_size(dir / "missing"), 0u);
}

TEST(ShipCleanup, NoRootAndNoBuildDirectoryStartNothing) {
  Workspace w;
  for (const char* name : {"lsof", "pgrep", "cargo"}) w.stand_in(name);
  test::TempDir elsewhere;
  auto none = w.run(elsewhere.path());
  EXPECT_EQ(none.out, kHead);
  EXPECT_EQ(none.err,
            "[ship post-cleanup] skipped: locate workspace root for target/debug cleanup: "
            "post-cleanup: could not find a workspace Cargo.toml above \"" +
                elsewhere.path().string() + "\"\n");

  // A missing build directory is a normal end reported on stdout, while a root that cannot be
  // found is a skip on stderr.
  fs::remove_all(w.root / "target");
  auto missing = w.run();
  EXPECT_EQ(missing.out, kHead + "[ship post-cleanup] target/debug missing; nothing to clean\n");
  EXPECT_EQ(missing.err, "");
  EXPECT_EQ(w.runs(), "");
}

TEST(ShipCleanup, EachGuardSkipsTheClean) {
  Workspace w;
  // With cargo in place, a guard that let the run through would leave a "cargo clean" line in the
  // log.
  w.stand_in("cargo");
  // lsof names two processes (the "f" and "n" lines are not processes).
  w.stand_in("lsof", "printf 'p101\\nf3\\nn/x\\np202\\n'");
  w.stand_in("pgrep");
  auto open = w.run();
  EXPECT_EQ(open.err, "[ship post-cleanup] SKIP: lsof reports 2 open FD(s) under \"" +
                          w.build.string() +
                          "\" (pids=[101, 202]). leaving target/debug intact so a concurrent "
                          "cargo run is not broken.\n");
  EXPECT_EQ(open.out, kHead);

  // The package cache locked by another open file; CARGO_HOME empty means HOME/.cargo.
  w.stand_in("lsof");
  // This second setting hides the fixture's unset CARGO_HOME until the test ends.
  test::ScopedEnv empty{"CARGO_HOME", ""};
  const fs::path cache = w.dir / "home" / ".cargo" / ".package-cache";
  put(cache, "");
  // A flock belongs to the open file, not to the process. The guard opens the cache for itself and
  // so collides with this lock, although both are in the same process.
  int fd = ::open(cache.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_TRUE(ship::package_cache_locked(cache));
  auto locked = w.run();
  EXPECT_EQ(locked.err, "[ship post-cleanup] SKIP: " + (w.dir / "home" / ".cargo").string() +
                            "/.package-cache is flock-held (concurrent cargo fetch/build). "
                            "target/debug left alone.\n");
  ::close(fd);
  // Closing the descriptor has released the lock, which also clears the way to the pgrep guard
  // tested next.
  EXPECT_FALSE(ship::package_cache_locked(cache));
  EXPECT_FALSE(ship::package_cache_locked(w.dir / "no-such-cache"));
  // Probing for the lock must not leave a new cache file behind.
  EXPECT_FALSE(fs::exists(w.dir / "no-such-cache"));

  // pgrep: this process's own id passes, any other skips.
  w.stand_in("pgrep", "echo \" $ZELK_TEST_SELF \"; echo 999999");
  auto busy = w.run();
  EXPECT_EQ(busy.err,
            "[ship post-cleanup] SKIP: pgrep cargo returned a live process. target/debug left "
            "alone — assume a concurrent sprint.\n");
  // The guard's own entry, "pgrep -f cargo", does not contain this text, so a match could come
  // only from a clean.
  EXPECT_EQ(w.runs().find("cargo clean"), std::string::npos) << w.runs();
}

TEST(ShipCleanup, CleansWhenTheGuardsAreClear) {
  Workspace w;
  w.stand_in("lsof");
  w.stand_in("pgrep", "echo $ZELK_TEST_SELF");
  // The clean removes the build output.
  w.stand_in("cargo", "/bin/rm -rf '" + (w.build / "deps").string() + "'");
  auto done = w.run();
  EXPECT_EQ(done.out, kHead +
                          "[ship post-cleanup] guards clear; cleaning target/debug (currently "
                          "1.50 KB)\n"
                          "[ship post-cleanup] target/debug cleaned: freed 1.50 KB (1.50 KB → 0 "
                          "B) — pkg=@tavirel/zelk target=0.9.0\n");
  EXPECT_EQ(done.err, "");
  EXPECT_NE(w.runs().find("lsof -Fp +D " + w.build.string() + " @ "), std::string::npos);
  EXPECT_NE(w.runs().find("pgrep -f cargo @ "), std::string::npos);
  // The clean has to run in the workspace root, whatever directory the clean-up was started from.
  EXPECT_NE(w.runs().find("cargo clean --profile dev @ " + w.root.string() + "\n"),
            std::string::npos)
      << w.runs();

  // A clean that grows the directory frees 0 B; one that fails leaves it alone.
  w.stand_in("cargo", "/usr/bin/head -c 2048 /dev/zero > '" + (w.build / "more").string() + "'");
  auto grew = w.run();
  EXPECT_NE(grew.out.find("freed 0 B (0 B → 2.00 KB)"), std::string::npos) << grew.out;
  w.stand_in("cargo", "exit 3");
  auto failed = w.run();
  EXPECT_EQ(failed.err,
            "[ship post-cleanup] cargo clean --profile dev exited non-zero (Some(3)); leaving "
            "target/debug as-is (ship still ok)\n");

  // The guards still pass, so the failure to start cargo is what gets reported.
  fs::remove(w.bin / "cargo");
  auto absent = w.run();
  EXPECT_EQ(absent.err.rfind("[ship post-cleanup] skipped: spawn cargo clean: ", 0), 0u)
      << absent.err;
}

TEST(ShipCleanup, RealLsofSeesAFileHeldOpenByAChild) {
  if (!fs::exists("/usr/bin/lsof")) GTEST_SKIP() << "lsof is not installed";
  Workspace w;
  test::ScopedEnv path{"PATH", w.bin.string() + ":/usr/bin:/bin"};
  w.stand_in("cargo");
  w.stand_in("pgrep");
  put(w.build / "held.txt", "x");
  // The first exec opens the file as descriptor 3. The second replaces the shell with sleep under
  // the same process id and with the descriptor kept, so the id lsof reports is the one the holder
  // knows.
  daemon_test::Child holder(
      w.dir.path(), {"-c", "exec 3<'" + (w.build / "held.txt").string() + "'; exec /bin/sleep 30"},
      {}, "holder", "/bin/sh");
  // Wait until the shell has opened the file.
  ASSERT_TRUE(daemon_test::wait_until(
      [&] { return fs::exists("/proc/" + std::to_string(holder.pid()) + "/fd/3"); },
      std::chrono::seconds(5)));
  auto r = w.run();
  EXPECT_NE(r.err.find("(pids=[" + std::to_string(holder.pid()) + "])"), std::string::npos)
      << r.err;
  // Ends the sleep at once instead of leaving it to run out its 30 seconds.
  holder.signal(SIGKILL);
}

}  // namespace
}  // namespace zelk::cli::ship_cleanup_test
