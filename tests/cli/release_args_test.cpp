/*
 * Checks the parsing of search, publish-backend, update and ship. ra::parsed turns a list of words
 * into the named command struct, ra::refusal gives the error kind of a rejected line, and
 * ra::help_of returns help text. The tests pin defaults, number ranges and which options may
 * repeat or be combined; none of the commands is run.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::release_args_test {

using namespace args_test;

using cli::parser::ErrorKind;

}  // namespace zelk::cmds::release_args_test

namespace ra = zelk::cmds::release_args_test;
using zelk::cli::parser::ErrorKind;
using zelk::cmds::PublishBackend;
using zelk::cmds::Search;
using zelk::cmds::Ship;
using zelk::cmds::Update;

TEST(ReleaseArgs, Search) {
  Search s = ra::parsed<Search>({"search", "claude"});
  EXPECT_EQ(s.query, "claude");
  EXPECT_FALSE(s.kind);
  EXPECT_FALSE(s.from);
  EXPECT_EQ(s.k, 10u);
  s = ra::parsed<Search>({"search", "claude", "--k", "0", "--kind", "spaceship", "--from", "t"});
  // Zero passes through as given; the parser sets no lower limit above it and does not fall back
  // to the default of 10.
  EXPECT_EQ(s.k, 0u);
  EXPECT_EQ(s.kind, "spaceship");  // not compared with a list
  EXPECT_EQ(s.from, "t");
  EXPECT_EQ(ra::parsed<Search>({"search", "q", "--k", "18446744073709551615"}).k,
            18446744073709551615ull);
}

TEST(ReleaseArgs, PublishBackendKeepsRepeatedHeadersInOrder) {
  PublishBackend p = ra::parsed<PublishBackend>({"publish-backend", "--id", "a", "--description",
                                                 "b", "--header", "A: 1", "--header", "B: 2"});
  EXPECT_EQ(p.id, "a");
  EXPECT_EQ(p.description, "b");
  // Repeating --header collects values in the order given, while a repeated --apply is refused in
  // the table at the end.
  EXPECT_EQ(p.header, (std::vector<std::string>{"A: 1", "B: 2"}));
  EXPECT_EQ(p.kind, "tool");
  EXPECT_EQ(p.concurrency, 1u);
  p = ra::parsed<PublishBackend>({"publish-backend", "--id", "a", "--description", "b"});
  EXPECT_TRUE(p.header.empty());
  // These are true when the option was given at all, so the check proves absence and not merely
  // empty text.
  EXPECT_FALSE(p.short_ || p.schema || p.output_schema || p.task_examples || p.daemon_url ||
               p.backend || p.backend_cmd || p.cwd);
  // Both backends may be given; the handler decides.
  p = ra::parsed<PublishBackend>({"publish-backend", "--id", "a", "--description", "b", "--backend",
                                  "http://x", "--backend-cmd", "run", "--cwd", "/w"});
  EXPECT_EQ(p.backend, "http://x");
  EXPECT_EQ(p.backend_cmd, "run");
  EXPECT_EQ(p.cwd, "/w");
}

TEST(ReleaseArgs, UpdateFlagsAreIndependent) {
  Update u = ra::parsed<Update>({"update"});
  EXPECT_FALSE(u.apply || u.check || u.status);
  EXPECT_FALSE(u.registry || u.pkg);
  // The three flags do not exclude one another in the parser, so code that uses Update must cope
  // with all of them being set.
  u = ra::parsed<Update>(
      {"update", "--apply", "--check", "--status", "--registry", "r", "--pkg", "p"});
  EXPECT_TRUE(u.apply && u.check && u.status);
  EXPECT_EQ(u.registry, "r");
  EXPECT_EQ(u.pkg, "p");
}

TEST(ReleaseArgs, ShipDefaults) {
  Ship s = ra::parsed<Ship>({"ship", "--target", "1.2.3"});
  EXPECT_EQ(s.target, "1.2.3");
  // The two SSH defaults are checked for being present and different, so their actual values can
  // change without touching this test.
  EXPECT_FALSE(s.varnu_ssh.empty());
  EXPECT_FALSE(s.hk_ssh.empty());
  EXPECT_NE(s.varnu_ssh, s.hk_ssh);
  EXPECT_FALSE(s.registry);
  EXPECT_EQ(s.dogfood_min_secs, 600u);
  EXPECT_FALSE(s.dry_run || s.confirm_bump_latest || s.bump_latest_boundary_override);
  // A target of "1" is accepted, so the parser does not demand a three-part version. The explicit
  // 0 replaces the default of 600 seconds.
  s = ra::parsed<Ship>({"ship", "--target", "1", "--dogfood-min-secs", "0", "--dry-run",
                        "--varnu-ssh", "me@h", "--confirm-bump-latest",
                        "--bump-latest-boundary-override"});
  EXPECT_EQ(s.dogfood_min_secs, 0u);
  EXPECT_EQ(s.varnu_ssh, "me@h");
  EXPECT_TRUE(s.dry_run && s.confirm_bump_latest && s.bump_latest_boundary_override);

  std::string help = ra::help_of({"ship", "--help"});
  for (const char* o : {"--target", "--varnu-ssh", "--hk-ssh", "--registry", "--dogfood-min-secs",
                        "--dry-run", "--confirm-bump-latest", "--bump-latest-boundary-override"})
    EXPECT_NE(help.find(o), std::string::npos) << o;
  std::string top = ra::help_of({"--help"});
  // ship and publish-backend parse normally but are left out of the top-level command list. The
  // line break, two spaces and trailing space make the search match a list entry and not a mention
  // inside a sentence.
  EXPECT_EQ(top.find("\n  ship "), std::string::npos);
  EXPECT_EQ(top.find("\n  publish-backend "), std::string::npos);
}

TEST(ReleaseArgs, Refusals) {
  struct Case {
    std::vector<std::string> words;
    ErrorKind kind;
  };
  // The value 18446744073709551616 is 2^64, one more than the field can hold. Writing --k=-1 with
  // "=" ties the negative number to its option, so it is judged as a value.
  const Case cases[] = {
      {{"search"}, ErrorKind::missing_required},
      {{"publish-backend"}, ErrorKind::missing_required},
      {{"publish-backend", "--id", "a"}, ErrorKind::missing_required},
      {{"ship"}, ErrorKind::missing_required},
      {{"search", "q", "--k", "2.5"}, ErrorKind::invalid_value},
      {{"search", "q", "--k", "18446744073709551616"}, ErrorKind::invalid_value},
      {{"search", "q", "--k=-1"}, ErrorKind::invalid_value},
      {{"publish-backend", "--id", "a", "--description", "b", "--concurrency", "many"},
       ErrorKind::invalid_value},
      {{"ship", "--target", "1", "--dogfood-min-secs", "18446744073709551616"},
       ErrorKind::invalid_value},
      {{"update", "--apply", "--apply"}, ErrorKind::repeated_argument},
      {{"update", "now"}, ErrorKind::unknown_argument},
  };
  for (const Case& c : cases) {
    // Joins the words so that a failing case shows the command line it came from.
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    EXPECT_EQ(ra::refusal(c.words), c.kind) << line;
  }
  // As a separate word, -1 could also be read as an option, so the test requires a refusal without
  // fixing its kind.
  EXPECT_TRUE(ra::refusal({"search", "q", "--k", "-1"}));
}
