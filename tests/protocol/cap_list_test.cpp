/*
 * Checks how capability lists, announcements and publisher entries are written and read as CBOR
 * and JSON, and which capabilities a responder shows to a given caller. The codec tests pin exact
 * bytes, texts and error messages, so renaming a member, reordering members or changing when one
 * is left out breaks them. Error columns in the JSON cases count from one and point at the last
 * character read when the fault was found. The responder test is one sequence over a single node
 * whose settings build up from step to step, so its order matters.
 */
#include "protocol/cap_list.h"

#include <gtest/gtest.h>

#include "cbor_builder.h"
#include "codec/codec.h"

namespace zelk::protocol {
namespace {

using identity::owner_cert::OwnershipCert;
using testing::CborBuilder;
using testing::hex;
using testing::text_hex;

// A certificate of `peer`'s agent; the tests below let the owner key text stand for the
// owner's fingerprint.
OwnershipCert cert_for(std::string peer, std::string owner = std::string(44, 'A')) {
  // The default owner and the last member are filler text of fixed length. The codec tests just
  // carry them, and the responder test judges a certificate by its peer and owner through its own
  // hook.
  return {1, std::move(peer), std::move(owner), "2024-05-01T08:00:00+00:00", std::string(88, 'B')};
}

TEST(CapList, RequestLayout) {
  // 0xa0 is a map of zero pairs: an absent certificate is left out, not written as null.
  EXPECT_EQ(codec::to_cbor(CapListRequest{}), std::vector<std::uint8_t>{0xa0});
  auto with_cert = codec::to_cbor(CapListRequest{cert_for("p")});
  // Compares the first 26 hex digits: 2 for the one-pair map, 22 for the key (a length byte and
  // ten letters), 2 for the header of the certificate's five-pair map.
  EXPECT_EQ(hex(with_cert).substr(0, 2 + text_hex("callerCert").size() + 2),
            "a1" + text_hex("callerCert") + "a5");
  EXPECT_EQ(*codec::from_cbor<CapListRequest>(with_cert), CapListRequest{cert_for("p")});
  // 0xbf opens a map of indefinite length and 0xff closes it, so the reader must take an empty map
  // in this form as well as 0xa0.
  EXPECT_EQ(*codec::from_cbor<CapListRequest>(std::vector<std::uint8_t>{0xbf, 0xff}),
            CapListRequest{});
  CborBuilder null_cert;
  // 0xf6 is CBOR null, which reads as no certificate; the unknown key after it is skipped.
  null_cert.map(2).text("callerCert").raw({0xf6}).kv("other", "x");
  EXPECT_EQ(*codec::from_cbor<CapListRequest>(null_cert.bytes), CapListRequest{});
}

TEST(CapList, EntryLayoutAndMembers) {
  RegistryCapability echo{"echo", "Echo"};
  auto bytes = codec::to_cbor(echo);
  // 31 bytes: 1 for the map header, 3 for "id", 5 for "echo", 17 for "shortDescription" and 5 for
  // "Echo". Every unset member costs nothing.
  EXPECT_EQ(bytes.size(), 31u);
  EXPECT_EQ(hex(bytes), "a2626964646563686f70" + hex(as_bytes("shortDescription")) + "644563686f");
  echo.task_examples = std::vector<std::string>{};
  // An optional list that is set but empty is still written, as 0x80. The empty accepts list is a
  // plain list and is left out instead.
  EXPECT_NE(hex(codec::to_cbor(echo)).find(text_hex("taskExamples") + "80"), std::string::npos);
  EXPECT_EQ(codec::to_json(echo).find("accepts"), std::string::npos);

  struct Case {
    std::string json, error;  // empty error: reads
  };
  for (const Case& c : {
           // "emits" is a second name for experimentalEmits, so giving both is a duplicate,
           // reported under the main name. It is raised at column 66, the closing quote of the
           // second key, before that key's value is read. A null description reads as absent,
           // while a null accepts fails because that member is a list and not an optional. A
           // missing member is noticed at the closing brace of its own object: column 57 is the
           // inner brace of vectorF32, not the end of the text.
           Case{R"({"id":"e","shortDescription":"E","emits":["x"]})", ""},
           Case{R"({"id":"e","shortDescription":"E","description":null})", ""},
           Case{R"({"id":"e","shortDescription":"E","reachabilityHint":"loopback_only"})", ""},
           Case{R"({"id":"e","shortDescription":"E","emits":["x"],"experimentalEmits":["y"]})",
                "duplicate field `experimentalEmits` at line 1 column 66"},
           Case{R"({"id":"e","shortDescription":"E","accepts":null})",
                "invalid type: null, expected a sequence at line 1 column 47"},
           Case{R"({"id":"e","shortDescription":"E","reachabilityHint":"lan"})",
                "unknown variant `lan`, expected one of `direct`, `relay`, `loopback_only`, "
                "`unknown` at line 1 column 57"},
           Case{R"({"id":"e"})", "missing field `shortDescription` at line 1 column 10"},
           Case{R"({"id":"e","shortDescription":"E","vectorF32":{"b":"AAAA"}})",
                "missing field `n` at line 1 column 57"},
       }) {
    auto r = codec::from_json<RegistryCapability>(c.json);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // good result.
      EXPECT_TRUE(r) << c.json << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message(), c.error) << c.json;
    }
  }
  auto emits =
      codec::from_json<RegistryCapability>(R"({"id":"e","shortDescription":"E","emits":["x"]})");
  EXPECT_EQ(emits->experimental_emits, std::vector<std::string>{"x"});
}

