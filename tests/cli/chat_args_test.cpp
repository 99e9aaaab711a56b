/*
 * Checks how the words after `chat` become a Chat value: the defaults, the closed set of modes,
 * the exclusive peer options and the conversion of the other values. Accepted lines go through
 * command_of<Chat>, whose result is compared field by field, and rejected ones through refusal,
 * which yields the error kind. The mode test calls Args::parse itself because it also inspects the
 * text of the report.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::chat_args_test {

using namespace args_test;

using cli::parser::ErrorKind;
using Words = std::vector<std::string>;

constexpr const char* kLoopback = "http://127.0.0.1:7878";

TEST(ChatArgs, NoArgumentsFillTheDefaults) {
  auto c = command_of<Chat>({"chat"});
  EXPECT_EQ(c.api, kLoopback);
  EXPECT_EQ(c.embed, kLoopback);
  EXPECT_EQ(c.mode, ChatMode::sticky);
  EXPECT_EQ(c.k, 3u);
  EXPECT_EQ(c.query, std::nullopt);
  EXPECT_EQ(c.peer, std::nullopt);
  EXPECT_EQ(c.peer_id, std::nullopt);
  EXPECT_EQ(c.cap, std::nullopt);
  EXPECT_EQ(c.script, std::nullopt);
}

TEST(ChatArgs, ModeWordsAreMatchedExactly) {
  struct Case {
    const char* word;
    ChatMode mode;
  };
  for (const Case& c :
       {Case{"sticky", ChatMode::sticky}, Case{"route", ChatMode::route},
        Case{"broadcast", ChatMode::broadcast}, Case{"roundtable", ChatMode::roundtable}})
    EXPECT_EQ(command_of<Chat>({"chat", "--mode", c.word}).mode, c.mode) << c.word;
  // Matching is case-sensitive, and an empty word counts as a bad value, not as a missing one that
  // would fall back to sticky.
  for (const char* bad : {"Sticky", "other", ""}) {
    auto parsed = Args::parse(Words{"chat", "--mode", bad});
    auto* f = std::get_if<cli::parser::Failure>(&parsed);
    ASSERT_NE(f, nullptr) << bad;
    EXPECT_EQ(f->kind, ErrorKind::invalid_value) << bad;
    EXPECT_NE(f->output.find("sticky, route, broadcast, roundtable"), std::string::npos)
        << f->output;
  }
}

TEST(ChatArgs, PeerAndPeerIdConflictEitherAloneIsAccepted) {
  auto peer = command_of<Chat>({"chat", "--mode", "roundtable", "--peer", "A"});
  EXPECT_EQ(peer.mode, ChatMode::roundtable);
  EXPECT_EQ(peer.peer, "A");
  EXPECT_EQ(command_of<Chat>({"chat", "--peer-id", "B"}).peer_id, "B");
  // Both orders are tried because the conflict must not depend on which option comes first.
  EXPECT_EQ(refusal({"chat", "--peer", "a", "--peer-id", "b"}), ErrorKind::argument_conflict);
  EXPECT_EQ(refusal({"chat", "--peer-id", "b", "--peer", "a"}), ErrorKind::argument_conflict);
}

TEST(ChatArgs, OtherValues) {
  auto c = command_of<Chat>({"chat", "--k", "+7", "--embed", "http://e:1", "--script", "cmds.txt",
                             "--cap", "writer", "--query", "summarise"});
  // A leading plus sign is accepted in the number.
  EXPECT_EQ(c.k, 7u);
  EXPECT_EQ(c.embed, "http://e:1");
  EXPECT_EQ(c.script, "cmds.txt");
  EXPECT_EQ(c.cap, "writer");
  EXPECT_EQ(c.query, "summarise");
  EXPECT_EQ(refusal({"chat", "--k", "three"}), ErrorKind::invalid_value);
  // There is no positional argument: free text has to be given through --query.
  EXPECT_EQ(refusal({"chat", "hello"}), ErrorKind::unknown_argument);
}

}  // namespace zelk::cmds::chat_args_test
