// Transport settings, the verbose switch's rule, short peer ids, dialable addresses and the
// wire version check.
#include <gtest/gtest.h>

#include "transport/node_config.h"
#include "transport/version_check.h"

namespace zelk::transport {
namespace {

using node::NodeConfig;

TEST(NodeConfig, DefaultIsCompleteAndFresh) {
  NodeConfig c = NodeConfig::default_config();
  // Asserted, not expected, because the next line indexes the first address.
  ASSERT_EQ(c.listen_addrs.size(), 1u);
  EXPECT_EQ(c.listen_addrs[0].to_string(), "/ip4/0.0.0.0/tcp/0");
  EXPECT_EQ(c.task_timeout_secs, 1800u);
  EXPECT_FALSE(c.keypair.has_value());
  EXPECT_TRUE(c.bootstrap_peers.empty());
  EXPECT_TRUE(c.relay_addrs.empty());
  EXPECT_FALSE(c.agent_version_suffix.has_value());
  EXPECT_TRUE(c.dht_server);
  EXPECT_FALSE(c.enable_mdns);
  EXPECT_FALSE(c.enable_relay_server);
  EXPECT_TRUE(c.enable_relay_client);
}

TEST(VerboseSwitch, OnlyOneAndTrueInAnyCase) {
  for (const char* on : {"1", "true", "TRUE", "TrUe"}) EXPECT_TRUE(node::parse_verbose(on)) << on;
  // Spaces are not trimmed, and "truee" shows that a matching prefix is not enough.
  for (const char* off : {"yes", "on", "2", " 1", "1 ", "true ", "", "truee", "0"})
    EXPECT_FALSE(node::parse_verbose(off)) << "[" << off << "]";
  // A null pointer reads as off, so a caller can pass on a missing value unchecked.
  EXPECT_FALSE(node::parse_verbose(nullptr));
}

TEST(ShortId, LongIdsAreCutShortOnesKept) {
  auto peer = p2p::Keypair::generate().peer_id();
  std::string full = peer.to_string();
  // The length is fixed first because the cut at 46 below gives the last six characters only for
  // an id of 52.
  ASSERT_EQ(full.size(), 52u);
  std::string s = node::short_id(peer);
  EXPECT_EQ(s, full.substr(0, 8) + "\u2026" + full.substr(46));
  EXPECT_EQ(s.size(), 8u + 3u + 6u);  // "…" is three bytes of UTF-8
  // The limit is 24 characters: this text is returned whole, while one more letter makes the next
  // one lose its middle eleven.
  EXPECT_EQ(node::short_id_text("abcdefghijklmnopqrstuvwx"), "abcdefghijklmnopqrstuvwx");
  EXPECT_EQ(node::short_id_text("abcdefghijklmnopqrstuvwxy"), "abcdefgh\u2026tuvwxy");
}

TEST(AddrWithPeerId, AppendsOnlyWithoutAPeerComponent) {
  auto peer = p2p::Keypair::generate().peer_id();
  auto relay = p2p::Keypair::generate().peer_id();
  auto tcp = *p2p::Multiaddr::parse("/ip4/1.2.3.4/tcp/4001");
  EXPECT_EQ(node::addr_with_peer_id(tcp, peer), "/ip4/1.2.3.4/tcp/4001/p2p/" + peer.to_string());
  auto with = *p2p::Multiaddr::parse("/ip4/1.2.3.4/tcp/4001/p2p/" + peer.to_string());
  EXPECT_EQ(node::addr_with_peer_id(with, peer), with.to_string());
  // The only peer component here names the relay, not the peer passed in, yet the address stays as
  // it is: presence decides, not the id.
  auto circuit =
      *p2p::Multiaddr::parse("/ip4/1.2.3.4/tcp/4001/p2p/" + relay.to_string() + "/p2p-circuit");
  EXPECT_EQ(node::addr_with_peer_id(circuit, peer), circuit.to_string());
}

TEST(VersionCheck, ParsesAgentVersions) {
  using version_check::parse_user_agent;
  // Slashes separate the fields; the fourth becomes the extra text and anything after it is
  // dropped.
  auto v = parse_user_agent("zelk/1.0.0/0.1.0-alpha.5/role=bootstrap/more");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->protocol, "1.0.0");
  EXPECT_EQ(v->version, "0.1.0-alpha.5");
  EXPECT_EQ(v->extra, "role=bootstrap");
  EXPECT_EQ(v->alpha, 5u);
  EXPECT_FALSE(parse_user_agent("other/1.0.0/0.1.0-alpha.5"));
  EXPECT_FALSE(parse_user_agent("zelk/1.0.0"));
  // Empty fields are accepted as long as there are three, so this parses with an empty version.
  EXPECT_EQ(parse_user_agent("zelk//")->version, "");
  struct Case {
    const char* version;
    std::optional<std::uint32_t> alpha;
  };
  // The number must fill the rest of the text after "0.1.0-alpha.", with at most a leading plus,
  // and fit 32 bits: 99999999999 is past 4294967295, so it gives no number.
  for (const Case& c :
       {Case{"0.1.0-alpha.+50", 50u}, Case{"0.1.0-alpha.x5", std::nullopt},
        Case{"0.1.0-alpha.", std::nullopt}, Case{"0.1.0-alpha.+", std::nullopt},
        Case{"0.1.0-alpha.-3", std::nullopt}, Case{"0.1.0-alpha.99999999999", std::nullopt},
        Case{"0.2.0-alpha.90", std::nullopt}, Case{"0.1.0-alpha.7a", std::nullopt}}) {
    auto p = parse_user_agent(std::string("zelk/1.0.0/") + c.version);
    // A version without a usable alpha number still parses; only the alpha field is left empty.
    ASSERT_TRUE(p) << c.version;
    EXPECT_EQ(p->alpha, c.alpha) << c.version;
  }
}

TEST(VersionCheck, WarnsFromTenAlphaVersionsApart) {
  // The parse result is dereferenced unchecked, so pass only agents with all three fields.
  auto check = [](const std::string& agent) {
    auto v = version_check::parse_user_agent(agent);
    return version_check::version_check("peer", *v);
  };
  // The limit is inclusive: 93 - 83 = 10 warns, while 92 is nine ahead and stays silent. The same
  // holds behind, with 73 and 74.
  EXPECT_EQ(check("zelk/1.0.0/0.1.0-alpha.93"),
            "[version-drift] peer peer = 0.1.0-alpha.93 (10 alpha versions ahead of ours = "
            "0.1.0-alpha.83); protocol mismatch likely, upgrade recommended");
  EXPECT_FALSE(check("zelk/1.0.0/0.1.0-alpha.92"));
  EXPECT_EQ(check("zelk/1.0.0/0.1.0-alpha.73"),
            "[version-drift] peer peer = 0.1.0-alpha.73 (10 alpha versions behind ours = "
            "0.1.0-alpha.83); protocol mismatch likely, upgrade recommended");
  EXPECT_FALSE(check("zelk/1.0.0/0.1.0-alpha.74"));
  // A different protocol field alone gives no warning, since the alpha distance here is zero.
  EXPECT_FALSE(check("zelk/2.0.0/0.1.0-alpha.83"));
  // "+50" reads as alpha 50: 33 behind ours, which the rule reports.
  EXPECT_NE(check("zelk/1.0.0/0.1.0-alpha.+50")->find("(33 alpha versions behind"),
            std::string::npos);
  EXPECT_FALSE(check("zelk/1.0.0/0.1.0-alpha.x5"));
  // Without the 0.1.0 prefix there is no alpha number to compare, otherwise 10 would count as 73
  // behind.
  EXPECT_FALSE(check("zelk/1.0.0/0.2.0-alpha.10"));
  auto far = check("zelk/1.0.0/0.1.0-alpha.5/role=bootstrap");
  ASSERT_TRUE(far);
  EXPECT_NE(far->find("(78 alpha versions behind ours"), std::string::npos);
  // The distances above are all measured from this 83, so a new own version moves both limits and
  // every expected text.
  EXPECT_EQ(version_check::own_agent_version(), "zelk/1.0.0/0.1.0-alpha.83");
}

}  // namespace
}  // namespace zelk::transport