TEST(CapList, ReplyRoundTripsAndFailsWhole) {
  // Sets members of many shapes at once so that one round trip covers nested structs, lists, raw
  // JSON and an enum. The sixth value is the output schema, given as JSON null.
  RegistryCapability full{"e",
                          "E",
                          "d",
                          std::vector<std::string>{"t"},
                          nlohmann::json::object(),
                          nullptr,
                          CapabilityKind::agent};
  full.derived_tags = DerivedTags{{"x"}};
  full.workflow_def = workflow_types::spec::WorkflowDef{"w", "", {}, {{"n", "r", "i"}}};
  full.accepts = {"*/*"};
  full.tool_policy = ToolPolicy{};
  full.owner_cert = cert_for("p");
  CapListReply reply{{full, RegistryCapability{"x", "X"}}, {"/ip4/1.2.3.4/tcp/1/p2p/p"}};
  auto back = codec::from_cbor<CapListReply>(codec::to_cbor(reply));
  ASSERT_TRUE(back) << back.error().message();
  // A null schema travels as an empty array.
  reply.capabilities[0].output_schema = nlohmann::json::array();
  // The debug texts compare both entries and the addresses in one go, after the expected schema
  // was changed to the form it has once read back.
  EXPECT_EQ(codec::to_debug(*back), codec::to_debug(reply));
  // Both lists of a reply are written even when empty, unlike an entry's accepts, because the
  // reader requires them.
  EXPECT_EQ(hex(codec::to_cbor(CapListReply{})),
            "a2" + text_hex("capabilities") + "80" + text_hex("multiaddrs") + "80");

  CborBuilder no_addrs;
  no_addrs.map(1).text("capabilities").array(0);
  EXPECT_EQ(codec::from_cbor<CapListReply>(no_addrs.bytes).error().message(),
            "missing field `multiaddrs`");
  CborBuilder bad_entry;
  bad_entry.map(2).text("capabilities").array(2);
  bad_entry.map(2).kv("id", "a").kv("shortDescription", "A");
  // The second entry lacks its short description. The good entry before it does not save the
  // reply: one bad entry fails the whole list. CBOR errors carry no line or column.
  bad_entry.map(1).kv("id", "b");
  bad_entry.text("multiaddrs").array(0);
  EXPECT_EQ(codec::from_cbor<CapListReply>(bad_entry.bytes).error().message(),
            "missing field `shortDescription`");
}

