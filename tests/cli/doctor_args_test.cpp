#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::doctor_args_test {

using namespace args_test;

using cli::parser::ErrorKind;
using Words = std::vector<std::string>;

constexpr const char* kLoopback = "http://127.0.0.1:7878";

TEST(DoctorArgs, ApiPortIsAPortDefaulting7878) {
  EXPECT_EQ(command_of<Doctor>({"doctor"}).api_port, 7878);
  EXPECT_EQ(command_of<Doctor>({"doctor", "--api-port", "0"}).api_port, 0);
  EXPECT_EQ(command_of<Doctor>({"doctor", "--api-port", "65535"}).api_port, 65535);
  EXPECT_EQ(command_of<Doctor>({"doctor", "--api-port=+8080"}).api_port, 8080);
  for (const char* bad : {"65536", "--api-port=-1", "x", "80.5"}) {
    Words words = std::string(bad).starts_with("--") ? Words{"doctor", bad}
                                                     : Words{"doctor", "--api-port", bad};
    EXPECT_EQ(refusal(words), ErrorKind::invalid_value) << bad;
  }
  EXPECT_TRUE(refusal({"doctor", "--api-port", "-1"}).has_value());
  EXPECT_EQ(refusal({"doctor", "--api", "u"}), ErrorKind::unknown_argument);
}

TEST(DoctorArgs, ShareTakesOnlyTheDaemonUrl) {
  EXPECT_EQ(command_of<Share>({"share"}).api, kLoopback);
  EXPECT_EQ(command_of<Share>({"share", "--api", "http://h:1"}).api, "http://h:1");
  EXPECT_EQ(refusal({"share", "extra"}), ErrorKind::unknown_argument);
}

}  // namespace zelk::cmds::doctor_args_test
