/*
 * Parses whole workflow command lines and checks the struct that comes out, or the kind of error
 * when the line is refused. An accepted line goes through sub_of, whose template arguments name
 * the outer command and the subcommand expected from it, and the result is compared field by
 * field. Refused lines go through refusal and are compared with an ErrorKind. The tests look only
 * at parsed values, so targets, run ids and addresses need not exist.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::workflow_args_test {

using namespace args_test;

using cli::parser::ErrorKind;
using Words = std::vector<std::string>;

constexpr const char* kLoopback = "http://127.0.0.1:7878";

TEST(WorkflowArgs, DoNeedsOnlyAPromptAndKeepsInputsAsTyped) {
  auto plain = sub_of<Workflow, WorkflowDo>({"workflow", "do", "write a report"});
  EXPECT_EQ(plain.prompt, "write a report");
  EXPECT_TRUE(plain.input.empty());
  EXPECT_EQ(plain.compiler, std::nullopt);
  EXPECT_EQ(plain.api, kLoopback);
  EXPECT_FALSE(plain.json);
  // One --input is one element, however many commas it holds: two flags here give two strings, and
  // "a=1,b=2" is not split. The JSON value keeps its quotes and spaces too.
  auto inputs =
      sub_of<Workflow, WorkflowDo>({"workflow", "do", "p", "--input", "a=1,b=2", "--input",
                                    "cfg={\"x\": [1, 2]}", "--compiler", "cap:writer", "--json"});
  EXPECT_EQ(inputs.input, (Words{"a=1,b=2", "cfg={\"x\": [1, 2]}"}));
  EXPECT_EQ(inputs.compiler, "cap:writer");
  EXPECT_TRUE(inputs.json);
}

TEST(WorkflowArgs, CompileRunListStatusTraceAndRetry) {
  auto compile = sub_of<Workflow, WorkflowCompile>({"workflow", "compile", "p"});
  EXPECT_EQ(compile.save, std::nullopt);
  EXPECT_EQ(compile.compiler, std::nullopt);
  // The extra parentheses are needed: the comma between the template arguments would otherwise
  // split the macro's argument in two.
  EXPECT_EQ((sub_of<Workflow, WorkflowCompile>({"workflow", "compile", "p", "--save", "n"}).save),
            "n");
  // The parser does not tell a saved name from a file path; both arrive unchanged in target.
  for (const char* target : {"daily", "./flows/daily.yaml"})
    EXPECT_EQ((sub_of<Workflow, WorkflowRun>({"workflow", "run", target}).target), target);
  EXPECT_EQ((sub_of<Workflow, WorkflowList>({"workflow", "list"}).api), kLoopback);
  auto status = sub_of<Workflow, WorkflowStatus>({"workflow", "status", "r1", "--json"});
  EXPECT_EQ(status.run_id, "r1");
  EXPECT_TRUE(status.json);
  EXPECT_EQ((sub_of<Workflow, WorkflowTrace>({"workflow", "trace", "r1"}).run_id), "r1");
  auto retry = sub_of<Workflow, WorkflowRetry>({"workflow", "retry", "r1", "--from", "n2"});
  EXPECT_EQ(retry.from, "n2");
  EXPECT_TRUE(retry.input.empty());
  EXPECT_EQ((sub_of<Workflow, WorkflowRetry>(
                 {"workflow", "retry", "r1", "--from", "n2", "--input", "k=v"})
                 .input),
            Words{"k=v"});
}

TEST(WorkflowArgs, ExportFormatIsAValueSetAndOutputHasAShortForm) {
  auto plain = sub_of<Workflow, WorkflowExport>({"workflow", "export", "r1"});
  // Without --format the export is markdown. The accepted words are case-sensitive: "html" passes
  // here, while "HTML" is refused in the last test.
  EXPECT_EQ(plain.format, WorkflowExportFormat::markdown);
  EXPECT_EQ(plain.output, std::nullopt);
  EXPECT_EQ(plain.api, kLoopback);
  EXPECT_EQ(
      (sub_of<Workflow, WorkflowExport>({"workflow", "export", "r1", "--format", "html"}).format),
      WorkflowExportFormat::html);
  EXPECT_EQ((sub_of<Workflow, WorkflowExport>({"workflow", "export", "r1", "-o", "t.md"}).output),
            "t.md");
  EXPECT_EQ(
      (sub_of<Workflow, WorkflowExport>({"workflow", "export", "r1", "--output", "t.md"}).output),
      "t.md");
}

// Each line carries its subcommand's required words as well, such as --from for retry; without
// them the parse would end in missing_required before api could be compared.
TEST(WorkflowArgs, ApiReplacesTheDefaultInEverySubcommand) {
  const std::string u = "http://h:9";
  EXPECT_EQ((sub_of<Workflow, WorkflowDo>({"workflow", "do", "p", "--api", u}).api), u);
  EXPECT_EQ((sub_of<Workflow, WorkflowCompile>({"workflow", "compile", "p", "--api", u}).api), u);
  EXPECT_EQ((sub_of<Workflow, WorkflowRun>({"workflow", "run", "t", "--api", u}).api), u);
  EXPECT_EQ((sub_of<Workflow, WorkflowList>({"workflow", "list", "--api", u}).api), u);
  EXPECT_EQ((sub_of<Workflow, WorkflowStatus>({"workflow", "status", "r", "--api", u}).api), u);
  EXPECT_EQ((sub_of<Workflow, WorkflowTrace>({"workflow", "trace", "r", "--api", u}).api), u);
  EXPECT_EQ(
      (sub_of<Workflow, WorkflowRetry>({"workflow", "retry", "r", "--from", "n", "--api", u}).api),
      u);
  EXPECT_EQ((sub_of<Workflow, WorkflowExport>({"workflow", "export", "r", "--api", u}).api), u);
}

TEST(WorkflowArgs, RefusedCommandLines) {
  struct Case {
    Words words;
    ErrorKind kind;
  };
  // A bare "workflow" and an unknown subcommand are different kinds. The --json rows pin that
  // list, trace and export do not take a flag that do and status accept; likewise --input belongs
  // to do but not compile, and --save to compile but not do. The byte 0xff cannot occur in valid
  // UTF-8, so the last row fails on its encoding although a prompt is otherwise free text.
  for (const Case& c : std::vector<Case>{
           {{"workflow"}, ErrorKind::missing_subcommand_help},
           {{"workflow", "show"}, ErrorKind::invalid_subcommand},
           {{"workflow", "do"}, ErrorKind::missing_required},
           {{"workflow", "compile"}, ErrorKind::missing_required},
           {{"workflow", "run"}, ErrorKind::missing_required},
           {{"workflow", "status"}, ErrorKind::missing_required},
           {{"workflow", "retry", "r1"}, ErrorKind::missing_required},
           {{"workflow", "export", "r1", "--format", "HTML"}, ErrorKind::invalid_value},
           {{"workflow", "export", "r1", "--format", "pdf"}, ErrorKind::invalid_value},
           {{"workflow", "list", "--json"}, ErrorKind::unknown_argument},
           {{"workflow", "trace", "r1", "--json"}, ErrorKind::unknown_argument},
           {{"workflow", "export", "r1", "--json"}, ErrorKind::unknown_argument},
           {{"workflow", "compile", "p", "--input", "a=1"}, ErrorKind::unknown_argument},
           {{"workflow", "do", "p", "--save", "n"}, ErrorKind::unknown_argument},
           {{"workflow", "do", "\xff"}, ErrorKind::invalid_utf8},
       })
    EXPECT_EQ(refusal(c.words), c.kind) << testing::PrintToString(c.words);
}

}  // namespace zelk::cmds::workflow_args_test