// Inside a workflow's nodes and inputs, the value of an unknown key is skipped whole, tags
// and other items the readers never take included; anywhere else a tag still fails.
TEST(CapList, UnknownKeysOfWorkflowElementsAreSkippedWholeTagsIncluded) {
  // tag 32 (a URI) around a text; tag 55799 around tag 1 around an integer; a half float;
  // the simple value 16.
  const std::vector<std::uint8_t> tagged = {0xd8, 0x20, 0x61, 'u'};
  // The tag 32 item comes first in the array, so a reader that does not skip the array stops
  // there, and each failing case below gives the same message.
  CborBuilder odd;
  odd.array(4).raw(tagged).raw({0xd9, 0xd9, 0xf7, 0xc1, 0x1a, 0x65, 0x53, 0xf1, 0x00});
  odd.raw({0xf9, 0x3c, 0x00, 0xf0});

  // A reply with one workflow cap; `where` says whose map gets the extra key "x-note".
  enum class Where { node, input, node_role, workflow, entry };
  auto reply = [&](Where where) {
    CborBuilder b;
    b.map(2).text("capabilities").array(1);
    // A definite-length map header must state its exact number of pairs, so each count grows by
    // one where the extra key goes in. For node_role the count stays, since only the value of an
    // existing key changes.
    b.map(where == Where::entry ? 4 : 3).kv("id", "w").kv("shortDescription", "W");
    if (where == Where::entry) b.text("x-note").raw(odd.bytes);
    b.text("workflowDef").map(where == Where::workflow ? 4 : 3).kv("name", "wf");
    if (where == Where::workflow) b.text("x-note").raw(odd.bytes);
    b.text("inputs").array(1).map(where == Where::input ? 2 : 1).kv("name", "topic");
    if (where == Where::input) b.text("x-note").raw(odd.bytes);
    b.text("nodes").array(1).map(where == Where::node ? 4 : 3).kv("id", "n1").kv("input", "i");
    if (where == Where::node_role)
      b.text("role").raw(tagged);
    else
      b.kv("role", "r");
    // Wraps the odd items in one more map, so the skip has to go down through nested containers
    // and still land on the next real key.
    if (where == Where::node) b.text("x-note").map(1).text("deep").raw(odd.bytes);
    b.text("multiaddrs").array(0);
    return codec::from_cbor<CapListReply>(b.bytes);
  };
  for (Where where : {Where::node, Where::input}) {
    auto r = reply(where);
    ASSERT_TRUE(r) << r.error().message();
    const auto& wf = r->capabilities.at(0).workflow_def;
    ASSERT_TRUE(wf);
    EXPECT_EQ(wf->nodes.at(0).id, "n1");
    EXPECT_EQ(wf->nodes.at(0).role, "r");
    // The bytes hold no critical key, so this is the default.
    EXPECT_TRUE(wf->nodes.at(0).critical);
    EXPECT_EQ(wf->inputs.at(0).name, "topic");
  }
  // A tag as the value of the known key role fails, since it is read and not skipped. Unknown keys
  // of the workflow itself or of the entry do not get the lenient skip either.
  for (Where where : {Where::node_role, Where::workflow, Where::entry}) {
    auto r = reply(where);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "tag 32 is not supported");
  }
}

TEST(CapList, VectorAndReachability) {
  SerializedVector v{"AAAAAAAAAAAAAAAA", 3};
  // Going through a JSON value sorts the keys, hence b, m, n. Without its third member the vector
  // is written as a two-pair map, 0xa2.
  EXPECT_EQ(codec::to_json(codec::to_value(SerializedVector{"b", 3, "m"})),
            R"({"b":"b","m":"m","n":3})");
  EXPECT_EQ(codec::to_cbor(v)[0], 0xa2);
  // No address gives unknown, circuit addresses alone give relay, and a single address without
  // p2p-circuit is enough for direct.
  EXPECT_EQ(reachability_of({}), Reachability::unknown);
  EXPECT_EQ(reachability_of({"/ip4/1.2.3.4/tcp/1/p2p/R/p2p-circuit/p2p/me"}), Reachability::relay);
  EXPECT_EQ(reachability_of({"/ip4/1.2.3.4/tcp/1/p2p/R/p2p-circuit/p2p/me", "/ip4/5.6.7.8/tcp/2"}),
            Reachability::direct);
}

