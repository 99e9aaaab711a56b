/*
 * Checks how the command lines of ps, watch and the task tree are parsed; no test here starts a
 * daemon. Accepted lines go through command_of, whose typed result is compared field by field, and
 * refused ones through refusal, which gives the error kind. Help is read from the parser's failure
 * value, since a request for help ends parsing as an error does.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::ps_args_test {

using namespace args_test;

using cli::parser::ErrorKind;
using Words = std::vector<std::string>;

constexpr const char* kLoopback = "http://127.0.0.1:7878";

TEST(PsArgs, PsListsActiveTasksOfTheLoopbackDaemonByDefault) {
  auto plain = command_of<Ps>({"ps"});
  EXPECT_FALSE(plain.all);
  EXPECT_FALSE(plain.json);
  EXPECT_EQ(plain.api, kLoopback);
  auto given = command_of<Ps>({"ps", "--all", "--json", "--api", "http://10.0.0.2:9000"});
  EXPECT_TRUE(given.all);
  EXPECT_TRUE(given.json);
  EXPECT_EQ(given.api, "http://10.0.0.2:9000");
}

TEST(PsArgs, WatchTakesAtMostOneTaskId) {
  EXPECT_EQ(command_of<Watch>({"watch"}).id, std::nullopt);
  EXPECT_EQ(command_of<Watch>({"watch"}).api, kLoopback);
  EXPECT_EQ(command_of<Watch>({"watch", "t1"}).id, "t1");
  // The first id fills the one positional slot, so the second counts as unknown, not as repeated.
  EXPECT_EQ(refusal({"watch", "t1", "t2"}), ErrorKind::unknown_argument);
}

TEST(PsArgs, TaskTreeAndItsVisibleAliasNeedARootId) {
  for (const char* word : {"task-tree", "tree"}) {
    auto t = command_of<TaskTree>({word, "T1", "--json"});
    EXPECT_EQ(t.task_id, "T1") << word;
    EXPECT_TRUE(t.json) << word;
    EXPECT_EQ(t.api, kLoopback) << word;
    EXPECT_EQ(refusal({word}), ErrorKind::missing_required) << word;
  }
  EXPECT_FALSE(command_of<TaskTree>({"tree", "T1"}).json);
}

TEST(PsArgs, RefusedCommandLines) {
  struct Case {
    Words words;
    ErrorKind kind;
  };
  // The --json flag that ps accepts is refused on watch: flags belong to their own command.
  for (const Case& c : std::vector<Case>{
           {{"ps", "extra"}, ErrorKind::unknown_argument},
           {{"ps", "--bogus"}, ErrorKind::unknown_argument},
           {{"ps", "--all", "--all"}, ErrorKind::repeated_argument},
           {{"watch", "--json"}, ErrorKind::unknown_argument},
           {{"ps", "--api"}, ErrorKind::missing_value},
       })
    EXPECT_EQ(refusal(c.words), c.kind) << testing::PrintToString(c.words);
}

// The help text that `zelk <words>` prints.
std::string help_text(const Words& words) {
  auto parsed = Args::parse(words);
  auto* f = std::get_if<cli::parser::Failure>(&parsed);
  // ADD_FAILURE does not stop the test. It has to be recorded here, because the empty string
  // returned would satisfy the -h check below.
  if (!f || f->kind != ErrorKind::display_help) {
    ADD_FAILURE() << "no help for " << testing::PrintToString(words);
    return {};
  }
  return f->output;
}

TEST(PsArgs, LongHelpShowsTheSecondParagraphOfTheLongAboutShortHelpDoesNot) {
  struct Case {
    const char* command;
    const char* second_paragraph;
  };
  // The searched text spans the blank line, so it matches only where both paragraphs stand
  // together.
  for (const Case& c : {Case{"ps", "`ps aux`).\n\nEach row shows task_id"},
                        Case{"watch", "stream.\n\nSubscribes to a task's SSE event stream"}}) {
    EXPECT_NE(help_text({c.command, "--help"}).find(c.second_paragraph), std::string::npos)
        << c.command;
    EXPECT_EQ(help_text({c.command, "-h"}).find(c.second_paragraph), std::string::npos)
        << c.command;
  }
}

}  // namespace zelk::cmds::ps_args_test
