/*
 * Checks how the words of a `delegate` command line turn into the fields of a Delegate, and which
 * words are refused. Accepted lines go through command_of and are compared field by field; refused
 * ones go through refusal, whose optional result holds the error kind. No test here contacts a
 * daemon.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::delegate_args_test {

using namespace args_test;

using cli::parser::ErrorKind;
using Words = std::vector<std::string>;

constexpr const char* kLoopback = "http://127.0.0.1:7878";

TEST(DelegateArgs, RoleAloneFillsTheDefaults) {
  auto d = command_of<Delegate>({"delegate", "--role", "writer"});
  EXPECT_EQ(d.role, "writer");
  EXPECT_EQ(d.input, "{}");
  EXPECT_EQ(d.k, 8u);
  EXPECT_FALSE(d.json);
  EXPECT_EQ(d.api, kLoopback);
  EXPECT_TRUE(d.different_from.empty());
  EXPECT_EQ(d.session, std::nullopt);
  EXPECT_EQ(d.parent_task_id, std::nullopt);
  EXPECT_EQ(d.min_similarity, std::nullopt);
  EXPECT_EQ(refusal({"delegate"}), ErrorKind::missing_required);
  // A bare word is not taken as the role, so the role has to come through its flag.
  EXPECT_EQ(refusal({"delegate", "writer"}), ErrorKind::unknown_argument);
}

TEST(DelegateArgs, ValuesAndRepeats) {
  // "+3" shows that a leading plus is accepted for k, and 1.5 that parsing does not cap the
  // similarity at 1.
  auto d =
      command_of<Delegate>({"delegate", "--role", "r", "--different-from", "a", "--different-from",
                            "b", "--k", "+3", "--min-similarity", "1.5", "--input", "plain words",
                            "--parent-task-id", "t0", "--session", "s1", "--json"});
  EXPECT_EQ(d.different_from, (Words{"a", "b"}));
  EXPECT_EQ(d.k, 3u);
  EXPECT_EQ(d.min_similarity, 1.5f);
  EXPECT_EQ(d.input, "plain words");
  EXPECT_EQ(d.parent_task_id, "t0");
  EXPECT_EQ(d.session, "s1");
  EXPECT_TRUE(d.json);
}

TEST(DelegateArgs, RefusedValues) {
  struct Case {
    Words words;
    ErrorKind kind;
  };
  // The "=" form ties -1 to --k, so it is judged as a value.
  for (const Case& c : std::vector<Case>{
           {{"delegate", "--role", "r", "--k=-1"}, ErrorKind::invalid_value},
           {{"delegate", "--role", "r", "--k", "2.5"}, ErrorKind::invalid_value},
           {{"delegate", "--role", "r", "--min-similarity", "high"}, ErrorKind::invalid_value},
           {{"delegate", "--role", "r", "--role", "s"}, ErrorKind::repeated_argument},
           {{"delegate", "--role", "r", "-k", "3"}, ErrorKind::unknown_argument},
       })
    EXPECT_EQ(refusal(c.words), c.kind) << testing::PrintToString(c.words);
  // As a separate word, -1 could also be read as a flag, so only the refusal is checked, not its
  // kind.
  EXPECT_TRUE(refusal({"delegate", "--role", "r", "--k", "-1"}).has_value());
}

}  // namespace zelk::cmds::delegate_args_test
