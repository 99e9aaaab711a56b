/*
 * Checks how `gateway` command lines parse, without running the commands. Accepted lines are
 * compared field by field through the typed subcommand struct; refused ones are compared by
 * ErrorKind alone, so the wording of a message can change without breaking a test here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::gateway_args_test {

using namespace args_test;

using cli::parser::ErrorKind;
using Words = std::vector<std::string>;

constexpr const char* kLoopback = "http://127.0.0.1:7878";

TEST(GatewayArgs, AddKeepsEachEnvPairAsTypedInOrder) {
  auto add = sub_of<Gateway, GatewayAdd>(
      {"gateway", "add", "telegram", "--env", "A=1", "--env", "B=2,3", "--force"});
  EXPECT_EQ(add.platform, "telegram");
  EXPECT_EQ(add.name, std::nullopt);
  // A comma does not split a value: `2,3` stays inside one element, and each --env adds one
  // element in typed order.
  EXPECT_EQ(add.env_pairs, (Words{"A=1", "B=2,3"}));
  EXPECT_TRUE(add.force);
  auto plain = sub_of<Gateway, GatewayAdd>({"gateway", "add", "slack", "--name", "work"});
  EXPECT_EQ(plain.name, "work");
  EXPECT_TRUE(plain.env_pairs.empty());
  EXPECT_FALSE(plain.force);
  // The form is not checked at parse time.
  EXPECT_EQ((sub_of<Gateway, GatewayAdd>({"gateway", "add", "x", "--env", "novalue"}).env_pairs),
            Words{"novalue"});
}

TEST(GatewayArgs, ListAndRemove) {
  // `list` is checked only by which alternative of the variant it selects.
  EXPECT_TRUE(
      std::holds_alternative<GatewayList>(command_of<Gateway>({"gateway", "list"}).command));
  EXPECT_EQ((sub_of<Gateway, GatewayRemove>({"gateway", "remove", "work"}).name), "work");
}

TEST(GatewayArgs, RefusedCommandLines) {
  struct Case {
    Words words;
    ErrorKind kind;
  };
  // Each row breaks one rule. A second --name is refused although --env may repeat, and
  // `--env-pairs` is unknown because the field's name is not the option's name.
  for (const Case& c : std::vector<Case>{
           {{"gateway"}, ErrorKind::missing_subcommand_help},
           {{"gateway", "add", "--env", "A=1"}, ErrorKind::missing_required},
           {{"gateway", "remove"}, ErrorKind::missing_required},
           {{"gateway", "list", "extra"}, ErrorKind::unknown_argument},
           {{"gateway", "add", "t", "--env-pairs", "A=1"}, ErrorKind::unknown_argument},
           {{"gateway", "add", "t", "--name", "a", "--name", "b"}, ErrorKind::repeated_argument},
           {{"gateway", "rm", "x"}, ErrorKind::invalid_subcommand},
       })
    EXPECT_EQ(refusal(c.words), c.kind) << testing::PrintToString(c.words);
}

}  // namespace zelk::cmds::gateway_args_test
