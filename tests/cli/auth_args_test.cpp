#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "args_support.h"
#include "cli/args.h"
#include "support/scoped_env.h"

namespace zelk::cmds::auth_args_test {

using namespace args_test;

using cli::parser::ErrorKind;

}  // namespace zelk::cmds::auth_args_test

namespace au = zelk::cmds::auth_args_test;
using zelk::cli::parser::ErrorKind;
using zelk::cmds::ApprovalDecision;
using zelk::cmds::Auth;

TEST(AuthArgs, KeySubcommands) {
  auto set = std::get<zelk::cmds::AuthSet>(au::parsed<Auth>({"auth", "set"}).command);
  EXPECT_FALSE(set.key || set.provider || set.upstream || set.format);
  set = std::get<zelk::cmds::AuthSet>(
      au::parsed<Auth>({"auth", "set", "sk-abc", "--provider", "deepseek"}).command);
  EXPECT_EQ(set.key, "sk-abc");
  EXPECT_EQ(set.provider, "deepseek");
  EXPECT_FALSE(set.upstream || set.format);
  set = std::get<zelk::cmds::AuthSet>(
      au::parsed<Auth>({"auth", "set", "--format", "xml", "--upstream", "not a url"}).command);
  EXPECT_EQ(set.format, "xml");
  EXPECT_EQ(set.upstream, "not a url");
  EXPECT_TRUE(
      std::holds_alternative<zelk::cmds::AuthStatus>(au::parsed<Auth>({"auth", "status"}).command));
  EXPECT_TRUE(std::holds_alternative<zelk::cmds::AuthProviders>(
      au::parsed<Auth>({"auth", "providers"}).command));
  EXPECT_EQ(std::get<zelk::cmds::AuthUnset>(au::parsed<Auth>({"auth", "unset", "openai"}).command)
                .provider,
            "openai");
  EXPECT_EQ(std::get<zelk::cmds::AuthLogin>(au::parsed<Auth>({"auth", "login", "gemini"}).command)
                .provider,
            "gemini");
}

TEST(AuthArgs, ConsentSubcommands) {
  auto list = std::get<zelk::cmds::AuthList>(au::parsed<Auth>({"auth", "list"}).command);
  EXPECT_FALSE(list.json || list.mock);
  EXPECT_EQ(list.sort, zelk::cmds::GrantSort::granted_at);
  list = std::get<zelk::cmds::AuthList>(
      au::parsed<Auth>({"auth", "list", "--sort", "until", "--json", "--mock"}).command);
  EXPECT_EQ(list.sort, zelk::cmds::GrantSort::until);
  EXPECT_TRUE(list.json && list.mock);

  auto approve = std::get<zelk::cmds::AuthApprove>(au::parsed<Auth>({"auth", "approve"}).command);
  EXPECT_FALSE(approve.id);
  EXPECT_FALSE(approve.decision);

  {
    zelk::test::ScopedEnv env("ZELK_AUTH_TOKEN", "from-env");
    auto deny = std::get<zelk::cmds::AuthDeny>(au::parsed<Auth>({"auth", "deny", "a1"}).command);
    EXPECT_EQ(deny.actor, "a1");
    EXPECT_FALSE(deny.token);  // the handler reads the variable, not the parser
  }
  auto deny = std::get<zelk::cmds::AuthDeny>(
      au::parsed<Auth>({"auth", "deny", "a1", "--token", " t "}).command);
  EXPECT_EQ(deny.token, " t ");
  auto revoke =
      std::get<zelk::cmds::AuthRevoke>(au::parsed<Auth>({"auth", "revoke", "g1"}).command);
  EXPECT_EQ(revoke.grant_id, "g1");
  EXPECT_FALSE(revoke.token);
}

TEST(AuthArgs, DecisionParser) {
  struct Case {
    const char* text;
    std::optional<ApprovalDecision> want;
  };
  const Case cases[] = {
      {"allow", ApprovalDecision::allow},
      {"ALLOW", ApprovalDecision::allow},
      {"a", ApprovalDecision::allow},
      {"A", ApprovalDecision::allow},
      {"deny", ApprovalDecision::deny},
      {"Deny", ApprovalDecision::deny},
      {"DENY", ApprovalDecision::deny},
      {"d", ApprovalDecision::deny},
      {"yes", std::nullopt},
      {" allow", std::nullopt},
      {"allowed", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = zelk::cmds::parse_approval_decision(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
  EXPECT_EQ(zelk::cmds::parse_approval_decision("No").error().message(),
            "invalid --decision no (expected: allow | deny)");
}

TEST(AuthArgs, DecisionOnTheCommandLine) {
  auto approve = std::get<zelk::cmds::AuthApprove>(
      au::parsed<Auth>({"auth", "approve", "--decision", "Deny", "--id", "r1"}).command);
  EXPECT_EQ(approve.decision, ApprovalDecision::deny);
  EXPECT_EQ(approve.id, "r1");
  // Without --id it parses too: refusing that is the handler's.
  approve = std::get<zelk::cmds::AuthApprove>(
      au::parsed<Auth>({"auth", "approve", "--decision", "a"}).command);
  EXPECT_EQ(approve.decision, ApprovalDecision::allow);
  EXPECT_FALSE(approve.id);

  auto r = zelk::Args::parse(std::vector<std::string>{"auth", "approve", "--decision", "yes"});
  auto* f = std::get_if<zelk::cli::parser::Failure>(&r);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->exit_code(), 2);
  EXPECT_NE(f->output.find("invalid --decision yes (expected: allow | deny)"), std::string::npos)
      << f->output;
  // Help lists no possible values for it.
  std::string help = au::help_of({"auth", "approve", "--help"});
  EXPECT_EQ(help.find("possible values"), std::string::npos) << help;
}

TEST(AuthArgs, Refusals) {
  struct Case {
    std::vector<std::string> words;
    ErrorKind kind;
  };
  const Case cases[] = {
      {{"auth"}, ErrorKind::missing_subcommand_help},
      {{"auth", "unset"}, ErrorKind::missing_required},
      {{"auth", "login"}, ErrorKind::missing_required},
      {{"auth", "deny"}, ErrorKind::missing_required},
      {{"auth", "revoke"}, ErrorKind::missing_required},
      {{"auth", "revoke", "g1", "g2"}, ErrorKind::unknown_argument},
      {{"auth", "status", "--json"}, ErrorKind::unknown_argument},
      {{"auth", "providers", "x"}, ErrorKind::unknown_argument},
      {{"auth", "approve", "--token", "t"}, ErrorKind::unknown_argument},
      {{"auth", "list", "--sort", "Until"}, ErrorKind::invalid_value},
      {{"auth", "list", "--sort", "granted_at"}, ErrorKind::invalid_value},
      {{"auth", "list", "--json", "--json"}, ErrorKind::repeated_argument},
      {{"auth", "set", "\xc3"}, ErrorKind::invalid_utf8},
      {{"auth", "get"}, ErrorKind::invalid_subcommand},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    EXPECT_EQ(au::refusal(c.words), c.kind) << line;
  }
  std::string help = au::help_of({"auth", "list", "--help"});
  EXPECT_NE(help.find("[default: granted-at]"), std::string::npos) << help;
  EXPECT_NE(help.find("[possible values: until, granted-at]"), std::string::npos) << help;
}
