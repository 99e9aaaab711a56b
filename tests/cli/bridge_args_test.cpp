/*
 * Checks the two separate parses behind the bridge command. The main parser keeps the words after
 * bridge in rest without judging them, and PermHookArgs::from_arg_matches then parses the words of
 * perm-hook on its own. The helper perm_hook returns either the arguments or the parser's failure,
 * and perm_hook_args unwraps the good case for tests that expect no refusal.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "args_support.h"
#include "cli/args.h"
#include "support/scoped_env.h"

namespace zelk::cmds::bridge_args_test {

using namespace args_test;

using cli::parser::ErrorKind;
using Words = std::vector<std::string>;

constexpr const char* kLoopback = "http://127.0.0.1:7878";

// Parses the words after `bridge perm-hook` as the bridge command does.
std::variant<PermHookArgs, cli::parser::Failure> perm_hook(Words rest) {
  // The parser takes the first word as the program name, so one has to be put in front or the
  // first option would be lost. The name also appears in usage and help texts.
  rest.insert(rest.begin(), "zelk bridge perm-hook");
  return PermHookArgs::from_arg_matches(rest);
}

// A refusal is recorded as a test failure and empty arguments are returned, so the calling test
// goes on and its later comparisons may fail as well.
PermHookArgs perm_hook_args(const Words& rest) {
  auto parsed = perm_hook(rest);
  if (auto* f = std::get_if<cli::parser::Failure>(&parsed)) {
    ADD_FAILURE() << "refused: " << f->output;
    return {};
  }
  return std::get<PermHookArgs>(std::move(parsed));
}

TEST(BridgeArgs, EveryWordAfterBridgeIsKeptVerbatim) {
  struct Case {
    Words words;
    Words rest;
  };
  // Help and version flags are plain words here, not requests. In the last case the first -- is
  // used up as a separator and the second is kept, so "-- a -- -V" leaves "a -- -V".
  for (const Case& c : std::vector<Case>{
           {{"bridge"}, {}},
           {{"bridge", "codex", "--help"}, {"codex", "--help"}},
           {{"bridge", "--help"}, {"--help"}},
           {{"bridge", "-h"}, {"-h"}},
           {{"bridge", "-x", "y"}, {"-x", "y"}},
           {{"bridge", "perm-hook", "--flag"}, {"perm-hook", "--flag"}},
           {{"bridge", "--", "a", "--", "-V"}, {"a", "--", "-V"}},
       })
    EXPECT_EQ(command_of<Bridge>(c.words).rest, c.rest) << testing::PrintToString(c.words);
}

TEST(BridgeArgs, PermHookOptionsAreAllOptionalAndTakenUnchanged) {
  auto none = perm_hook_args({});
  EXPECT_EQ(none.cap_id, std::nullopt);
  EXPECT_EQ(none.daemon, std::nullopt);
  EXPECT_EQ(none.token, std::nullopt);
  // Values are neither checked nor trimmed: "not a url" is accepted for --daemon, and the spaces
  // around c remain.
  auto all = perm_hook_args({"--token", "t0k", "--daemon", "not a url", "--cap-id", " c "});
  EXPECT_EQ(all.cap_id, " c ");
  EXPECT_EQ(all.daemon, "not a url");
  EXPECT_EQ(all.token, "t0k");
  EXPECT_EQ(perm_hook_args({"--cap-id=writer"}).cap_id, "writer");
}

TEST(BridgeArgs, PermHookParseIgnoresTheEnvironment) {
  test::ScopedEnv cap("ZELK_CAP_ID", "from-env");
  test::ScopedEnv daemon("ZELK_DAEMON_URL", "http://env:1");
  test::ScopedEnv token("ZELK_ADMIN_TOKEN", "secret");
  auto none = perm_hook_args({});
  EXPECT_EQ(none.cap_id, std::nullopt);
  EXPECT_EQ(none.daemon, std::nullopt);
  EXPECT_EQ(none.token, std::nullopt);
}

TEST(BridgeArgs, PermHookRefusalsAndHelpComeBackAsTheParsersFailure) {
  struct Case {
    Words rest;
    ErrorKind kind;
  };
  // The byte 0xff cannot occur in valid UTF-8, so it tests the encoding check. This parse knows -h
  // but has no version flag, so -V is an unknown argument.
  for (const Case& c : std::vector<Case>{
           {{"--cap_id", "x"}, ErrorKind::unknown_argument},
           {{"word"}, ErrorKind::unknown_argument},
           {{"--cap-id"}, ErrorKind::missing_value},
           {{"--daemon", "a", "--daemon", "b"}, ErrorKind::repeated_argument},
           {{"--token", "\xff"}, ErrorKind::invalid_utf8},
           {{"-V"}, ErrorKind::unknown_argument},
           {{"-h"}, ErrorKind::display_help},
           {{"--help"}, ErrorKind::display_help},
       }) {
    auto parsed = perm_hook(c.rest);
    auto* f = std::get_if<cli::parser::Failure>(&parsed);
    ASSERT_NE(f, nullptr) << testing::PrintToString(c.rest);
    EXPECT_EQ(f->kind, c.kind) << testing::PrintToString(c.rest);
    // Usage lines and help name the second parse's own program.
    EXPECT_NE(f->output.find("zelk bridge perm-hook"), std::string::npos) << f->output;
  }
}

TEST(BridgeArgs, PermHookHelpShowsNoEnvironmentValue) {
  // The value is a marker that no help text would contain, so finding it could only mean that the
  // help was filled from the environment.
  test::ScopedEnv token("ZELK_ADMIN_TOKEN", "s3cr3t-value");
  auto parsed = perm_hook({"--help"});
  auto* f = std::get_if<cli::parser::Failure>(&parsed);
  ASSERT_NE(f, nullptr);
  EXPECT_NE(f->output.find("--cap-id <CAP_ID>"), std::string::npos) << f->output;
  EXPECT_EQ(f->output.find("s3cr3t-value"), std::string::npos) << f->output;
}

}  // namespace zelk::cmds::bridge_args_test
