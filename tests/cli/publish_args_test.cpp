/*
 * Checks how the `publish`, `tap` and `install` command lines are parsed, without running any of
 * the commands. The words go in without the program name, through three helpers: `parsed<T>`
 * yields the typed command, `refusal` the error kind, and `help_of` the help text. A subcommand is
 * held as a variant, so `std::get` both selects the expected alternative and throws if the parser
 * chose another. In `Publish` that variant is optional and must be dereferenced first; in `Tap` it
 * is always present.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::publish_args_test {

using namespace args_test;

using cli::parser::ErrorKind;

}  // namespace zelk::cmds::publish_args_test

namespace pa = zelk::cmds::publish_args_test;
using zelk::cli::parser::ErrorKind;
using zelk::cmds::Install;
using zelk::cmds::Publish;
using zelk::cmds::Tap;

// A bare `publish` is a complete command: the optional subcommand stays empty and both options
// take their defaults.
TEST(PublishArgs, PublishAloneReannounces) {
  Publish p = pa::parsed<Publish>({"publish"});
  EXPECT_FALSE(p.command);
  EXPECT_EQ(p.api, "http://127.0.0.1:7878");
  EXPECT_EQ(p.embed, zelk::cmds::kEmbedServiceUrl);
}

// `--api` and `--embed` belong to `publish` itself and are not passed down. Once `llm` or `mcp`
// has been read, the same option is an unknown argument.
TEST(PublishArgs, ApiStandsBeforeTheSubcommand) {
  Publish p = pa::parsed<Publish>({"publish", "--api", "http://10.0.0.2:7878", "llm", "codex"});
  EXPECT_EQ(p.api, "http://10.0.0.2:7878");
  ASSERT_TRUE(p.command);
  auto llm = std::get<zelk::cmds::PublishLlm>(*p.command);
  EXPECT_EQ(llm.kind, "codex");
  EXPECT_FALSE(llm.id);
  // The trailing underscore is needed because `short` is a C++ keyword.
  EXPECT_FALSE(llm.short_);
  EXPECT_EQ(pa::refusal({"publish", "llm", "codex", "--api", "http://10.0.0.2:7878"}),
            ErrorKind::unknown_argument);
  EXPECT_EQ(pa::refusal({"publish", "mcp", "x", "--embed", "e"}), ErrorKind::unknown_argument);
}

// The server's command line is a single word, spaces included, and reaches `target` unsplit.
// Without `--transport` the transport is stdio.
TEST(PublishArgs, McpTakesOneCommandLineAndAnExactTransport) {
  auto mcp = std::get<zelk::cmds::PublishMcpServer>(
      *pa::parsed<Publish>({"publish", "mcp", "node my-mcp.js"}).command);
  EXPECT_EQ(mcp.transport, zelk::cmds::McpTransport::stdio);
  EXPECT_EQ(mcp.target, "node my-mcp.js");
  mcp = std::get<zelk::cmds::PublishMcpServer>(
      *pa::parsed<Publish>({"publish", "mcp", "--transport", "sse", "https://h/sse"}).command);
  EXPECT_EQ(mcp.transport, zelk::cmds::McpTransport::sse);

  // Transport names are case-sensitive, so `SSE` is refused although `sse` parses. The parser is
  // called directly here because the message matters as well as the kind: it has to list the
  // accepted values.
  auto r = zelk::Args::parse(std::vector<std::string>{"publish", "mcp", "--transport", "SSE", "x"});
  auto* f = std::get_if<zelk::cli::parser::Failure>(&r);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, ErrorKind::invalid_value);
  EXPECT_NE(f->message.find("stdio, http, sse"), std::string::npos) << f->message;
}

TEST(PublishArgs, HttpScriptWorkflowBrindlex) {
  auto http = std::get<zelk::cmds::PublishHttp>(
      *pa::parsed<Publish>({"publish", "http", "https://b/run", "--id", "t", "--description", "d"})
           .command);
  EXPECT_EQ(http.url, "https://b/run");
  EXPECT_EQ(http.id, "t");
  EXPECT_EQ(http.description, "d");
  EXPECT_EQ(http.kind, "tool");
  EXPECT_TRUE(http.header.empty());
  EXPECT_EQ(http.concurrency, 1u);
  // These are optionals, so the test is for presence: an option given with an empty value would
  // count as set.
  EXPECT_FALSE(http.schema || http.output_schema || http.task_examples || http.short_);
  // Each `--header` appends one entry in order, and a comma does not split it: two options give
  // two entries, the second being `B:2,3`. The number accepts a leading plus, so `+4` becomes 4,
  // and `--kind` takes free text.
  http = std::get<zelk::cmds::PublishHttp>(
      *pa::parsed<Publish>({"publish", "http", "u", "--id", "t", "--description", "d", "--header",
                            "A: 1", "--header", "B:2,3", "--concurrency", "+4", "--kind",
                            "whatever", "--schema", "in.json"})
           .command);
  EXPECT_EQ(http.header, (std::vector<std::string>{"A: 1", "B:2,3"}));
  EXPECT_EQ(http.concurrency, 4u);
  EXPECT_EQ(http.kind, "whatever");
  EXPECT_EQ(http.schema, "in.json");
  // Zero is accepted and kept as given; it is not raised to the default of 1.
  EXPECT_EQ(std::get<zelk::cmds::PublishHttp>(
                *pa::parsed<Publish>({"publish", "http", "u", "--id", "t", "--description", "d",
                                      "--concurrency", "0"})
                     .command)
                .concurrency,
            0u);

  // The script's mode is not checked against a list at this stage: `odd` passes through, unlike an
  // unknown transport.
  auto script = std::get<zelk::cmds::PublishScript>(
      *pa::parsed<Publish>({"publish", "script", "python a.py --flag", "--id", "a"}).command);
  EXPECT_EQ(script.cmd, "python a.py --flag");
  EXPECT_EQ(script.mode, "stdin-text");
  EXPECT_EQ(
      std::get<zelk::cmds::PublishScript>(
          *pa::parsed<Publish>({"publish", "script", "c", "--id", "a", "--mode", "odd"}).command)
          .mode,
      "odd");

  auto wf = std::get<zelk::cmds::PublishWorkflow>(
      *pa::parsed<Publish>({"publish", "workflow", "./flow.yaml"}).command);
  EXPECT_EQ(wf.file, "./flow.yaml");
  EXPECT_FALSE(wf.name);
  // The name is a second, optional positional after the file.
  wf = std::get<zelk::cmds::PublishWorkflow>(
      *pa::parsed<Publish>({"publish", "workflow", "./flow.yaml", "my-flow"}).command);
  EXPECT_EQ(wf.name, "my-flow");

  auto b =
      std::get<zelk::cmds::PublishBrindlex>(*pa::parsed<Publish>({"publish", "brindlex"}).command);
  EXPECT_FALSE(b.agent || b.cap_id);
}

// `rm` and `remove` must give the same type, as must `ls` and `list`, so code handling the variant
// needs no case for the aliases.
TEST(PublishArgs, TapSubcommandsAndHiddenAliases) {
  auto add = std::get<zelk::cmds::TapAdd>(pa::parsed<Tap>({"tap", "add", "git@h:t.git"}).command);
  EXPECT_EQ(add.url, "git@h:t.git");
  EXPECT_FALSE(add.name);
  EXPECT_EQ(std::get<zelk::cmds::TapRm>(pa::parsed<Tap>({"tap", "remove", "x"}).command).name, "x");
  EXPECT_EQ(std::get<zelk::cmds::TapRm>(pa::parsed<Tap>({"tap", "rm", "x"}).command).name, "x");
  EXPECT_TRUE(std::holds_alternative<zelk::cmds::TapLs>(pa::parsed<Tap>({"tap", "list"}).command));
  EXPECT_TRUE(std::holds_alternative<zelk::cmds::TapLs>(pa::parsed<Tap>({"tap", "ls"}).command));
  // Only `init` fills in a name, `local`. `update` and `push` leave theirs empty, so the code that
  // runs them can tell "no name" from a tap called `local`.
  EXPECT_EQ(std::get<zelk::cmds::TapInit>(pa::parsed<Tap>({"tap", "init"}).command).name, "local");
  EXPECT_EQ(std::get<zelk::cmds::TapInit>(pa::parsed<Tap>({"tap", "init", "mine"}).command).name,
            "mine");
  EXPECT_FALSE(std::get<zelk::cmds::TapUpdate>(pa::parsed<Tap>({"tap", "update"}).command).name);
  EXPECT_FALSE(std::get<zelk::cmds::TapPush>(pa::parsed<Tap>({"tap", "push"}).command).name);
  auto remote =
      std::get<zelk::cmds::TapRemote>(pa::parsed<Tap>({"tap", "remote", "n", "file:///r"}).command);
  EXPECT_EQ(remote.name, "n");
  EXPECT_EQ(remote.url, "file:///r");

  // The newline and two spaces tie a match to the start of a row in the subcommand list. `remove`
  // may not occur anywhere in the text, while `list` is only barred as a row, so a description may
  // still use the word.
  std::string help = pa::help_of({"tap", "--help"});
  EXPECT_NE(help.find("\n  rm "), std::string::npos) << help;
  EXPECT_NE(help.find("\n  ls "), std::string::npos) << help;
  EXPECT_EQ(help.find("remove"), std::string::npos) << help;
  EXPECT_EQ(help.find("\n  list"), std::string::npos) << help;
}

TEST(PublishArgs, Install) {
  Install i = pa::parsed<Install>({"install", "claude"});
  EXPECT_EQ(i.id, "claude");
  EXPECT_FALSE(i.from || i.kind || i.as || i.from_docs);
  EXPECT_EQ(i.api, "http://127.0.0.1:7878");
  EXPECT_FALSE(i.no_verify);
  // `i` is replaced as a whole, so nothing from the first parse can satisfy the checks below.
  i = pa::parsed<Install>({"install", "claude", "--no-verify", "--kind", "anything", "--as", "c2",
                           "--from", "tavirel"});
  EXPECT_TRUE(i.no_verify);
  EXPECT_EQ(i.kind, "anything");
  EXPECT_EQ(i.as, "c2");
  EXPECT_EQ(i.from, "tavirel");
}

TEST(PublishArgs, Refusals) {
  struct Case {
    std::vector<std::string> words;
    ErrorKind kind;
  };
  // Bare `tap` has its own kind, `missing_subcommand_help`, while a subcommand lacking an operand
  // or a required option gives `missing_required`. The value -1 is joined with `=` so that it
  // arrives as the value of `--concurrency` and cannot be taken for another option.
  const Case cases[] = {
      {{"tap"}, ErrorKind::missing_subcommand_help},
      {{"tap", "add"}, ErrorKind::missing_required},
      {{"tap", "rm"}, ErrorKind::missing_required},
      {{"tap", "remote", "x"}, ErrorKind::missing_required},
      {{"install"}, ErrorKind::missing_required},
      {{"install", "claude", "--no-verify", "--no-verify"}, ErrorKind::repeated_argument},
      {{"publish", "llm"}, ErrorKind::missing_required},
      {{"publish", "mcp"}, ErrorKind::missing_required},
      {{"publish", "http", "u", "--id", "t"}, ErrorKind::missing_required},
      {{"publish", "http", "u", "--description", "d"}, ErrorKind::missing_required},
      {{"publish", "script", "c"}, ErrorKind::missing_required},
      {{"publish", "workflow"}, ErrorKind::missing_required},
      {{"publish", "http", "u", "--id", "t", "--description", "d", "--concurrency", "x"},
       ErrorKind::invalid_value},
      {{"publish", "http", "u", "--id", "t", "--description", "d", "--concurrency=-1"},
       ErrorKind::invalid_value},
      {{"publish", "LLM", "codex"}, ErrorKind::invalid_subcommand},
  };
  // `EXPECT_EQ` lets the loop go on after a failure, and the joined words tell which row failed.
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    EXPECT_EQ(pa::refusal(c.words), c.kind) << line;
  }
}

// The expected text includes column spacing and line breaks, so wrapping or realigning the
// examples fails this test.
TEST(PublishArgs, LongHelpEndsWithTheExamples) {
  std::string help = pa::help_of({"publish", "--help"});
  EXPECT_NE(help.find("Six symmetric subcommands replace"), std::string::npos);
  EXPECT_NE(help.find("Subcommands (alpha.32):\n  zelk publish llm      <kind>          LLM "
                      "preset            (= zelk agent add <kind>)\n"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("  zelk publish mcp \"node my-mcp.js\"\n"), std::string::npos);
}
