// Argument lists to filled structures or refusals: the parse engine's rules and the
// declarations of whoami, me, serve, __wrapper_spawn_daemon, call, task, info, mcp and init.
#include <gtest/gtest.h>

#include <cmath>

#include <functional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/cmds/common_args.h"
#include "cli/parser/parse.h"

namespace zelk::cli {
namespace {

using parser::ErrorKind;
using parser::Failure;
using W = std::vector<std::string>;
namespace zc = zelk::cmds;

// Takes the words after the program name, since no test passes one, and hands back either filled
// Args or the Failure. Tests that expect a refusal or a help text use this form.
std::variant<Args, Failure> parse(const W& words) {
  return Args::parse(words);
}

// Unwraps a parse that has to succeed. A refusal is recorded as a non-fatal failure carrying the
// report, and default Args come back, so the calling test goes on and may log further mismatches
// after the real cause.
Args parsed(const W& words) {
  auto r = parse(words);
  if (auto* f = std::get_if<Failure>(&r)) {
    ADD_FAILURE() << "refused: " << f->output;
    return {};
  }
  return std::get<Args>(std::move(r));
}

// Narrows a successful parse to one command structure. A missing command or another alternative
// fails the test and yields a default T, so a bare call whose result is dropped still checks which
// command was chosen.
template <class T>
T command_of(const W& words) {
  Args a = parsed(words);
  // The optional is tested first because holds_alternative needs the variant inside it.
  if (!a.command || !std::holds_alternative<T>(*a.command)) {
    ADD_FAILURE() << "wrong command for " << ::testing::PrintToString(words);
    return T{};
  }
  return std::get<T>(std::move(*a.command));
}

TEST(CommandLine, TopLevelFlagAndNoCommand) {
  // An empty word list is valid: no flag is set, no command is chosen and nothing is refused.
  EXPECT_FALSE(parsed({}).daemon);
  EXPECT_FALSE(parsed({}).command);
  EXPECT_TRUE(parsed({"--daemon"}).daemon);
  EXPECT_TRUE(parsed({"-d"}).daemon);
  // A root flag may stand before the command name and does not hide it.
  Args a = parsed({"-d", "status"});
  EXPECT_TRUE(a.daemon);
  EXPECT_TRUE(a.command && std::holds_alternative<zc::Status>(*a.command));
}

TEST(CommandLine, ServeDefaultsAndOptions) {
  auto s = command_of<zc::Serve>({"serve"});
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(s.api_port, 7878);
  EXPECT_TRUE(s.bootstrap.empty());
  EXPECT_TRUE(s.mdns);
  // announce and no_announce are separate fields with defaults of their own, true and false, and
  // neither is computed from the other.
  EXPECT_TRUE(s.announce);
  EXPECT_FALSE(s.no_announce);
  EXPECT_FALSE(s.no_default_bootstrap);
  EXPECT_FALSE(s.no_sandbox);
  EXPECT_EQ(s.bridge_mode, "stdin-text");
  EXPECT_EQ(s.bridge_output, "text-lines");
  EXPECT_EQ(s.task_timeout, 1800u);
  EXPECT_FALSE(s.bridge);

  // Covers both spellings of an option value, a repeatable option, the largest 16-bit port, a
  // value holding a space and its own equals sign, and a number with a leading plus.
  s = command_of<zc::Serve>({"serve", "--bootstrap", "A", "--bootstrap=B", "--no-announce",
                             "--api-port", "0", "--port", "65535", "--bridge", "x=y --z",
                             "--task-timeout", "+7"});
  // Repeated values collect in the order typed, whichever spelling brought them.
  EXPECT_EQ(s.bootstrap, (W{"A", "B"}));
  // The negative flag leaves announce at its default of true, so code that reads Serve learns
  // about --no-announce from no_announce alone.
  EXPECT_TRUE(s.announce);
  EXPECT_TRUE(s.no_announce);
  EXPECT_EQ(s.api_port, 0);
  EXPECT_EQ(s.port, 65535);
  // The bridge value is one word and stays whole: its equals sign splits nothing, and the --z
  // inside it is not read as an option.
  EXPECT_EQ(s.bridge, "x=y --z");
  EXPECT_EQ(s.task_timeout, 7u);
}

TEST(CommandLine, MeAndWhoami) {
  // The subcommand of me is optional, so the bare word gives an empty command. A bare task is
  // refused instead, as the Refusals table shows.
  EXPECT_FALSE(command_of<zc::Me>({"me"}).command);
  auto r = command_of<zc::Me>({"me", "rotate", "--label", "laptop", "--broadcast"});
  // This has to be fatal, because the next line dereferences the optional.
  ASSERT_TRUE(r.command);
  auto& rot = std::get<zc::IdentityRotate>(*r.command);
  EXPECT_EQ(rot.label, "laptop");
  EXPECT_TRUE(rot.broadcast);
  r = command_of<zc::Me>({"me", "rotate"});
  // An option that was not given stays an empty optional, which keeps it apart from an empty
  // label.
  EXPECT_FALSE(std::get<zc::IdentityRotate>(*r.command).label);
  EXPECT_FALSE(std::get<zc::IdentityRotate>(*r.command).broadcast);
  EXPECT_TRUE(
      std::holds_alternative<zc::IdentityList>(*command_of<zc::Me>({"me", "list"}).command));
  r = command_of<zc::Me>({"me", "revoke", "zelk1abc"});
  EXPECT_EQ(std::get<zc::IdentityRevoke>(*r.command).fingerprint, "zelk1abc");
  command_of<zc::Whoami>({"whoami"});
}

TEST(CommandLine, WrapperAndRestartKeepTrailingWords) {
  // Words that look like options are collected here as plain trailing words, in order and with
  // their hyphens, rather than being refused as unknown.
  EXPECT_EQ(command_of<zc::WrapperSpawnDaemon>(
                {"__wrapper_spawn_daemon", "--port", "0", "--api-port", "7878"})
                .rest,
            (W{"--port", "0", "--api-port", "7878"}));
  EXPECT_TRUE(command_of<zc::WrapperSpawnDaemon>({"__wrapper_spawn_daemon"}).rest.empty());
  // After the first pass-through word everything is kept, --help included.
  EXPECT_EQ(
      command_of<zc::WrapperSpawnDaemon>({"__wrapper_spawn_daemon", "x", "--help", "-h"}).rest,
      (W{"x", "--help", "-h"}));

  // The separator ends option reading and is itself dropped, so serve_args starts at --port.
  auto r = command_of<zc::Restart>({"restart", "--", "--port", "0"});
  EXPECT_EQ(r.serve_args, (W{"--port", "0"}));
  EXPECT_FALSE(r.task_timeout);
  r = command_of<zc::Restart>({"restart"});
  EXPECT_TRUE(r.serve_args.empty());
  EXPECT_FALSE(r.task_timeout);

  // The separator divides the two readers: --persist before it belongs to start, and everything
  // behind it is left for serve.
  auto s = command_of<zc::Start>({"start", "--persist", "--", "--port", "9000", "--bridge", "x=y"});
  EXPECT_TRUE(s.persist);
  EXPECT_EQ(s.serve_args, (W{"--port", "9000", "--bridge", "x=y"}));
  // An option of start itself after the first pass-through word is a pass-through word.
  s = command_of<zc::Start>({"start", "--task-timeout", "5", "--mdns", "--persist"});
  // Traced: --task-timeout takes 5, then --mdns is no option of start and opens the pass-through
  // list, so the --persist behind it lands in serve_args and the flag stays false. The order of
  // the words therefore changes the meaning.
  EXPECT_EQ(s.task_timeout, 5u);
  EXPECT_FALSE(s.persist);
  EXPECT_EQ(s.serve_args, (W{"--mdns", "--persist"}));
}

TEST(CommandLine, CallDefaultsAndOptions) {
  auto c = command_of<zc::Call>({"call"});
  // These values pin the declared defaults. Changing one in the declaration means changing it
  // here, and for k and api in the help test further down as well.
  EXPECT_EQ(c.input, "{}");
  EXPECT_EQ(c.k, 3u);
  EXPECT_EQ(c.timeout, 900u);
  EXPECT_EQ(c.max_retries, 3u);
  EXPECT_EQ(c.max_wait, 60u);
  EXPECT_EQ(c.api, "http://127.0.0.1:7878");
  EXPECT_TRUE(c.attach.empty());
  EXPECT_FALSE(c.validate || c.new_session || c.stream || c.async);
  // Options without a default are optionals, so the command can tell "not given" from any value a
  // user could type.
  EXPECT_FALSE(c.peer || c.peer_id || c.query || c.cap || c.threshold || c.session);

  // --capability is a second spelling that fills cap, and zero is accepted as a retry count.
  c = command_of<zc::Call>({"call", "--capability", "echo", "--attach", "a.pdf", "--attach",
                            "b.png", "--threshold", "1.5", "--max-retries", "0", "--async"});
  EXPECT_EQ(c.cap, "echo");
  EXPECT_EQ(c.attach, (W{"a.pdf", "b.png"}));
  // 1.5 has an exact binary form, so the comparison does not depend on rounding.
  EXPECT_FLOAT_EQ(*c.threshold, 1.5f);
  EXPECT_EQ(c.max_retries, 0u);
  EXPECT_TRUE(c.async);
  // 4294967295 is the largest 32-bit unsigned value. One more, 4294967296, is refused as too large
  // in the Refusals table.
  EXPECT_EQ(command_of<zc::Call>({"call", "--max-retries", "4294967295"}).max_retries, 4294967295u);
  // The equals sign ties the value to its option, so it may begin with a hyphen. As a separate
  // word, -x would be read as an option and --input would lack its value.
  EXPECT_EQ(command_of<zc::Call>({"call", "--input=-x"}).input, "-x");
  // A path value may be any bytes.
  EXPECT_EQ(command_of<zc::Call>({"call", "--attach", "caf\xff.bin"}).attach, (W{"caf\xff.bin"}));
}

TEST(CommandLine, TaskSubcommandsAndGlobalApi) {
  auto t = command_of<zc::Task>({"task", "ls"});
  // The command of task is a plain variant with no optional around it, so the parser has to refuse
  // a task without a subcommand before this structure is used.
  EXPECT_TRUE(std::holds_alternative<zc::TaskList>(t.command));
  EXPECT_EQ(t.api, "http://127.0.0.1:7878");
  t = command_of<zc::Task>({"task", "wait", "T1"});
  EXPECT_EQ(std::get<zc::TaskWait>(t.command).id, "T1");
  EXPECT_FALSE(std::get<zc::TaskWait>(t.command).timeout);
  // --api belongs to task but is also accepted after the nested subcommand. Its value still lands
  // in the outer structure, so the subcommand structures need no field for it.
  t = command_of<zc::Task>({"task", "get", "T1", "--api", "U"});
  EXPECT_EQ(std::get<zc::TaskGet>(t.command).id, "T1");
  EXPECT_EQ(t.api, "U");
  // The same option in front of the subcommand gives the same result.
  t = command_of<zc::Task>({"task", "--api", "U", "get", "T1"});
  EXPECT_EQ(t.api, "U");
  t = command_of<zc::Task>({"task", "wait", "T2", "--timeout", "30"});
  EXPECT_EQ(std::get<zc::TaskWait>(t.command).timeout, 30u);
  for (const char* sub : {"cancel", "logs", "watch"}) {
    auto x = command_of<zc::Task>({"task", sub, "ID"});
    // The numbers pin the order of the alternatives in the variant: cancel is 3, logs 4 and watch
    // 5. Putting a new alternative in front of them shifts the indexes and breaks this check.
    EXPECT_EQ(x.command.index(), std::string_view(sub) == "cancel" ? 3u
                                 : std::string_view(sub) == "logs" ? 4u
                                                                   : 5u);
  }
}

TEST(CommandLine, InfoMcpInit) {
  EXPECT_EQ(command_of<zc::Info>({"info"}).api, "http://127.0.0.1:7878");
  auto m = command_of<zc::Mcp>({"mcp"});
  EXPECT_EQ(m.auto_reply_llm, "auto");
  EXPECT_EQ(m.auto_reply_grace, 10u);
  EXPECT_EQ(m.auto_reply_interval, 5u);
  EXPECT_FALSE(m.auto_reply);
  // One assertion covers all the optionals, so a failure says that some field was set but not
  // which one.
  EXPECT_FALSE(m.http_port || m.mcp_http_port || m.name || m.description || m.callback ||
               m.auto_reply_soul);
  m = command_of<zc::Mcp>({"mcp", "--http", "8080", "--mcp-http", "0"});
  EXPECT_EQ(m.http_port, 8080);
  // Port 0 is a given value and differs from an absent option. Code that reads the field has to
  // test the optional and not the number.
  EXPECT_EQ(m.mcp_http_port, 0);
  auto i = command_of<zc::Init>({"init", "--yes", "--force"});
  EXPECT_TRUE(i.yes && i.force);
}

TEST(CommandLine, AliasesReachTheirCommand) {
  // Both spellings have to arrive at the same structure. The help test below checks that neither
  // is listed at top level.
  command_of<zc::Capabilities>({"caps"});
  command_of<zc::Capabilities>({"capabilities"});
  // tree is the alias of task-tree, which the top-level help names beside the command.
  EXPECT_EQ(command_of<zc::TaskTree>({"tree", "T1"}).task_id, "T1");
  command_of<zc::Profile>({"profile", "list"});
}

// One row of the table below: the words to parse, the kind they must be refused with, and a
// fragment the report must contain. Fragments keep the rows independent of the rest of the
// wording.
struct Refusal {
  W words;
  ErrorKind kind;
  const char* says;  // part of the report
};

TEST(CommandLine, Refusals) {
  // Neighbouring rows show where one kind ends and the next begins. In "--k -1" the -1 looks like
  // an option, so the value is missing; in "--k=-1" it reaches the number parser and is invalid.
  // 4294967296 is 2^32 and 18446744073709551616 is 2^64, each one past its type. A conflict is
  // refused in both orders. A bare task gets its help text as the refusal, while task with only
  // --api gets a short error about the missing subcommand.
  const Refusal cases[] = {
      {{"frobnicate"}, ErrorKind::invalid_subcommand, "unrecognized subcommand 'frobnicate'"},
      {{"--bogus"}, ErrorKind::unknown_argument, "unexpected argument '--bogus' found"},
      {{"call", "--bogus", "x"}, ErrorKind::unknown_argument, "'--bogus'"},
      {{"call", "x"}, ErrorKind::unknown_argument, "unexpected argument 'x' found"},
      {{"-d", "-d"}, ErrorKind::repeated_argument, "cannot be used multiple times"},
      {{"-dd"}, ErrorKind::repeated_argument, "cannot be used multiple times"},
      {{"call", "--input", "x", "--input", "y"}, ErrorKind::repeated_argument, "'--input <INPUT>'"},
      {{"serve", "--bridge", "a", "--bridge", "b"}, ErrorKind::repeated_argument, "--bridge"},
      {{"call", "--stream", "--stream"}, ErrorKind::repeated_argument, "--stream"},
      {{"call", "--k", "-1"}, ErrorKind::missing_value, "a value is required for '--k <K>'"},
      {{"call", "--k=-1"}, ErrorKind::invalid_value, "invalid value '-1' for '--k <K>'"},
      {{"mcp", "--auto-reply-grace", "-5"}, ErrorKind::missing_value, "--auto-reply-grace"},
      {{"call", "--max-retries", "4294967296"}, ErrorKind::invalid_value, "too large"},
      {{"call", "--timeout", "18446744073709551616"}, ErrorKind::invalid_value, "too large"},
      {{"call", "--k", "1.5"}, ErrorKind::invalid_value, "invalid digit"},
      {{"call", "--k", ""}, ErrorKind::invalid_value, "empty string"},
      {{"call", "--threshold", "abc"}, ErrorKind::invalid_value, "--threshold"},
      {{"call", "--input"}, ErrorKind::missing_value, "none was supplied"},
      {{"serve", "--port", "70000"}, ErrorKind::invalid_value, "not in 0..=65535"},
      {{"mcp", "--http", "65536"}, ErrorKind::invalid_value, "--http <HTTP_PORT>"},
      {{"serve", "--announce", "--no-announce"},
       ErrorKind::argument_conflict,
       "cannot be used with"},
      {{"serve", "--no-announce", "--announce"},
       ErrorKind::argument_conflict,
       "cannot be used with"},
      {{"serve", "--mdns=yes"}, ErrorKind::invalid_value, "unexpected value 'yes'"},
      {{"me", "revoke"}, ErrorKind::missing_required, "<FINGERPRINT>"},
      {{"task", "get"}, ErrorKind::missing_required, "<ID>"},
      {{"task", "frob"}, ErrorKind::invalid_subcommand, "unrecognized subcommand 'frob'"},
      {{"task", "--api", "U"}, ErrorKind::missing_subcommand, "requires a subcommand"},
      {{"task"}, ErrorKind::missing_subcommand_help, "Manage long-running async tasks"},
      {{"call", "--input", "caf\xff"}, ErrorKind::invalid_utf8, "invalid UTF-8"},
      {{"serve", "--bootstrap", "\xc3"}, ErrorKind::invalid_utf8, "invalid UTF-8"},
      {{"__wrapper_spawn_daemon", "ok", "\xff"}, ErrorKind::invalid_utf8, "invalid UTF-8"},
      {{"\xff\xfe"}, ErrorKind::invalid_utf8, "invalid UTF-8"},
      {{"--\xff"}, ErrorKind::invalid_utf8, "invalid UTF-8"},
      {{"call", "--capability"}, ErrorKind::missing_value, "none was supplied"},
      // An option with a short name only is not reached through an empty long name.
      {{"log", "raw", "--=5"}, ErrorKind::unknown_argument, "'--=5'"},
  };
  for (const Refusal& c : cases) {
    auto r = parse(c.words);
    auto* f = std::get_if<Failure>(&r);
    // Fatal, because the checks below dereference f. It ends the whole loop at the first accepted
    // row, while a wrong kind or text lets the remaining rows run.
    ASSERT_TRUE(f) << ::testing::PrintToString(c.words);
    EXPECT_EQ(f->kind, c.kind) << ::testing::PrintToString(c.words) << "\n" << f->output;
    EXPECT_NE(f->output.find(c.says), std::string::npos)
        << ::testing::PrintToString(c.words) << "\n"
        << f->output;
    // A refusal exits with 2 and is not meant for standard output, so scripts that read the output
    // do not take an error for a result. Requests for help share the Failure type but exit with 0.
    EXPECT_EQ(f->exit_code(), 2);
    EXPECT_FALSE(f->to_stdout());
  }
}

// Floats read as the usual decimal notation, and the words of infinity and not-a-number.
TEST(CommandLine, FloatValues) {
  // 0.25 is a power of two, so exact equality holds for a float.
  EXPECT_EQ(command_of<zc::Call>({"call", "--threshold", "0.25"}).threshold, 0.25f);
  EXPECT_TRUE(std::isinf(*command_of<zc::Call>({"call", "--threshold", "inf"}).threshold));
  // The negative word needs the equals sign, since a separate word starting with a hyphen would
  // count as an option. Being below zero also rules out not-a-number.
  EXPECT_LT(*command_of<zc::Call>({"call", "--threshold=-Infinity"}).threshold, 0.0f);
  EXPECT_TRUE(std::isnan(*command_of<zc::Call>({"call", "--threshold", "NaN"}).threshold));
  // The largest float is about 3.4e38, so 1e40 overflows. It becomes infinity rather than a
  // refusal, unlike integers, which are refused as too large.
  EXPECT_TRUE(std::isinf(*command_of<zc::Call>({"call", "--threshold", "1e40"}).threshold));
}

// A short-only option's help row shows no empty long name.
TEST(CommandLine, ShortOnlyOptionHelpRow) {
  // Help comes back as the Failure alternative, so its text is read from there even though nothing
  // went wrong.
  auto r = parse({"log", "raw", "--help"});
  const auto& out = std::get<Failure>(r).output;
  EXPECT_NE(out.find("-n <"), std::string::npos) << out;
  // The row must not go on with a comma and bare dashes, which is how an empty long name would
  // show.
  EXPECT_EQ(out.find("-n, --"), std::string::npos) << out;
}

// Checks the two word lists a Failure carries beside its report. They may hold command names and
// option names but no value the user typed, because a value can be a secret such as a key.
TEST(CommandLine, FallbackWordsNeverCarryOptionValues) {
  auto r = parse({"call", "--input", "sk-secret", "--bogus", "x"});
  auto& f = std::get<Failure>(r);
  // Neither the value of --input nor the word after --bogus shows up in the lists.
  EXPECT_EQ(f.command_words, (W{"call"}));
  EXPECT_EQ(f.unrecognised, (W{"--bogus"}));
  r = parse({"frobnicate", "sk-secret"});
  // Only the first unknown word is kept. What follows it could be anything, so it is left out.
  EXPECT_EQ(std::get<Failure>(r).unrecognised, (W{"frobnicate"}));
  EXPECT_TRUE(std::get<Failure>(r).command_words.empty());
  r = parse({"caps", "a", "sk-secret"});
  EXPECT_EQ(std::get<Failure>(r).command_words, (W{"caps"}));
  // A surplus plain word is refused without being listed, since it may itself be a value.
  EXPECT_TRUE(std::get<Failure>(r).unrecognised.empty());
  r = parse({"task", "get", "T1", "--token=sk-secret"});
  EXPECT_EQ(std::get<Failure>(r).command_words, (W{"task", "get"}));
  // The name is cut at the equals sign: --token=sk-secret leaves --token.
  EXPECT_EQ(std::get<Failure>(r).unrecognised, (W{"--token"}));
  r = parse({"call", "-psk-secret"});
  // A short option can have its value attached, so only the hyphen and one letter are kept:
  // -psk-secret leaves -p.
  EXPECT_EQ(std::get<Failure>(r).unrecognised, (W{"-p"}));
  r = parse({"-dpsk"});
  // In the cluster -dpsk the d is a known flag and is consumed. The next letter p is unknown and
  // is reported with a hyphen of its own, without the sk behind it.
  EXPECT_EQ(std::get<Failure>(r).unrecognised, (W{"-p"}));
}

// Help and version requests end parsing as a Failure too, told apart by their kind and by exit
// code 0. Callers have to look at these before treating a Failure as an error.
TEST(CommandLine, HelpAndVersionRequests) {
  struct Case {
    W words;
    ErrorKind kind;
    const char* says;
  };
  // The rows reach the same texts by flag, by the word help in front of a command path, and by
  // help inside a command. An option with its value ahead of --help does not get in the way.
  const Case cases[] = {
      {{"--help"}, ErrorKind::display_help, "Usage: zelk [OPTIONS] [COMMAND]"},
      {{"-h"}, ErrorKind::display_help, "Usage: zelk"},
      {{"help"}, ErrorKind::display_help, "Usage: zelk"},
      {{"-V"}, ErrorKind::display_version, "zelk 0.1.0-alpha.83\n"},
      {{"--version"}, ErrorKind::display_version, "zelk 0.1.0-alpha.83\n"},
      {{"help", "call"}, ErrorKind::display_help, "Usage: zelk call [OPTIONS]"},
      {{"task", "help", "get"}, ErrorKind::display_help, "Usage: zelk task get [OPTIONS] <ID>"},
      {{"help", "task", "get"}, ErrorKind::display_help, "Usage: zelk task get [OPTIONS] <ID>"},
      {{"call", "--input", "x", "--help"}, ErrorKind::display_help, "Usage: zelk call"},
      {{"me", "help"}, ErrorKind::display_help, "Usage: zelk me [OPTIONS] [COMMAND]"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.words);
    auto* f = std::get_if<Failure>(&r);
    ASSERT_TRUE(f) << ::testing::PrintToString(c.words);
    EXPECT_EQ(f->kind, c.kind) << ::testing::PrintToString(c.words);
    EXPECT_NE(f->output.find(c.says), std::string::npos) << f->output;
    EXPECT_EQ(f->exit_code(), 0);
  }
  // `help` and --help give the same text; -V is the root's only.
  auto same = [](const W& a, const W& b) {
    // Compares the complete output, so the two ways of asking cannot drift apart in any line.
    return std::get<Failure>(parse(a)).output == std::get<Failure>(parse(b)).output;
  };
  EXPECT_TRUE(same({"help", "call"}, {"call", "--help"}));
  // get needs an ID, yet asking for its help without one gives the help text, so the request wins
  // over the missing argument.
  EXPECT_TRUE(same({"task", "help", "get"}, {"task", "get", "--help"}));
  // Below the root, -V is an ordinary unknown option.
  EXPECT_EQ(std::get<Failure>(parse({"call", "-V"})).kind, ErrorKind::unknown_argument);
  // Asking for help on a name that does not exist is a refusal and not a help text.
  EXPECT_EQ(std::get<Failure>(parse({"help", "nosuch"})).kind, ErrorKind::invalid_subcommand);
}

// bridge declares no help flag, so the word may be kept for the bridged command or refused. Both
// outcomes pass. What must not happen is that the parser answers with a help text, or hints at a
// --help that does not exist here.
TEST(CommandLine, BridgeHasNoHelpFlag) {
  for (const W& w : {W{"bridge", "--help"}, W{"bridge", "claude", "--help"}, W{"bridge", "-h"}}) {
    auto r = parse(w);
    if (auto* f = std::get_if<Failure>(&r)) {
      EXPECT_NE(f->kind, ErrorKind::display_help) << ::testing::PrintToString(w);
      EXPECT_EQ(f->output.find("For more information, try '--help'"), std::string::npos);
    }
  }
}

// Cuts the command names out of the rendered help and compares them with the full list, so a
// command that is added, hidden or moved has to be changed here too.
TEST(CommandLine, TopLevelHelpListsVisibleCommandsInOrder) {
  std::string help = std::get<Failure>(parse({"--help"})).output;
  std::vector<std::string> listed;
  size_t at = help.find("Commands:\n");
  ASSERT_NE(at, std::string::npos);
  size_t end = help.find("\n\n", at);
  // "Commands:\n" is 10 characters long, so the block starts 10 past the heading and runs up to
  // the blank line that ends the section.
  std::string block = help.substr(at + 10, end - at - 10);
  for (size_t p = 0; p < block.size();) {
    size_t nl = block.find('\n', p);
    // The last row has no newline left in the block, so the length npos takes the rest of the
    // string.
    std::string line = block.substr(p, nl == std::string::npos ? std::string::npos : nl - p);
    size_t s = line.find_first_not_of(' ');
    // The name runs from the first character that is not a space to the next space. The
    // description behind it is ignored.
    listed.push_back(line.substr(s, line.find(' ', s) - s));
    // Has to leave here on the last row, since nl + 1 would wrap to 0 and start the loop again
    // from the top.
    if (nl == std::string::npos) break;
    p = nl + 1;
  }
  const W expected = {"me",
                      "call",
                      "task",
                      "trust",
                      "enroll",
                      "find",
                      "cmd",
                      "owner",
                      "describe",
                      "publish",
                      "tap",
                      "install",
                      "search",
                      "update",
                      "backup",
                      "sessions",
                      "transcript",
                      "cleanup-zombies",
                      "auth",
                      "approvals",
                      "sandbox",
                      "stop",
                      "restart",
                      "status",
                      "ps",
                      "watch",
                      "share",
                      "log",
                      "install-skill",
                      "doctor",
                      "cap",
                      "quota",
                      "roundtable",
                      "action",
                      "inspect",
                      "delegate",
                      "workflow",
                      "room",
                      "task-tree",
                      "visibility-purge",
                      "chat",
                      "help"};
  EXPECT_EQ(listed, expected);
  EXPECT_NE(help.find("[aliases: tree]"), std::string::npos);
  // Each name is searched with two spaces before and one after it, the shape of a list row, so the
  // same word inside a description does not count.
  for (const char* hidden : {"caps", "capabilities", "profile", "whoami", "serve"})
    EXPECT_EQ(help.find(std::string("  ") + hidden + " "), std::string::npos) << hidden;
}

// The names the command line is matched against and the declarations they build are two
// lists in one order: each top-level command declares the name it is chosen by.
TEST(CommandLine, EveryTopLevelNameDeclaresItsOwnCommand) {
  const parser::CommandDecl& root = Args::declaration();
  // Without this an empty declaration would run the loop zero times and pass.
  ASSERT_FALSE(root.subcommands.empty());
  // Inserting a command into only one of the lists makes every later index disagree; the printed
  // index of the first failure shows where.
  for (std::size_t i = 0; i < root.subcommands.size(); ++i)
    EXPECT_EQ(root.subcommands[i].name, Args::command_name(i)) << i;
}

TEST(CommandLine, HelpShowsValueNamesDefaultsAndHidesAliases) {
  std::string call = std::get<Failure>(parse({"call", "--help"})).output;
  EXPECT_NE(call.find("--attach <PATH>"), std::string::npos);
  EXPECT_NE(call.find("[default: 3]"), std::string::npos);
  EXPECT_NE(call.find("[default: http://127.0.0.1:7878]"), std::string::npos);
  // The second spelling works on the command line but has no row in the help.
  EXPECT_EQ(call.find("--capability"), std::string::npos);
  std::string mcp = std::get<Failure>(parse({"mcp", "-h"})).output;
  // The name in angle brackets is declared apart from the option name, so --http shows HTTP_PORT
  // and not HTTP.
  EXPECT_NE(mcp.find("--http <HTTP_PORT>"), std::string::npos);
  EXPECT_NE(mcp.find("--mcp-http <MCP_HTTP_PORT>"), std::string::npos);
  std::string task = std::get<Failure>(parse({"task", "--help"})).output;
  // ls is accepted for the list subcommand but does not get a row of its own.
  EXPECT_EQ(task.find("  ls "), std::string::npos);
}

// A declaration with an environment fallback shows the variable's name and never its value.
struct Secretive {
  std::optional<std::string> token;
};

TEST(CommandLine, EnvironmentFallbackShownByNameOnly) {
  auto c = parser::command<Secretive>("x").arg(
      parser::opt("token", &Secretive::token).env("ZELK_TEST_SECRET_TOKEN").help("Token"));
  ::setenv("ZELK_TEST_SECRET_TOKEN", "hunter2-secret", 1);
  // render_help takes the chain of declarations from the root to the command. This command stands
  // alone, so the chain has one entry.
  const parser::CommandDecl* path[] = {&c.d};
  std::string help = parser::render_help(path, true);
  EXPECT_NE(help.find("[env: ZELK_TEST_SECRET_TOKEN]"), std::string::npos);
  // The variable is set before the help is rendered, so this would catch its value leaking into
  // the text.
  EXPECT_EQ(help.find("hunter2"), std::string::npos);
  auto r = parser::parse(c.d, std::vector<std::string>{});
  auto& m = std::get<parser::Matches>(r);
  Secretive s;
  // fill returns an optional Failure, so an empty result means success.
  EXPECT_FALSE(parser::fill(c.d, m, &s));
  // With no words given, the value can only have come from the environment, so hiding it in the
  // help does not keep it from the command.
  EXPECT_EQ(s.token, "hunter2-secret");
  ::unsetenv("ZELK_TEST_SECRET_TOKEN");
}

// The fillers' own errors (reachable only through a parse result that the engine did not
// make): a missing subcommand and a missing plain value.
TEST(CommandLine, FillerErrors) {
  // The matches are built by hand because parse refuses such input earlier. The declarations
  // inside them are borrowed pointers into the root, while each nested level is owned by the one
  // above it.
  const parser::CommandDecl& root = Args::declaration();
  parser::Matches m;
  m.command = &root;
  m.subcommand = std::make_unique<parser::Matches>();
  // task is chosen but has no nested match, a state its structure cannot represent.
  m.subcommand->command = root.find_subcommand("task");
  Args a;
  auto f = parser::fill(root, m, &a);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, ErrorKind::missing_subcommand);
  // This checks message and not output, since the fillers report their errors without a rendered
  // usage text.
  EXPECT_NE(f->message.find("a subcommand is required but one was not provided"),
            std::string::npos);

