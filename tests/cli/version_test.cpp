/*
 * Runs the built program once with each flag and expects exit code 0 and the exact version line,
 * newline included.
 */
#include <gtest/gtest.h>

#include "support/process.h"

namespace zelk::test {
namespace {

TEST(Version, LongAndShortFlagPrintTheVersionText) {
  for (const char* flag : {"--version", "-V"}) {
    ProcessOutput p = run_process(zelk_binary(), {flag});
    EXPECT_EQ(p.exit_code, 0) << flag;
    EXPECT_EQ(p.out, "zelk 0.1.0-alpha.83\n") << flag;
  }
}

}  // namespace
}  // namespace zelk::test
