/*
 * Parses command lines for `agents`, `agent` and `llm` (also spelled `profile`) and checks the
 * resulting structs, the help text and the kind of each refusal. aa::parsed gives a struct whose
 * `command` is a variant holding the chosen subcommand; std::get takes it out and throws if the
 * parser chose another. aa::help_of and aa::refusal cover the command lines that end in help or an
 * error. The tests share no state, and their order does not matter.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::agent_args_test {

using namespace args_test;

using cli::parser::ErrorKind;

}  // namespace zelk::cmds::agent_args_test

namespace aa = zelk::cmds::agent_args_test;
using zelk::cli::parser::ErrorKind;
using zelk::cmds::Agent;
using zelk::cmds::Agents;
using zelk::cmds::Profile;

TEST(AgentArgs, AgentsSubcommands) {
  EXPECT_TRUE(
      std::holds_alternative<zelk::cmds::AgentsList>(aa::parsed<Agents>({"agents", "ls"}).command));
  // Options that were not given stay unset, so the handler can tell a missing cwd from a given
  // one.
  EXPECT_FALSE(
      std::get<zelk::cmds::AgentsShow>(aa::parsed<Agents>({"agents", "show"}).command).cwd);
  auto add = std::get<zelk::cmds::AgentsAdd>(
      aa::parsed<Agents>({"agents", "add", "scribe", "--description", "notes"}).command);
  EXPECT_EQ(add.name, "scribe");
  EXPECT_EQ(add.description, "notes");
  EXPECT_FALSE(add.short_ || add.cwd);
  auto rm =
      std::get<zelk::cmds::AgentsRemove>(aa::parsed<Agents>({"agents", "rm", "scribe"}).command);
  EXPECT_EQ(rm.name, "scribe");
  EXPECT_FALSE(rm.cwd);
  // Both spellings set the flag, and without either it stays false.
  for (const char* yes : {"-y", "--yes"})
    EXPECT_TRUE(
        std::get<zelk::cmds::AgentsClear>(aa::parsed<Agents>({"agents", "clear", yes}).command)
            .yes);
  EXPECT_FALSE(
      std::get<zelk::cmds::AgentsClear>(aa::parsed<Agents>({"agents", "clear"}).command).yes);
  EXPECT_EQ(
      std::get<zelk::cmds::AgentsBundle>(aa::parsed<Agents>({"agents", "bundle", "b.yml"}).command)
          .bundle_file,
      "b.yml");
}

TEST(AgentArgs, AgentAdd) {
  // Only the required kind is given, so everything checked next is a default.
  auto add = std::get<zelk::cmds::AgentAdd>(aa::parsed<Agent>({"agent", "add", "claude"}).command);
  EXPECT_EQ(add.kind, "claude");
  EXPECT_EQ(add.mode, "stdin-text");
  EXPECT_FALSE(add.no_auth_proxy || add.trust_caller);
  EXPECT_EQ(add.api, "http://127.0.0.1:7878");
  // These options have no default. They are joined in one check, so a failure does not say which
  // of them was set.
  EXPECT_FALSE(add.id || add.cmd || add.workflow || add.short_ || add.provider ||
               add.sandbox_level || add.session_strategy || add.agents_md_mode ||
               add.agents_md_file || add.agents_md_describe);
  // The new struct replaces the old one whole, so nothing from the first parse carries over. `any`
  // passes as a mode because the parser takes that option as free text, while the sandbox level
  // and agents-md mode are held to fixed values, as the refusals below show.
  add = std::get<zelk::cmds::AgentAdd>(
      aa::parsed<Agent>({"agent", "add", "x", "--workflow", "f.yaml", "--mode", "any", "--provider",
                         "any", "--sandbox-level", "L3", "--agents-md-describe", "d",
                         "--session-strategy", "proxy-mediated"})
          .command);
  EXPECT_EQ(add.workflow, "f.yaml");
  EXPECT_EQ(add.mode, "any");
  EXPECT_EQ(add.sandbox_level, "L3");
  EXPECT_EQ(add.session_strategy, "proxy-mediated");
  EXPECT_FALSE(add.agents_md_mode);  // the implication is the handler's
  EXPECT_EQ(add.agents_md_describe, "d");
}

TEST(AgentArgs, AgentOtherSubcommands) {
  auto init = std::get<zelk::cmds::AgentInit>(aa::parsed<Agent>({"agent", "init", "c1"}).command);
  EXPECT_EQ(init.cap_id, "c1");
  EXPECT_FALSE(init.kind);
  EXPECT_EQ(init.api, "http://127.0.0.1:7878");
  for (const char* w : {"ls", "list"})
    EXPECT_TRUE(
        std::holds_alternative<zelk::cmds::AgentList>(aa::parsed<Agent>({"agent", w}).command));
  for (const char* w : {"rm", "remove"})
    EXPECT_EQ(std::get<zelk::cmds::AgentRemove>(aa::parsed<Agent>({"agent", w, "c1"}).command).id,
              "c1");
  EXPECT_TRUE(std::holds_alternative<zelk::cmds::AgentDrivers>(
      aa::parsed<Agent>({"agent", "drivers"}).command));

  // `trust` has subcommands of its own, so a second variant sits inside the first and two std::get
  // calls are needed.
  auto trust =
      std::get<zelk::cmds::AgentTrust>(aa::parsed<Agent>({"agent", "trust", "ls", "c1"}).command);
  EXPECT_EQ(std::get<zelk::cmds::AgentTrustList>(trust.command).cap, "c1");
  trust = std::get<zelk::cmds::AgentTrust>(
      aa::parsed<Agent>({"agent", "trust", "add", "c1", "12D3KooWx"}).command);
  auto tadd = std::get<zelk::cmds::AgentTrustAdd>(trust.command);
  // The peer is kept as plain text; the `rm` line below even passes a lone `p`, so parsing is no
  // proof of a valid peer id.
  EXPECT_EQ(tadd.peer, "12D3KooWx");
  EXPECT_EQ(tadd.api, "http://127.0.0.1:7878");
  trust = std::get<zelk::cmds::AgentTrust>(
      aa::parsed<Agent>({"agent", "trust", "rm", "c1", "p"}).command);
  EXPECT_EQ(std::get<zelk::cmds::AgentTrustRemove>(trust.command).cap, "c1");

  // Only the kind is given, so the token variable and upstream format are defaults. Other kinds,
  // such as `native_cli`, are refused further down.
  for (const char* kind : {"stateless", "proxy-mediated"}) {
    auto s = std::get<zelk::cmds::AgentStrategy>(
        aa::parsed<Agent>({"agent", "strategy", "c1", kind}).command);
    EXPECT_EQ(s.kind, kind);
    EXPECT_EQ(s.token_env, "OPENAI_API_KEY");
    EXPECT_EQ(s.upstream_format, "openai-responses");
  }
}

TEST(AgentArgs, ProfileIsTheHiddenLlmCommand) {
  // The first element spells out its type so that the element type of the whole list can be
  // deduced from it. Both command names and both spellings of the subcommand must give the same
  // struct.
  for (auto words : {std::vector<std::string>{"llm", "list"}, {"llm", "ls"}, {"profile", "list"}})
    EXPECT_TRUE(
        std::holds_alternative<zelk::cmds::ProfileList>(aa::parsed<Profile>(words).command));
  auto add = std::get<zelk::cmds::ProfileAdd>(
      aa::parsed<Profile>({"llm", "add", "claude", "--bin", "/usr/local/bin/claude", "--env", "A=1",
                           "--env", "B=2"})
          .command);
  EXPECT_EQ(add.kind, "claude");
  EXPECT_EQ(add.bin, "/usr/local/bin/claude");
  // A repeated --env adds to the list in the order given, and each pair stays one unsplit string.
  EXPECT_EQ(add.env, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_TRUE(std::get<zelk::cmds::ProfileAdd>(
                  aa::parsed<Profile>({"llm", "add", "k", "--bin", "b"}).command)
                  .env.empty());
  EXPECT_EQ(
      std::get<zelk::cmds::ProfileRemove>(aa::parsed<Profile>({"profile", "rm", "k"}).command).kind,
      "k");
  EXPECT_EQ(
      std::get<zelk::cmds::ProfileShow>(aa::parsed<Profile>({"llm", "show", "k"}).command).kind,
      "k");
}

TEST(AgentArgs, HiddenNamesStayOutOfHelp) {
  // A command is looked for as a help entry: newline, two spaces, name, space. The closing space
  // keeps `agent` from matching `agents`, and a mention inside a sentence does not count.
  std::string top = aa::help_of({"--help"});
  for (const char* w : {"agents", "agent", "llm", "profile"})
    EXPECT_EQ(top.find(std::string("\n  ") + w + " "), std::string::npos) << w;
  struct Case {
    std::vector<std::string> words;
    std::vector<const char*> absent;
  };
  // These patterns have no closing space, so a new visible subcommand that merely begins with `ls`
  // or `rm` would fail the test too.
  const Case cases[] = {
      {{"agents", "--help"}, {"\n  ls", "\n  rm"}},
      {{"agent", "--help"}, {"\n  ls", "\n  rm"}},
      {{"agent", "trust", "--help"}, {"\n  ls", "\n  rm"}},
      {{"llm", "--help"}, {"\n  ls", "\n  rm", "\n  profile"}},
  };
  for (const Case& c : cases) {
    std::string help = aa::help_of(c.words);
    // Finding `list` proves that the help has the layout the patterns assume; otherwise the
    // absence checks could pass on any text.
    EXPECT_NE(help.find("\n  list"), std::string::npos) << help;
    for (const char* a : c.absent) EXPECT_EQ(help.find(a), std::string::npos) << a << help;
  }
}

TEST(AgentArgs, Refusals) {
  struct Case {
    std::vector<std::string> words;
    ErrorKind kind;
  };
  // The conflict between --cmd and --workflow is tried in both orders, since it must not depend on
  // which comes first. A workflow does not stand in for the missing kind, `l3` fails where `L3` is
  // accepted, and a surplus word counts as an unknown argument.
  const Case cases[] = {
      {{"agents"}, ErrorKind::missing_subcommand_help},
      {{"agent"}, ErrorKind::missing_subcommand_help},
      {{"llm"}, ErrorKind::missing_subcommand_help},
      {{"profile"}, ErrorKind::missing_subcommand_help},
      {{"agent", "trust"}, ErrorKind::missing_subcommand_help},
      {{"agents", "add", "scribe"}, ErrorKind::missing_required},
      {{"agents", "remove"}, ErrorKind::missing_required},
      {{"agents", "bundle"}, ErrorKind::missing_required},
      {{"agents", "show", "x"}, ErrorKind::unknown_argument},
      {{"agent", "add", "--workflow", "f.yaml"}, ErrorKind::missing_required},
      {{"agent", "add", "k", "--cmd", "c", "--workflow", "w"}, ErrorKind::argument_conflict},
      {{"agent", "add", "k", "--workflow", "w", "--cmd", "c"}, ErrorKind::argument_conflict},
      {{"agent", "add", "k", "--sandbox-level", "l3"}, ErrorKind::invalid_value},
      {{"agent", "add", "k", "--agents-md-mode", "auto"}, ErrorKind::invalid_value},
      {{"agent", "strategy", "c1", "native_cli"}, ErrorKind::invalid_value},
      {{"agent", "strategy", "c1", "stateless", "--upstream-format", "openai"},
       ErrorKind::invalid_value},
      {{"agent", "trust", "add", "c1"}, ErrorKind::missing_required},
      {{"agent", "drivers", "--api", "u"}, ErrorKind::unknown_argument},
      {{"llm", "add", "claude"}, ErrorKind::missing_required},
      {{"llm", "show"}, ErrorKind::missing_required},
      {{"llm", "remove", "a", "b"}, ErrorKind::unknown_argument},
  };
  for (const Case& c : cases) {
    // The words are joined only to name the case when a check fails; the parser gets them as
    // separate arguments.
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    EXPECT_EQ(aa::refusal(c.words), c.kind) << line;
  }
}
