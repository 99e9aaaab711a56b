/*
 * Parses `ls` command lines in memory and checks the typed options or, for refused lines, the kind
 * of parse error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::ls_args_test {

using namespace args_test;

using cli::parser::ErrorKind;
using Words = std::vector<std::string>;

constexpr const char* kLoopback = "http://127.0.0.1:7878";

TEST(LsArgs, PortRangeDefaultsAndBounds) {
  auto plain = command_of<Ls>({"ls"});
  EXPECT_EQ(plain.port_start, 7878);
  EXPECT_EQ(plain.port_end, 7888);
  EXPECT_FALSE(plain.peers);
  EXPECT_FALSE(plain.json);
  // The ends are not compared with each other.
  auto reversed =
      command_of<Ls>({"ls", "--port-start", "9000", "--port-end", "8000", "--peers", "--json"});
  EXPECT_EQ(reversed.port_start, 9000);
  EXPECT_EQ(reversed.port_end, 8000);
  EXPECT_TRUE(reversed.peers);
  EXPECT_TRUE(reversed.json);
  // 65535 is the highest port a 16-bit number can hold, and 65536 is the first value refused.
  EXPECT_EQ(command_of<Ls>({"ls", "--port-start", "65535"}).port_start, 65535);
  for (const char* bad : {"65536", "70000", "1.5", "x"})
    EXPECT_EQ(refusal({"ls", "--port-start", bad}), ErrorKind::invalid_value) << bad;
  // The equals sign ties `-1` to the option, so it is refused as a bad value and not as an unknown
  // option.
  EXPECT_EQ(refusal({"ls", "--port-end=-1"}), ErrorKind::invalid_value);
  EXPECT_EQ(refusal({"ls", "extra"}), ErrorKind::unknown_argument);
}

}  // namespace zelk::cmds::ls_args_test