  parser::Matches g;
  g.command = &root;
  g.subcommand = std::make_unique<parser::Matches>();
  g.subcommand->command = root.find_subcommand("me");
  g.subcommand->subcommand = std::make_unique<parser::Matches>();
  // Three levels deep, root to me to revoke, with no value stored for the fingerprint that revoke
  // needs.
  g.subcommand->subcommand->command = root.find_subcommand("me")->find_subcommand("revoke");
  f = parser::fill(root, g, &a);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, ErrorKind::missing_required);
  EXPECT_NE(f->message.find("the following required argument was not provided: fingerprint"),
            std::string::npos);
}

}  // namespace
}  // namespace zelk::cli

namespace zelk::cli {
namespace {

// The value sets, and an option bound to one: exact names, refusals listing the names.
struct WithMode {
  // The initial values matter: transport starts as sse here while its option declares stdio, which
  // lets the test see which of the two wins.
  zelk::cmds::ChatMode mode = zelk::cmds::ChatMode::sticky;
  std::optional<zelk::cmds::GrantSort> sort;
  zelk::cmds::McpTransport transport = zelk::cmds::McpTransport::sse;
};

TEST(ValueSets, NamesInOrderAndExactMatch) {
  using zelk::cmds::ChatMode;
  using zelk::cmds::GrantSort;
  // The order of the names is fixed as well, because help and refusals print them in this order.
  EXPECT_EQ(parser::value_names<ChatMode>(),
            (std::vector<std::string>{"sticky", "route", "broadcast", "roundtable"}));
  EXPECT_EQ(*parser::parse_value<GrantSort>("until"), GrantSort::until);
  // The user types a hyphen where the enumerator has an underscore.
  EXPECT_EQ(*parser::parse_value<GrantSort>("granted-at"), GrantSort::granted_at);
  auto bad = parser::parse_value<GrantSort>("newest");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("[possible values: until, granted-at]"), std::string::npos);
  // Matching is exact, so a capital letter is enough for a refusal.
  EXPECT_FALSE(parser::parse_value<ChatMode>("Sticky"));

