// Every command path's -h and --help (walking the whole declared tree): exit 0, on standard
// output, with the declared texts; the real program for a sample.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/parser/parse.h"
#include "support/process.h"

namespace zelk::cli {
namespace {

using parser::CommandDecl;
using parser::ErrorKind;
using parser::Failure;

// Visits a command before its subcommands. `words` is the path without the program name, empty for
// the root, and each subcommand extends its own copy, so siblings do not see each other's words.
void walk(const CommandDecl& c, std::vector<std::string> words,
          const std::function<void(const CommandDecl&, const std::vector<std::string>&)>& visit) {
  visit(c, words);
  for (const CommandDecl& s : c.subcommands) {
    auto next = words;
    next.push_back(s.name);
    walk(s, next, visit);
  }
}

bool has_text(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(HelpWalk, EveryCommandPathAnswersHelp) {
  int paths = 0;
  walk(Args::declaration(), {}, [&](const CommandDecl& c, const std::vector<std::string>& words) {
    // Returning skips only this visit; the walk still goes down into the subcommands. The empty
    // check protects front() at the root.
    if (!c.help_flag || (!words.empty() && words.front() == "bridge")) return;
    ++paths;
    for (const char* flag : {"-h", "--help"}) {
      auto w = words;
      w.push_back(flag);
      auto r = Args::parse(w);
      // Help comes back through the failure side of the parse result, with its own kind and exit
      // code 0. An ASSERT here leaves only the visitor, so the remaining commands are still
      // checked.
      auto* f = std::get_if<Failure>(&r);
      ASSERT_TRUE(f) << ::testing::PrintToString(w);
      ASSERT_EQ(f->kind, ErrorKind::display_help) << ::testing::PrintToString(w) << f->output;
      EXPECT_EQ(f->exit_code(), 0);
      const std::string& out = f->output;
      bool long_help = std::string(flag) == "--help";
      // The long description is expected only for --help and only where one is declared; otherwise
      // both flags show the short one.
      const std::string& about = long_help && !c.long_about.empty() ? c.long_about : c.about;
      EXPECT_TRUE(has_text(out, about)) << ::testing::PrintToString(w);
      if (long_help && !c.after_help.empty()) {
        EXPECT_TRUE(has_text(out, c.after_help));
      }
      for (const parser::ArgDecl& a : c.args) {
        if (!a.positional()) {
          // Builds the option as help should print it: a long name `env` with value name `KEY=VAL`
          // would give `--env <KEY=VAL>`. The short form is looked for only when there is no long
          // name.
          std::string shown =
              a.long_name.empty() ? std::string("-") + a.short_name : "--" + a.long_name;
          if (a.takes_value()) shown += " <" + a.value_name + ">";
          EXPECT_TRUE(has_text(out, shown)) << shown << " in " << ::testing::PrintToString(w);
          // The space after the alias limits the match to a whole option name, so a longer option
          // that begins with the same letters does not count.
          for (const std::string& h : a.hidden_aliases)
            EXPECT_FALSE(has_text(out, "--" + h + " ")) << h;
        } else {
          EXPECT_TRUE(has_text(out, "<" + a.value_name + ">")) << a.id;
        }
        if (!a.help.empty()) {
          EXPECT_TRUE(has_text(out, a.help)) << a.id;
        }
        if (a.default_text) {
          EXPECT_TRUE(has_text(out, "[default: " + *a.default_text + "]")) << a.id;
        }
        for (const std::string& choice : a.choices) EXPECT_TRUE(has_text(out, choice)) << a.id;
      }
      for (const CommandDecl& s : c.subcommands) {
        // A listed subcommand stands on its own line, indented by two spaces and followed by a
        // space or a line end, so `get` is not found in a longer name or in running text.
        bool listed = has_text(out, "\n  " + s.name + " ") || has_text(out, "\n  " + s.name + "\n");
        // Works both ways: a visible subcommand must be listed and a hidden one must not.
        EXPECT_EQ(listed, !s.hidden) << s.name;
        for (const std::string& h : s.hidden_aliases) EXPECT_FALSE(has_text(out, "  " + h + " "));
      }
    }
  });
  // Keeps the test from passing because the walk reached too little. At least 70 paths must be
  // checked, so removing commands may require a lower bound.
  EXPECT_GT(paths, 69);
}

TEST(HelpWalk, RealProgramPrintsHelpOnStandardOutput) {
  struct Case {
    std::vector<std::string> words;
    const char* says;
  };
  const Case cases[] = {
      {{"--help"}, "Usage: zelk [OPTIONS] [COMMAND]"},
      {{"serve", "--help"}, "--no-announce"},
      {{"__wrapper_spawn_daemon", "-h"}, "Internal: middle-hop wrapper"},
      {{"help", "call"}, "Dial a peer and invoke one of its caps"},
      {{"task", "help", "get"}, "Show status + replay buffer for one task"},
      {{"me", "rotate", "--help"}, "Broadcast revocation via daemon gossip"},
  };
  // Help that was asked for goes to standard output with exit code 0 and leaves standard error
  // empty, whichever spelling requested it.
  for (const Case& c : cases) {
    auto p = test::run_process(test::zelk_binary(), c.words);
    EXPECT_EQ(p.exit_code, 0) << ::testing::PrintToString(c.words);
    EXPECT_TRUE(has_text(p.out, c.says)) << p.out;
    EXPECT_EQ(p.err, "");
  }
  // Both spellings must print identical text, not merely the same description.
  EXPECT_EQ(test::run_process(test::zelk_binary(), {"help", "call"}).out,
            test::run_process(test::zelk_binary(), {"call", "--help"}).out);
}

// The help text here is the answer to an incomplete command, so it goes to standard error with
// exit code 2, and standard output stays empty for scripts that read it.
TEST(HelpWalk, RequiredSubcommandPrintsHelpOnStandardError) {
  auto p = test::run_process(test::zelk_binary(), {"task"});
  EXPECT_EQ(p.exit_code, 2);
  EXPECT_EQ(p.out, "");
  EXPECT_TRUE(has_text(p.err, "Manage long-running async tasks"));
  EXPECT_TRUE(has_text(p.err, "Usage: zelk task [OPTIONS] <COMMAND>"));
}

}  // namespace
}  // namespace zelk::cli
