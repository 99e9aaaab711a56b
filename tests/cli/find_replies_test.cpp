// GET /find replies as each of the four clients reads them: each view requires only the keys
// it uses, and each client has its own answer to a reply that does not decode.
#include <gtest/gtest.h>

#include "cli/cmds/chat/network.h"
#include "cli/cmds/describe.h"
#include "cli/cmds/find.h"
#include "cli/cmds/owner.h"
#include "codec/codec.h"

namespace zelk::cli::cmds {
namespace {

constexpr const char* kReply = R"({
  "query": "translate", "k": 5, "source": "cache",
  "results": [
    {"peerId": "P1", "multiaddrs": ["/ip4/127.0.0.1/tcp/4001"], "similarity": 1,
     "capability": {"id": "tr", "shortDescription": "translates"}, "extra": [1, {"x": null}]},
    {"peerId": "P2", "multiaddrs": [], "similarity": 0.49, "capability": null,
     "lastSeen": "2026-12-12T16:55:09Z"}
  ]
})";

TEST(FindReplies, EveryViewReadsAWellFormedReply) {
  auto hits = find::read_find_reply(kReply);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].similarity, 1.0f);
  EXPECT_EQ(hits[0].capability["id"], "tr");
  EXPECT_FALSE(hits[0].last_seen);
  EXPECT_EQ(hits[1].last_seen, "2026-12-12T16:55:09Z");
  EXPECT_TRUE(hits[1].capability.is_null());

  EXPECT_EQ(describe::read_find_reply(kReply).size(), 2u);
  auto owners = owner::read_find_reply(kReply);
  ASSERT_TRUE(owners);
  EXPECT_EQ((*owners)[1].peer_id, "P2");
  auto probe = chat::network::read_find_reply(kReply);
  ASSERT_TRUE(probe);
  EXPECT_EQ((*probe)[0].multiaddrs.size(), 1u);
}

// One table of replies, and what each of the four views makes of it: the number of hits, or
// the failure (find and describe show no hits for a reply they cannot read).
TEST(FindReplies, ViewsDifferInWhatTheyRequire) {
  struct Case {
    const char* body;
    int find, describe;  // hits
    const char* owner;   // hits as a number, or the error
    const char* probe;
  };
  const Case cases[] = {
      {"{}", 0, 0, "0", "missing field `results` at line 1 column 2"},
      {R"({"results":null})", 0, 0,
       "parse /find response: invalid type: null, expected a sequence at line 1 column 15",
       "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"results":[{"peerId":"P","multiaddrs":[],"similarity":null,"capability":{}}]})", 0, 0,
       "1", "1"},
      {R"({"results":[{"peerId":"P","capability":{}}]})", 0, 0, "1",
       "missing field `multiaddrs` at line 1 column 42"},
      {R"({"results":[{"peerId":"P","multiaddrs":[],"similarity":"high","capability":{}}]})", 0, 0,
       "1", "1"},
      {R"({"results":[],"results":[]})", 0, 0,
       "parse /find response: duplicate field `results` at line 1 column 23",
       "duplicate field `results` at line 1 column 23"},
      // The array forms: a hit of four values is one too many for the two shorter views.
      {R"([[["P",["/ip4/1.2.3.4/tcp/1"],0.5,{}]]])", 1, 1,
       "parse /find response: trailing characters at line 1 column 31",
       "trailing characters at line 1 column 35"},
      {R"({"results":[]} x)", 0, 0, "parse /find response: trailing characters at line 1 column 16",
       "trailing characters at line 1 column 16"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(find::read_find_reply(c.body).size()), c.find) << c.body;
    EXPECT_EQ(static_cast<int>(describe::read_find_reply(c.body).size()), c.describe) << c.body;
    auto o = owner::read_find_reply(c.body);
    EXPECT_EQ(o ? std::to_string(o->size()) : o.error().message(), c.owner) << c.body;
    auto p = chat::network::read_find_reply(c.body);
    EXPECT_EQ(p ? std::to_string(p->size()) : p.error().message(), c.probe) << c.body;
  }
}

TEST(FindReplies, ThresholdPeerFilterAndNoMatchText) {
  auto kept = find::at_least(find::read_find_reply(
                                 R"({"results":[
    {"peerId":"A","multiaddrs":[],"similarity":0.5,"capability":{}},
    {"peerId":"B","multiaddrs":[],"similarity":0.49,"capability":{}}]})"),
                             0.5f);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].peer_id, "A");

  auto on_p2 = describe::read_find_reply(kReply, std::string("P2"));
  ASSERT_EQ(on_p2.size(), 1u);
  EXPECT_EQ(on_p2[0].peer_id, "P2");
  EXPECT_EQ(describe::no_match_message("pdf to text", std::nullopt),
            "No match for \"pdf to text\"");
  EXPECT_EQ(describe::no_match_message("x", std::string("P9")),
            "No match for \"x\" on peerId=P9...");
  EXPECT_EQ(describe::peer_suffix(std::string("12D3KooWAbcdefghijkl")),
            " on peerId=12D3KooWAbcdefgh...");
}

TEST(ChatProbe, RequestPathAndDialAddress) {
  EXPECT_EQ(chat::network::find_path("résumé & cv", 8),
            "/find?query=r%C3%A9sum%C3%A9%20%26%20cv&k=8");
  chat::network::M hit{"PEER", {}, nullptr};
  EXPECT_EQ(chat::network::dial_address(hit), "/p2p/PEER");
  hit.multiaddrs = {"/ip4/1.2.3.4/tcp/1", "/dns/x/tcp/2"};
  EXPECT_EQ(chat::network::dial_address(hit), "/ip4/1.2.3.4/tcp/1/p2p/PEER");
  hit.multiaddrs = {"/ip4/1.2.3.4/tcp/1/p2p/RELAY/p2p-circuit/p2p/PEER"};
  EXPECT_EQ(chat::network::dial_address(hit), hit.multiaddrs[0]);
}

}  // namespace
}  // namespace zelk::cli::cmds
