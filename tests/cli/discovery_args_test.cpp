/*
 * Parses word lists for the find, cmd, owner and describe commands and compares the result with
 * what the command line promises. The helpers from args_support.h give three views of one parse:
 * parsed<T> yields the filled struct, help_of the help text, and refusal the kind of error. Values
 * are checked as the parser leaves them, before a command acts on them, so odd but well-formed
 * input such as a count of 0 counts as accepted here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::discovery_args_test {

using namespace args_test;

using cli::parser::ErrorKind;

}  // namespace zelk::cmds::discovery_args_test

namespace da = zelk::cmds::discovery_args_test;
using zelk::cli::parser::ErrorKind;
using zelk::cmds::Cmd;
using zelk::cmds::Describe;
using zelk::cmds::Find;
using zelk::cmds::Owner;

TEST(DiscoveryArgs, FindDefaults) {
  Find f = da::parsed<Find>({"find"});
  EXPECT_FALSE(f.query);
  EXPECT_FALSE(f.peer_id);
  EXPECT_FALSE(f.cap);
  EXPECT_FALSE(f.alias);
  EXPECT_EQ(f.k, 5u);
  EXPECT_EQ(f.embed, zelk::cmds::kEmbedServiceUrl);
  EXPECT_FALSE(f.threshold);
  EXPECT_FALSE(f.no_save || f.detailed || f.decentralized);

  // The second parse replaces the whole struct, so nothing set here can come from the defaults
  // above.
  f = da::parsed<Find>({"find", "summarise pdfs", "-d", "--no-save", "--decentralized",
                        "--threshold", "1.5", "--k", "0", "--alias", "bob"});
  EXPECT_EQ(f.query, "summarise pdfs");
  EXPECT_TRUE(f.detailed && f.no_save && f.decentralized);
  // 1.5 has an exact binary form, so comparing floats with == is sound.
  EXPECT_EQ(f.threshold, 1.5f);  // no range check at parse time
  EXPECT_EQ(f.k, 0u);
  EXPECT_EQ(f.alias, "bob");
}

TEST(DiscoveryArgs, FindPeerOptionHasAHiddenSpelling) {
  EXPECT_EQ(da::parsed<Find>({"find", "--pid", "P"}).peer_id, "P");
  EXPECT_EQ(da::parsed<Find>({"find", "--peer-id", "P"}).peer_id, "P");
  EXPECT_EQ(da::parsed<Find>({"find", "--peer-id=P"}).peer_id, "P");
  // Both spellings fill peer_id, but the help may show just --pid.
  std::string help = da::help_of({"find", "--help"});
  EXPECT_NE(help.find("--pid <PEER_ID>"), std::string::npos) << help;
  EXPECT_EQ(help.find("--peer-id"), std::string::npos) << help;
}

TEST(DiscoveryArgs, CmdOwnerDescribe) {
  Cmd c = da::parsed<Cmd>({"cmd", "restart"});
  EXPECT_EQ(c.query, "restart");
  EXPECT_EQ(c.k, 3u);
  EXPECT_FALSE(c.threshold);
  EXPECT_EQ(da::parsed<Cmd>({"cmd", "x", "--threshold", "0.25"}).threshold, 0.25f);

  EXPECT_FALSE(da::parsed<Owner>({"owner"}).owner_id);
  EXPECT_EQ(da::parsed<Owner>({"owner", "zelk1o"}).owner_id, "zelk1o");

  Describe d = da::parsed<Describe>({"describe"});
  EXPECT_FALSE(d.capability);
  // An absent peer or query is an empty string, while capability, peer_id and cap test as false
  // when absent.
  EXPECT_EQ(d.peer, "");
  EXPECT_FALSE(d.peer_id);
  EXPECT_FALSE(d.json);
  EXPECT_EQ(d.k, 5u);
  EXPECT_FALSE(d.cap);
  EXPECT_EQ(d.query, "");
  // A leading plus is accepted in a count: "+7" gives 7. The peer address has no peer id and still
  // parses, because addresses are not examined at this stage.
  d = da::parsed<Describe>({"describe", "translate", "--peer-id", "P", "--peer", "/ip4/1.2.3.4",
                            "--query", "q", "--cap", "c", "--json", "--k", "+7"});
  EXPECT_EQ(d.capability, "translate");
  EXPECT_EQ(d.peer_id, "P");
  EXPECT_EQ(d.peer, "/ip4/1.2.3.4");
  EXPECT_EQ(d.query, "q");
  EXPECT_EQ(d.cap, "c");
  EXPECT_TRUE(d.json);
  EXPECT_EQ(d.k, 7u);
}

TEST(DiscoveryArgs, Refusals) {
  struct Case {
    std::vector<std::string> words;
    ErrorKind kind;
  };
  // 18446744073709551616 is 2^64, one more than a 64-bit unsigned count can hold. The --pid and
  // --peer-id pair counts as a repeat because both name one option.
  const Case cases[] = {
      {{"cmd"}, ErrorKind::missing_required},
      {{"find", "--k", "2.5"}, ErrorKind::invalid_value},
      {{"find", "--k", "abc"}, ErrorKind::invalid_value},
      {{"find", "--k=-1"}, ErrorKind::invalid_value},
      {{"find", "--k", "18446744073709551616"}, ErrorKind::invalid_value},
      {{"cmd", "x", "--threshold", "abc"}, ErrorKind::invalid_value},
      {{"find", "--k", "3", "--k", "4"}, ErrorKind::repeated_argument},
      {{"find", "-d", "-d"}, ErrorKind::repeated_argument},
      {{"find", "--pid", "a", "--peer-id", "b"}, ErrorKind::repeated_argument},
      {{"describe", "--detailed"}, ErrorKind::unknown_argument},
      {{"owner", "a", "b"}, ErrorKind::unknown_argument},
  };
  for (const Case& c : cases) {
    // The joined words name the failing case in the test output.
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    EXPECT_EQ(da::refusal(c.words), c.kind) << line;
  }
  // A negative number written as its own word is never a count.
  EXPECT_TRUE(da::refusal({"find", "--k", "-1"}));
}
