/*
 * Checks how command-line words become typed values for the trust, enroll and identity commands,
 * and which error kind comes back when the words are refused. Each test passes a word list to a
 * shared helper: parsed returns the filled struct, refusal the error kind, and help_of the help
 * text. The chosen subcommand is an alternative of the struct's command variant, so reading it
 * with std::get or testing it with holds_alternative also checks the choice. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::trust_args_test {

using namespace args_test;

using cli::parser::ErrorKind;

}  // namespace zelk::cmds::trust_args_test

namespace ta = zelk::cmds::trust_args_test;
using zelk::cli::parser::ErrorKind;

// The parser takes the target as free text, so "X" is as good as "zelk1abc"; telling owners from
// peers by their form is left to add_entry. The label is optional and stays empty when not given.
TEST(TrustArgs, TrustSubcommandsFillTheirFields) {
  auto add =
      std::get<zelk::cmds::TrustAdd>(ta::parsed<zelk::cmds::Trust>({"trust", "add", "X"}).command);
  EXPECT_EQ(add.target, "X");
  EXPECT_FALSE(add.label);
  add = std::get<zelk::cmds::TrustAdd>(
      ta::parsed<zelk::cmds::Trust>({"trust", "add", "zelk1abc", "--label", "home"}).command);
  EXPECT_EQ(add.target, "zelk1abc");
  EXPECT_EQ(add.label, "home");
  EXPECT_EQ(std::get<zelk::cmds::TrustRemove>(
                ta::parsed<zelk::cmds::Trust>({"trust", "remove", "Y"}).command)
                .target,
            "Y");
  EXPECT_TRUE(std::holds_alternative<zelk::cmds::TrustList>(
      ta::parsed<zelk::cmds::Trust>({"trust", "list"}).command));
}

TEST(TrustArgs, EnrollSignTakesFiveRequiredOptionsAndTheFullU64Range) {
  // The list ends with an option that still lacks its value, so it is complete only after with()
  // has added one.
  std::vector<std::string> base = {"enroll",        "sign", "--challenge-id", "c1",
                                   "--nonce",       "n1",   "--platform",     "telegram",
                                   "--external-id", "u42",  "--expires-at-ms"};
  // Works on a copy, so one base serves every expiry value tried below.
  auto with = [&](std::string expiry) {
    auto w = base;
    w.push_back(std::move(expiry));
    return w;
  };
  auto sign = std::get<zelk::cmds::EnrollSign>(ta::parsed<zelk::cmds::Enroll>(with("0")).command);
  EXPECT_EQ(sign.challenge_id, "c1");
  EXPECT_EQ(sign.nonce, "n1");
  EXPECT_EQ(sign.expires_at_ms, 0u);
  EXPECT_EQ(sign.platform, "telegram");
  EXPECT_EQ(sign.external_id, "u42");
  EXPECT_FALSE(sign.json);
  sign = std::get<zelk::cmds::EnrollSign>(
      ta::parsed<zelk::cmds::Enroll>(with("18446744073709551615")).command);
  // This is 2^64 - 1, the largest value the field can hold. A signed type could not hold it and a
  // double would round it, so the exact match shows that the text is read straight into 64
  // unsigned bits.
  EXPECT_EQ(sign.expires_at_ms, 18446744073709551615ull);

  // One more than the maximum is refused, not wrapped to 0, and a fraction is refused, not cut to
  // 1.
  EXPECT_EQ(ta::refusal(with("18446744073709551616")), ErrorKind::invalid_value);
  EXPECT_EQ(ta::refusal(with("1.5")), ErrorKind::invalid_value);
  // Only the refusal is checked, not its kind, because a word with a leading dash can also be read
  // as an option.
  EXPECT_TRUE(ta::refusal(with("-1")));
  EXPECT_TRUE(ta::refusal({"enroll", "sign", "--challenge-id", "c", "--expires-at-ms", "1",
                           "--platform", "p", "--external-id", "x"}));  // no --nonce
}

TEST(TrustArgs, EnrollBindingsOperations) {
  auto revoke = std::get<zelk::cmds::EnrollRevoke>(
      ta::parsed<zelk::cmds::Enroll>({"enroll", "revoke", "--platform", "P", "--external-id", "X"})
          .command);
  EXPECT_EQ(revoke.platform, "P");
  EXPECT_EQ(revoke.external_id, "X");
  EXPECT_FALSE(revoke.reason);
  // The tier is free text: not compared with the names in the about text.
  auto tier = std::get<zelk::cmds::EnrollSetTier>(
      ta::parsed<zelk::cmds::Enroll>(
          {"enroll", "set-tier", "--platform", "P", "--external-id", "X", "--tier", "anything"})
          .command);
  EXPECT_EQ(tier.tier, "anything");
  // The two options come in the opposite order here, since named options do not depend on their
  // position.
  auto show = std::get<zelk::cmds::EnrollShow>(
      ta::parsed<zelk::cmds::Enroll>({"enroll", "show", "--external-id", "X", "--platform", "P"})
          .command);
  EXPECT_EQ(show.platform, "P");
  EXPECT_TRUE(std::holds_alternative<zelk::cmds::EnrollList>(
      ta::parsed<zelk::cmds::Enroll>({"enroll", "list"}).command));
  // Platform and external id identify a binding together, so one without the other is refused.
  EXPECT_EQ(ta::refusal({"enroll", "show", "--platform", "P"}), ErrorKind::missing_required);
  EXPECT_EQ(ta::refusal({"enroll", "set-tier", "--platform", "P", "--external-id", "X"}),
            ErrorKind::missing_required);
}

TEST(TrustArgs, HiddenIdentityRunsTheOwnerKeyOperations) {
  auto rotate = std::get<zelk::cmds::IdentityRotate>(
      ta::parsed<zelk::cmds::Identity>({"identity", "rotate"}).command);
  EXPECT_FALSE(rotate.label);
  EXPECT_FALSE(rotate.broadcast);
  // The broadcast option is a bare switch: it stands last here with no value after it.
  rotate = std::get<zelk::cmds::IdentityRotate>(
      ta::parsed<zelk::cmds::Identity>({"identity", "rotate", "--label", "laptop", "--broadcast"})
          .command);
  EXPECT_EQ(rotate.label, "laptop");
  EXPECT_TRUE(rotate.broadcast);
  EXPECT_TRUE(std::holds_alternative<zelk::cmds::IdentityList>(
      ta::parsed<zelk::cmds::Identity>({"identity", "list"}).command));
  EXPECT_EQ(std::get<zelk::cmds::IdentityRevoke>(
                ta::parsed<zelk::cmds::Identity>({"identity", "revoke", "zelk1f"}).command)
                .fingerprint,
            "zelk1f");

  // The pattern has a line break and two spaces before the name, so it finds an entry in the
  // command list, not a mention in running text. The command is missing from that list but still
  // works when typed.
  std::string top = ta::help_of({"--help"});
  EXPECT_EQ(top.find("\n  identity "), std::string::npos);
  std::string help = ta::help_of({"identity", "--help"});
  for (const char* sub : {"rotate", "list", "revoke"})
    EXPECT_NE(help.find(std::string("\n  ") + sub + " "), std::string::npos) << sub;
  // The operations keep their own texts under `identity`.
  EXPECT_NE(ta::help_of({"identity", "rotate", "--help"}).find("Trigger daemon gossip"),
            std::string::npos);
}

TEST(TrustArgs, Refusals) {
  struct Case {
    std::vector<std::string> words;
    ErrorKind kind;
  };
  // The rows keep close cases apart. A bare group word has its own kind, different from a missing
  // target. An unknown word in the subcommand's place is an invalid subcommand, while a spare word
  // after a complete command is an unknown argument. A repeated switch is refused although the
  // second one would change nothing.
  const Case cases[] = {
      {{"trust"}, ErrorKind::missing_subcommand_help},
      {{"enroll"}, ErrorKind::missing_subcommand_help},
      {{"identity"}, ErrorKind::missing_subcommand_help},
      {{"trust", "add"}, ErrorKind::missing_required},
      {{"trust", "remove"}, ErrorKind::missing_required},
      {{"identity", "revoke"}, ErrorKind::missing_required},
      {{"trust", "add", "X", "--label", "a", "--label", "b"}, ErrorKind::repeated_argument},
      {{"identity", "rotate", "--broadcast", "--broadcast"}, ErrorKind::repeated_argument},
      {{"trust", "list", "extra"}, ErrorKind::unknown_argument},
      {{"trust", "show"}, ErrorKind::invalid_subcommand},
  };
  for (const Case& c : cases) {
    // The words are joined only to name the failing row in the test output.
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    EXPECT_EQ(ta::refusal(c.words), c.kind) << line;
  }
}