TEST(CapList, ResponderAnswersByVisibility) {
  CapabilityDescriptor open{"open", "Open", "d", nullptr, nullptr};
  open.latency_ms = 5;
  CapabilityDescriptor owners_only{"owners", "Owners", "d", nullptr, nullptr};
  CapabilityDescriptor peer_only{"peer", "Peer", "d", nullptr, nullptr};
  CapListResponder node;
  // Each cap carries its own allowed peers, then its own allowed owners. With both empty the cap
  // is open to any caller let in.
  node.caps = {{open}, {owners_only, {}, {"owner-fp"}}, {peer_only, {"friend"}, {}}};
  node.multiaddrs = {"/ip4/1.2.3.4/tcp/1/p2p/me"};
  // Stands in for real certificate checking: the certificate must name the caller, and its owner
  // must be in the set passed in.
  node.cert_accepted = [](const OwnershipCert& c, std::string_view caller,
                          const std::set<std::string>& owners) {
    return c.agent_peer_id == caller && owners.contains(c.owner_pubkey);
  };
  auto ids = [](const CapListReply& r) {
    std::vector<std::string> out;
    for (const auto& e : r.capabilities) out.push_back(e.id);
    return out;
  };
  using Ids = std::vector<std::string>;

  // Public: every cap, certificate or not; entries carry no latency, vector, cert or hint.
  auto pub = node.answer(CapListRequest{}, "stranger");
  EXPECT_EQ(ids(pub), (Ids{"open", "owners", "peer"}));
  EXPECT_EQ(pub.multiaddrs, node.multiaddrs);
  EXPECT_FALSE(pub.capabilities[0].vector_f32 || pub.capabilities[0].owner_cert ||
               pub.capabilities[0].reachability_hint);

  node.public_visibility = false;
  auto no_cert = node.answer(CapListRequest{}, "stranger");
  // A caller without a certificate gets no addresses either, whereas the refused certificate
  // further down still gets the node's addresses.
  EXPECT_TRUE(no_cert.capabilities.empty() && no_cert.multiaddrs.empty());
  // No allow-lists configured: a caller with a certificate passes; restricted caps need a match.
  EXPECT_EQ(ids(node.answer(CapListRequest{cert_for("stranger")}, "stranger")), Ids{"open"});
  EXPECT_EQ(ids(node.answer(CapListRequest{cert_for("friend")}, "friend")), (Ids{"open", "peer"}));
  // This setting stays in force for the remaining steps.
  node.allowed_owners = std::set<std::string>{"owner-fp"};
  auto owner = node.answer(CapListRequest{cert_for("agent", "owner-fp")}, "agent");
  EXPECT_EQ(ids(owner), (Ids{"open", "owners"}));
  // A certificate bound to another peer is not accepted.
  auto stolen = node.answer(CapListRequest{cert_for("agent", "owner-fp")}, "thief");
  EXPECT_TRUE(stolen.capabilities.empty());
  EXPECT_EQ(stolen.multiaddrs, node.multiaddrs);
  node.allowed_peers = std::set<std::string>{"friend"};
  // The certificate names "x", so it fails the hook for this caller. The peer allow-list lets
  // "friend" in by itself, and the same peer name opens the "peer" cap.
  EXPECT_EQ(ids(node.answer(CapListRequest{cert_for("x")}, "friend")), (Ids{"open", "peer"}));
}