  auto c = parser::command<WithMode>("x")
               .arg(parser::opt("mode", &WithMode::mode).default_text("sticky"))
               .arg(parser::opt("sort", &WithMode::sort))
               .arg(parser::opt("transport", &WithMode::transport).default_text("stdio"));
  // Runs both stages as the real command line does, parse and then fill, and returns whichever
  // Failure comes first. Tests can then treat the pair as one step.
  auto fill = [&](std::vector<std::string> words) -> std::variant<WithMode, Failure> {
    auto r = parser::parse(c.d, words);
    if (auto* f = std::get_if<Failure>(&r)) return *f;
    WithMode w;
    if (auto f = parser::fill(c.d, std::get<parser::Matches>(r), &w)) return *f;
    return w;
  };
  auto w = std::get<WithMode>(fill({}));
  EXPECT_EQ(w.mode, ChatMode::sticky);
  EXPECT_FALSE(w.sort);
  // The declared default text is parsed and overwrites the member's initial sse, so the
  // declaration decides and not the structure.
  EXPECT_EQ(w.transport, zelk::cmds::McpTransport::stdio);
  w = std::get<WithMode>(fill({"--mode", "roundtable", "--sort", "until"}));
  EXPECT_EQ(w.mode, ChatMode::roundtable);
  EXPECT_EQ(w.sort, GrantSort::until);
  auto f = std::get<Failure>(fill({"--mode", "Sticky"}));
  EXPECT_EQ(f.kind, ErrorKind::invalid_value);
  // The refusal names the option with its value name, then lists every accepted name on the next
  // line.
  EXPECT_NE(f.output.find("invalid value 'Sticky' for '--mode <MODE>'\n  [possible values: "
                          "sticky, route, broadcast, roundtable]"),
            std::string::npos)
      << f.output;
  const parser::CommandDecl* path[] = {&c.d};
  EXPECT_NE(parser::render_help(path, false).find("[possible values: until, granted-at]"),
            std::string::npos);
}

}  // namespace
}  // namespace zelk::cli
