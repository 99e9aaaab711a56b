// The top-level command table: a command line that starts with a command word is parsed
// against the root and that one command only; it must read exactly as against the whole tree.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "cli/args.h"
#include "cli/parser/parse.h"

namespace zelk::cli {
namespace {

using parser::Failure;
using W = std::vector<std::string>;

// Parsing through the short road and against the whole tree gives the same result: the same
// refusal (kind, texts, words for the semantic fallback) or the same chosen command.
void expect_same_reading(const W& words) {
  const std::string shown = ::testing::PrintToString(words);
  auto lazy = Args::parse(words);
  auto whole = parser::parse(Args::declaration(), words);
  if (auto* f = std::get_if<Failure>(&whole)) {
    ASSERT_TRUE(std::holds_alternative<Failure>(lazy)) << shown;
    const Failure& g = std::get<Failure>(lazy);
    EXPECT_EQ(g.kind, f->kind) << shown;
    EXPECT_EQ(g.message, f->message) << shown;
    EXPECT_EQ(g.output, f->output) << shown;
    EXPECT_EQ(g.command_words, f->command_words) << shown;
    EXPECT_EQ(g.unrecognised, f->unrecognised) << shown;
    return;
  }
  Args filled;
  auto refused = parser::fill(Args::declaration(), std::get<parser::Matches>(whole), &filled);
  if (refused) {
    ASSERT_TRUE(std::holds_alternative<Failure>(lazy)) << shown;
    EXPECT_EQ(std::get<Failure>(lazy).output, refused->output) << shown;
    return;
  }
  ASSERT_TRUE(std::holds_alternative<Args>(lazy)) << shown << std::get<Failure>(lazy).output;
  const Args& a = std::get<Args>(lazy);
  EXPECT_EQ(a.daemon, filled.daemon) << shown;
  ASSERT_EQ(a.command.has_value(), filled.command.has_value()) << shown;
  if (!a.command) return;
  EXPECT_EQ(a.command->index(), filled.command->index()) << shown;
  if (const auto* call = std::get_if<zelk::cmds::Call>(&*a.command)) {
    const auto& want = std::get<zelk::cmds::Call>(*filled.command);
    EXPECT_EQ(call->api, want.api);
    EXPECT_EQ(call->peer, want.peer);
    EXPECT_EQ(call->cap, want.cap);
    EXPECT_EQ(call->input, want.input);
    EXPECT_EQ(call->timeout, want.timeout);
  }
}

// Every top-level command, in the order of Commands, answers to its name in the table.
TEST(TopCommands, NamesFollowTheDeclarationsInOrder) {
  const parser::CommandDecl& root = Args::declaration();
  ASSERT_EQ(root.subcommands.size(), std::variant_size_v<Commands>);
  for (std::size_t i = 0; i < root.subcommands.size(); ++i)
    EXPECT_EQ(Args::command_name(i), root.subcommands[i].name) << "alternative " << i;
}

// Each name and alias of every command, typed first, reads the same through the short road.
TEST(TopCommands, EveryNameAndAliasReadsTheSame) {
  const parser::CommandDecl& root = Args::declaration();
  for (std::size_t i = 0; i < root.subcommands.size(); ++i) {
    const parser::CommandDecl& c = root.subcommands[i];
    std::vector<std::string> words{c.name};
    words.insert(words.end(), c.visible_aliases.begin(), c.visible_aliases.end());
    words.insert(words.end(), c.hidden_aliases.begin(), c.hidden_aliases.end());
    // Alone, and before a help request, an unknown option and a stray word.
    for (const std::string& w : words)
      for (const W& rest : {W{}, W{"--help"}, W{"--no-such-option"}, W{"stray", "words"}}) {
        W line{w};
        line.insert(line.end(), rest.begin(), rest.end());
        expect_same_reading(line);
      }
  }
}

TEST(TopCommands, ShortRoadParsesLikeTheWholeTree) {
  const W cases[] = {
      {"call", "--peer", "/ip4/127.0.0.1/tcp/1/p2p/x", "--cap", "echo", "--input", "{}"},
      {"call", "--bogus"},
      {"call", "-d"},
      {"call", "--help"},
      {"call", "-h"},
      {"call", "extra-word"},
      {"task"},
      {"task", "nope"},
      {"task", "help"},
      {"task", "--help"},
      {"tree", "--help"},
      {"caps"},
      {"profile", "--help"},
      {"serve", "--port", "not-a-port"},
      {"serve", "--port", "1", "--port", "2"},
      {"bridge", "--help"},
      {"--version"},
      {"-V"},
      {"-V", "call"},
      {"--version", "--bogus"},
      {"--version", "call", "--bogus"},
      {"help"},
      {"help", "call"},
      {"-d"},
      {"-d", "call"},
      {"nosuchcommand"},
      {"--", "call"},
  };
  for (const W& words : cases) expect_same_reading(words);
}

}  // namespace
}  // namespace zelk::cli
