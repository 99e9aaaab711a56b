/*
 * Exercises atomic file replacement, reading and the preparation of private directories on a real
 * file system. Each test works in a temporary directory of its own and looks at the results
 * through the mode and content helpers. The harder cases fork a child that runs into a size limit
 * or is killed while writing, or let several threads write one path. Afterwards the file must hold
 * one complete version, which is why the test contents are a single repeated letter.
 */
#include "core/files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace zelk {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// The mask drops the file type but keeps the sticky bit along with the permissions, which the
// comparison with 01777 relies on.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A failed read is recorded as a test failure and gives an empty string, so the caller's own
// checks still run.
std::string slurp(const fs::path& p) {
  auto r = read_file(p);
  EXPECT_TRUE(r) << p;
  return r ? *r : std::string();
}

TEST(AtomicWrite, ReplacesAndLeavesNoTemporary) {
  TempDir tmp;
  const fs::path file = tmp / "state.json";
  ASSERT_TRUE(write_file_atomic(file, std::string_view("first")));
  ASSERT_TRUE(write_file_atomic(file, std::string_view("second")));
  EXPECT_EQ(slurp(file), "second");
  // Unless a path is given, the temporary file is the target's name with .tmp added.
  EXPECT_FALSE(fs::exists(tmp / "state.json.tmp"));
}

TEST(AtomicWrite, PrivateFilesAreNeverReadableByOthers) {
  TempDir tmp;
  const fs::path file = tmp / "key.json";
  // A temporary file left by a crashed writer, readable by all.
  std::ofstream(tmp / "key.json.tmp") << "stale";
  ::chmod((tmp / "key.json.tmp").c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(file, std::string_view("secret"), FileMode::private_));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(slurp(file), "secret");
}

TEST(AtomicWrite, GivenTemporaryPath) {
  TempDir tmp;
  ASSERT_TRUE(write_file_atomic(tmp / "a.txt", std::string_view("x"), FileMode::normal,
                                tmp / "a.json.tmp"));
  EXPECT_EQ(slurp(tmp / "a.txt"), "x");
  EXPECT_FALSE(fs::exists(tmp / "a.json.tmp"));
}

TEST(AtomicWrite, FailureNamesTheFile) {
  TempDir tmp;
  // The missing directory is not created by the write. The message names the temporary file, since
  // creating that is the step that fails.
  auto r = write_file_atomic(tmp / "missing-dir" / "f.json", std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "create " + (tmp / "missing-dir/f.json.tmp").string() + ": No such file or directory");
  EXPECT_EQ(r.error().code(), Errc::not_found);
}

// A write that fails half-way (here: the file size limit cuts it off) keeps the old file.
TEST(AtomicWrite, FailedWriteKeepsOldFile) {
  TempDir tmp;
  const fs::path file = tmp / "owner.json";
  ASSERT_TRUE(write_file_atomic(file, std::string_view("old contents")));
  // The size limit is set in a child because it holds for a whole process and would otherwise
  // affect the tests that follow.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past 4096 bytes returns an error instead of killing the
    // process. The 1 MiB text is sure to reach that limit.
    rlimit lim{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    std::string big(1 << 20, 'n');
    auto r = write_file_atomic(file, big, FileMode::private_);
    ::_exit(r ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 3 means that the write reported its failure; 0 would mean that it claimed success.
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(slurp(file), "old contents");
  EXPECT_FALSE(fs::exists(tmp / "owner.json.tmp"));
}

// A writer killed at any moment leaves either the old file or a complete new one.
TEST(AtomicWrite, KilledWriterNeverLeavesAPartialFile) {
  TempDir tmp;
  const fs::path file = tmp / "revocations.json";
  // At 4 MiB a write takes long enough for a kill to have a fair chance of landing inside it.
  constexpr std::size_t kSize = 4 << 20;
  ASSERT_TRUE(write_file_atomic(file, std::string(kSize, 'a')));
  for (int round = 0; round < 8; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Writes versions without end until it is killed. The letters run from b to z and start
      // again at b, so a file of a's is the one from before the first round.
      for (char c = 'b';; c = c == 'z' ? 'b' : static_cast<char>(c + 1))
        (void)write_file_atomic(file, std::string(kSize, c));
    }
    // The delay grows from 3 to 31 milliseconds over the eight rounds, to hit different moments of
    // a write.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 4));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = slurp(file);
    ASSERT_EQ(now.size(), kSize) << "round " << round;
    // A file of the right size could still mix two versions; a single letter throughout rules that
    // out.
    EXPECT_EQ(now.find_first_not_of(now[0]), std::string::npos) << "round " << round;
  }
}

// Writers of one path in parallel take turns: the file is always one of the versions.
TEST(AtomicWrite, ConcurrentWritersTakeTurns) {
  TempDir tmp;
  const fs::path file = tmp / "shared.json";
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (char c : {'p', 'q', 'r', 's'}) {
    // The letter is captured by value because the loop variable changes, while file and failures
    // outlive the threads, which are joined below.
    writers.emplace_back([&, c] {
      for (int i = 0; i < 50; ++i)
        if (!write_file_atomic(file, std::string(64 << 10, c))) ++failures;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string now = slurp(file);
  ASSERT_EQ(now.size(), 64u << 10);
  EXPECT_EQ(now.find_first_not_of(now[0]), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp / "shared.json.tmp"));
}

TEST(ReadFile, MissingFileIsNotFound) {
  TempDir tmp;
  auto r = read_file(tmp / "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::not_found);
}

TEST(PrivateParent, CreatesAndNarrowsButSparesSharedDirectories) {
  TempDir tmp;
  ASSERT_TRUE(ensure_private_parent(tmp / "x/y/key.json"));
  EXPECT_EQ(mode_of(tmp / "x/y"), 0700u);

  fs::create_directories(tmp / "shared");
  ::chmod((tmp / "shared").c_str(), 01777);
  // The directory exists and is open to others with the sticky bit set, like /tmp, so its mode
  // must stay as it is.
  ASSERT_TRUE(ensure_private_parent(tmp / "shared/key.json"));
  EXPECT_EQ(mode_of(tmp / "shared"), 01777u);

  EXPECT_TRUE(ensure_private_parent("key.json"));  // no parent: nothing to do

  std::ofstream(tmp / "file") << "x";
  auto r = ensure_private_parent(tmp / "file/key.json");
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix; the system's reason after the colon is left open.
  EXPECT_EQ(r.error().message().rfind("mkdir " + (tmp / "file").string() + ": ", 0), 0u)
      << r.error().message();
}

}  // namespace
}  // namespace zelk
