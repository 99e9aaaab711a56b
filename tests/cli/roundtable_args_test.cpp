/*
 * Parses `roundtable invoke` command lines and checks the resulting fields, the refusals and the
 * two help texts. Accepted lines are turned into a struct by `sub_of`, refused ones into an error
 * kind by `refusal`; the help test calls `Args::parse` itself because it needs the printed output.
 * The values are checked only as far as the parser goes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::roundtable_args_test {

using namespace args_test;

using cli::parser::ErrorKind;
using Words = std::vector<std::string>;

constexpr const char* kLoopback = "http://127.0.0.1:7878";

// Repeated invites keep their order even with other options between them. Both numbers accept 0.
TEST(RoundtableArgs, InvokeDefaultsAndRepeatedInvites) {
  auto one = sub_of<Roundtable, RoundtableInvoke>(
      {"roundtable", "invoke", "--invite", "self/codex", "--input", "hi"});
  EXPECT_EQ(one.invite, Words{"self/codex"});
  EXPECT_EQ(one.input, "hi");
  EXPECT_EQ(one.rounds, 1u);
  EXPECT_EQ(one.timeout_secs, 120u);
  EXPECT_EQ(one.session, std::nullopt);
  EXPECT_FALSE(one.json);
  EXPECT_EQ(one.api, kLoopback);
  auto three = sub_of<Roundtable, RoundtableInvoke>(
      {"roundtable", "invoke", "--invite", "a/x", "--input", "q", "--invite", "b/y", "--invite",
       "not-a-spec", "--session", "r-1", "--json", "--rounds", "0", "--timeout-secs", "0"});
  // "not-a-spec" lacks the slash of the other two and is still accepted: the parser does not check
  // an invite's form.
  EXPECT_EQ(three.invite, (Words{"a/x", "b/y", "not-a-spec"}));
  EXPECT_EQ(three.session, "r-1");
  EXPECT_TRUE(three.json);
  EXPECT_EQ(three.rounds, 0u);
  EXPECT_EQ(three.timeout_secs, 0u);
  // An empty `--input` counts as given, not as missing. The round count is at the u32 maximum.
  EXPECT_EQ((sub_of<Roundtable, RoundtableInvoke>({"roundtable", "invoke", "--invite", "a/b",
                                                   "--input", "", "--rounds", "4294967295"})
                 .rounds),
            4294967295u);
}

TEST(RoundtableArgs, RefusedCommandLines) {
  struct Case {
    Words words;
    ErrorKind kind;
  };
  const Words base{"roundtable", "invoke", "--invite", "a/b", "--input", "q"};
  // Adds words to a copy of the complete line, so each such case fails for the added words only.
  auto with = [&](std::initializer_list<std::string> more) {
    Words w = base;
    w.insert(w.end(), more);
    return w;
  };
  // 18446744073709551616 is 2^64, one more than 64 bits can hold. `base` already has an `--input`,
  // so a second one is a repeat, whereas `--invite` may recur. `--api` belongs to `invoke` and is
  // unknown before it.
  for (const Case& c : std::vector<Case>{
           {{"roundtable"}, ErrorKind::missing_subcommand_help},
           {{"roundtable", "invoke", "--input", "q", "--rounds", "2", "--session", "s", "--json"},
            ErrorKind::missing_required},
           {{"roundtable", "invoke", "--invite", "a/b"}, ErrorKind::missing_required},
           {with({"--rounds", "4294967296"}), ErrorKind::invalid_value},
           {with({"--rounds=-1"}), ErrorKind::invalid_value},
           {with({"--timeout-secs", "18446744073709551616"}), ErrorKind::invalid_value},
           {with({"--timeout-secs", "1.5"}), ErrorKind::invalid_value},
           {with({"--input", "again"}), ErrorKind::repeated_argument},
           {{"roundtable", "--api", "u", "invoke"}, ErrorKind::unknown_argument},
       })
    EXPECT_EQ(refusal(c.words), c.kind) << testing::PrintToString(c.words);
  // As a separate word, -1 may be taken for an option, so the error kind is left open.
  EXPECT_TRUE(refusal(with({"--rounds", "-1"})).has_value());
}

TEST(RoundtableArgs, LongHelpCarriesTheExampleShortHelpDoesNot) {
  // Gives the help output, or an empty string if the parse ended in anything else.
  auto text = [](const char* flag) {
    auto parsed = Args::parse(Words{"roundtable", flag});
    auto* f = std::get_if<cli::parser::Failure>(&parsed);
    return f && f->kind == ErrorKind::display_help ? f->output : std::string();
  };
  const std::string example =
      "\n\nExample: zelk roundtable invoke \\ --invite 12D3KooW.../claude --invite self/codex \\ "
      "--rounds 2";
  EXPECT_NE(text("--help").find(example), std::string::npos) << text("--help");
  EXPECT_EQ(text("-h").find("Example:"), std::string::npos);
  // An empty string would also satisfy the check above; this one proves that `-h` did print its
  // help.
  EXPECT_NE(text("-h").find("optionally for multiple rounds"), std::string::npos);
}

}  // namespace zelk::cmds::roundtable_args_test