TEST(CapList, Announcements) {
  RegisterAnnouncement reg{"me", {"/ip4/1.2.3.4/tcp/1/p2p/me"}, {RegistryCapability{"e", "E"}}};
  reg.capabilities[0].reachability_hint = Reachability::direct;
  std::string text = register_announcement_text(reg);
  // Keys come out sorted at every level, so "type" is last; the text is compared exactly.
  EXPECT_EQ(
      text,
      R"({"capabilities":[{"id":"e","reachabilityHint":"direct","shortDescription":"E"}],"multiaddrs":["/ip4/1.2.3.4/tcp/1/p2p/me"],"peerId":"me","type":"register"})");
  auto read = read_announcement(text);
  ASSERT_TRUE(read) << read.error().message();
  // The result has two layers: an error for text that cannot be parsed, and an empty optional for
  // an announcement of another type.
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(std::get<RegisterAnnouncement>(**read), reg);

  UnregisterAnnouncement unreg{"me", {"a", "b"}};
  EXPECT_EQ(unregister_announcement_text(unreg),
            R"({"capabilities":[{"id":"a"},{"id":"b"}],"peerId":"me","type":"unregister"})");
  // Read back, id-only elements are not entries: the list counts as empty (every cap).
  EXPECT_EQ(
      std::get<UnregisterAnnouncement>(**read_announcement(unregister_announcement_text(unreg))),
      (UnregisterAnnouncement{"me", {}}));

  struct Case {
    std::string text;
    std::optional<Announcement> want;
  };
  for (
      const Case& c : {
          // Capability lists are read all or nothing: one element that is not a full entry empties
          // the list, even when "a" beside it is good. An entry may be an object or an array such
          // as ["b","B"], and an unregister keeps just the ids. Addresses are filtered one by one
          // instead, so ["/a",5,"/b"] keeps two. A peerId that is not text leaves the default, and
          // an unknown type yields no announcement without being an error.
          Case{R"({"type":"unregister","peerId":"p"})", UnregisterAnnouncement{"p", {}}},
          Case{R"({"type":"unregister","peerId":"p","capabilities":[{"id":"a"},{"x":1}]})",
               UnregisterAnnouncement{"p", {}}},
          Case{
              R"({"type":"unregister","peerId":"p","capabilities":[{"id":"a","shortDescription":"A"},["b","B"]]})",
              UnregisterAnnouncement{"p", {"a", "b"}}},
          Case{
              R"({"type":"register","peerId":"p","multiaddrs":["/a",5,"/b"],"capabilities":[{"id":"a","shortDescription":"A"},{"id":"b"}]})",
              RegisterAnnouncement{"p", {"/a", "/b"}, {}}},
          Case{R"({"type":"register","peerId":7})", RegisterAnnouncement{}},
          Case{R"({"type":"update","peerId":"p"})", std::nullopt},
      }) {
    auto r = read_announcement(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
  auto bad = read_announcement("{not json");
  ASSERT_FALSE(bad);
}

TEST(CapList, PublisherCapability) {
  auto r = codec::from_json<PublisherCapability>(
      R"({"id":"a","description":"d","optional_reverse_tools":["x"],"kind":"service"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->optional_reverse_tools, std::vector<std::string>{"x"});
  EXPECT_EQ(r->kind, "service");
  // The snake_case name is accepted on reading, but the camelCase one is written. Members keep a
  // fixed order here and are not sorted.
  EXPECT_EQ(codec::to_json(*r),
            R"({"id":"a","kind":"service","description":"d","optionalReverseTools":["x"]})");
  auto missing = codec::from_json<PublisherCapability>(R"({"id":"a"})");
  EXPECT_EQ(missing.error().message(), "missing field `description` at line 1 column 10");
  auto both = codec::from_json<PublisherCapability>(
      R"({"id":"a","description":"d","optional_reverse_tools":[],"optionalReverseTools":[]})");
  ASSERT_FALSE(both);
  // The first 39 characters end just after the field name, so the position is left out of the
  // comparison.
  EXPECT_EQ(both.error().message().substr(0, 39), "duplicate field `optionalReverseTools` ");
}

}  // namespace
}  // namespace zelk::protocol
