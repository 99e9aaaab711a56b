/*
 * Parses `zelk approvals` command lines and checks the fields that each accepted line fills, or
 * the kind of error for a refused one. Accepted lines go through sub_of, which parses the words
 * and takes the nested subcommand out of the result. If the line is refused or fills another type,
 * it records a failure and returns a default-made struct, so the test carries on. Refused lines go
 * through refusal, which gives only the error kind. The words start after the program's name, and
 * the tests share no state.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::approvals_args_test {

using namespace args_test;

using cli::parser::ErrorKind;
using Words = std::vector<std::string>;

// The value expected in api when a line has no --api option.
constexpr const char* kLoopback = "http://127.0.0.1:7878";

TEST(ApprovalsArgs, ListAndItsHiddenAliasFillTheSameCommand) {
  for (const char* word : {"list", "ls"}) {
    // The extra parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the comma in the template list.
    EXPECT_EQ((sub_of<Approvals, ApprovalsList>({"approvals", word}).api), kLoopback) << word;
    EXPECT_EQ((sub_of<Approvals, ApprovalsList>({"approvals", word, "--api", "http://h:1"}).api),
              "http://h:1")
        << word;
  }
}

TEST(ApprovalsArgs, IdTakingSubcommandsKeepTheIdAsText) {
  auto approve = sub_of<Approvals, ApprovalsApprove>({"approvals", "approve", "42"});
  EXPECT_EQ(approve.id, "42");
  EXPECT_EQ(approve.api, kLoopback);
  EXPECT_EQ((sub_of<Approvals, ApprovalsDeny>({"approvals", "deny", "7"}).id), "7");
  EXPECT_EQ((sub_of<Approvals, ApprovalsAccept>({"approvals", "accept", "a1"}).id), "a1");
  EXPECT_EQ((sub_of<Approvals, ApprovalsReject>({"approvals", "reject", "r1"}).id), "r1");
  // A required argument has to be present but may be empty; the parser does not judge the id.
  EXPECT_EQ((sub_of<Approvals, ApprovalsApprove>({"approvals", "approve", ""}).id), "");
  EXPECT_EQ((sub_of<Approvals, ApprovalsPolicy>({"approvals", "policy", "--api", "u"}).api), "u");
}

TEST(ApprovalsArgs, GateIsOnUnlessOffIsGivenBeforeOrAfterTheCap) {
  auto on = sub_of<Approvals, ApprovalsGate>({"approvals", "gate", "c1"});
  EXPECT_EQ(on.cap, "c1");
  EXPECT_FALSE(on.off);
  EXPECT_EQ(on.api, kLoopback);
  EXPECT_TRUE((sub_of<Approvals, ApprovalsGate>({"approvals", "gate", "c1", "--off"}).off));
  // The flag takes no value. If it did, it would swallow "c2" and leave the cap missing.
  auto before = sub_of<Approvals, ApprovalsGate>({"approvals", "gate", "--off", "c2"});
  EXPECT_TRUE(before.off);
  EXPECT_EQ(before.cap, "c2");
}

TEST(ApprovalsArgs, HistoryLimitReadsEitherSpellingAndTheWholeUnsignedRange) {
  auto plain = sub_of<Approvals, ApprovalsHistory>({"approvals", "history"});
  EXPECT_EQ(plain.limit, 20u);
  EXPECT_EQ(plain.session, std::nullopt);
  EXPECT_FALSE(plain.json);
  struct Case {
    Words words;
    std::size_t limit;
  };
  // The last value is 2^64 - 1, the largest that a 64-bit size_t holds; RefusedCommandLines has
  // the next number, which is refused. A leading plus sign and 0 are accepted.
  for (const Case& c : std::vector<Case>{
           {{"approvals", "history", "-n", "5"}, 5},
           {{"approvals", "history", "--limit", "5"}, 5},
           {{"approvals", "history", "--limit", "0"}, 0},
           {{"approvals", "history", "--limit", "+7"}, 7},
           {{"approvals", "history", "--limit=18446744073709551615"}, 18446744073709551615u},
       })
    EXPECT_EQ((sub_of<Approvals, ApprovalsHistory>(c.words).limit), c.limit) << c.words.back();
  auto filtered =
      sub_of<Approvals, ApprovalsHistory>({"approvals", "history", "--session", "abc", "--json"});
  EXPECT_EQ(filtered.session, "abc");
  EXPECT_TRUE(filtered.json);
}

TEST(ApprovalsArgs, WatchPromptsUnlessNoPromptIsGiven) {
  EXPECT_FALSE((sub_of<Approvals, ApprovalsWatch>({"approvals", "watch"}).no_prompt));
  EXPECT_TRUE((sub_of<Approvals, ApprovalsWatch>({"approvals", "watch", "--no-prompt"}).no_prompt));
}

TEST(ApprovalsArgs, PickTakesATargetAndAnOptionalCap) {
  auto two = sub_of<Approvals, ApprovalsPick>({"approvals", "pick", "9", "2"});
  EXPECT_EQ(two.id, "9");
  EXPECT_EQ(two.target, "2");
  EXPECT_EQ(two.cap, std::nullopt);
  EXPECT_EQ(two.api, kLoopback);
  // The target is kept as text, so a short number and a peer id both fit the same field.
  auto three = sub_of<Approvals, ApprovalsPick>({"approvals", "pick", "9", "12D3peer", "writer"});
  EXPECT_EQ(three.target, "12D3peer");
  EXPECT_EQ(three.cap, "writer");
}

TEST(ApprovalsArgs, RefusedCommandLines) {
  struct Case {
    Words words;
    ErrorKind kind;
  };
  // Each kind has its own cause. A positional word beyond the last one a subcommand takes is an
  // unknown argument, as is an option it does not have: history has no --api. -n and --limit are
  // one option, so giving both is a repetition. A limit must be a whole number from 0 to 2^64 - 1,
  // and the byte 0xff cannot occur in UTF-8.
  for (const Case& c : std::vector<Case>{
           {{"approvals"}, ErrorKind::missing_subcommand_help},
           {{"approvals", "show"}, ErrorKind::invalid_subcommand},
           {{"approvals", "approve"}, ErrorKind::missing_required},
           {{"approvals", "gate"}, ErrorKind::missing_required},
           {{"approvals", "pick", "9"}, ErrorKind::missing_required},
           {{"approvals", "pick", "9", "2", "c", "extra"}, ErrorKind::unknown_argument},
           {{"approvals", "approve", "1", "2"}, ErrorKind::unknown_argument},
           {{"approvals", "gate", "c1", "c2"}, ErrorKind::unknown_argument},
           {{"approvals", "history", "--api", "u"}, ErrorKind::unknown_argument},
           {{"approvals", "policy", "--off"}, ErrorKind::unknown_argument},
           {{"approvals", "watch", "--no_prompt"}, ErrorKind::unknown_argument},
           {{"approvals", "history", "--limit=-1"}, ErrorKind::invalid_value},
           {{"approvals", "history", "--limit", "1.5"}, ErrorKind::invalid_value},
           {{"approvals", "history", "--limit", ""}, ErrorKind::invalid_value},
           {{"approvals", "history", "--limit", "18446744073709551616"}, ErrorKind::invalid_value},
           {{"approvals", "history", "-n", "1", "--limit", "2"}, ErrorKind::repeated_argument},
           {{"approvals", "approve", "\xff"}, ErrorKind::invalid_utf8},
       })
    EXPECT_EQ(refusal(c.words), c.kind) << testing::PrintToString(c.words);
  // A negative number written as its own word is not taken as the value.
  EXPECT_TRUE(refusal({"approvals", "history", "--limit", "-1"}).has_value());
}

}  // namespace zelk::cmds::approvals_args_test
