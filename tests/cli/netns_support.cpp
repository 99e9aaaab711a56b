/*
 * Reruns the current gtest test in a child process inside fresh user and network namespaces, and
 * turns the child's exit code and output into this test's result. An environment variable marks
 * the child, so the same function answers false there and the test body runs; in the parent each
 * path answers true, and the caller must return.
 */
#include "cli/netns_support.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"

namespace zelk::daemon_test {

namespace {
void skip_without_namespaces() {
  GTEST_SKIP() << "unshare -rn (user and network namespaces) or ip is not available";
}
}  // namespace

bool rerun_in_own_network(std::chrono::seconds limit) {
  constexpr const char* kInside = "ZELK_TEST_OWN_NETNS";
  if (std::getenv(kInside)) return false;  // loopback came up before the test started again
  if (test::run_process("/usr/bin/unshare", {"-rn", "/bin/sh", "-c", "ip link set lo up"})
          .exit_code != 0) {
    skip_without_namespaces();
    return true;
  }
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    ADD_FAILURE() << "readlink /proc/self/exe failed";
    return true;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  auto r = test::run_process("/usr/bin/timeout",
                             {"-k", "5", std::to_string(limit.count()), "/usr/bin/unshare", "-rn",
                              "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$1\"",
                              std::string(exe, static_cast<std::size_t>(n)), filter},
                             {std::string(kInside) + "=1"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // A run in which the test was skipped also exits with 0, so the summary must show one test that
  // really passed.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  return true;
}

}  // namespace zelk::daemon_test
