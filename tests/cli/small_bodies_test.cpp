// Small JSON readers of the command router's cache, the chat invocation and action bodies.
#include <gtest/gtest.h>

#include "cli/api/chat.h"
#include "cli/cmds/cmd_router.h"
#include "codec/codec.h"

namespace zelk::cli {
namespace {

using api::chat::ActionResult;
using api::chat::ChatInvokeParticipant;
using cmds::cmd_router::CachedEntry;

// An outer object around the participants, so that errors have a path such as
// `participants[1].capId` to report.
struct InvokeBody {
  std::vector<ChatInvokeParticipant> participants;
};
ZELK_CODEC(InvokeBody);
using codec::field;
ZELK_DEFINE_STRUCT(InvokeBody, "InvokeBody", field("participants", &InvokeBody::participants));

TEST(CachedEntry, ArrayAndObjectForms) {
  // An entry is either the pair of canonical text and vectors or an object with those names, and
  // one list may mix both. In the object form unknown members are skipped.
  auto list = codec::from_json<std::vector<CachedEntry>>(
      R"([["open", [[0.1, 2], [3.5]]], {"canonical":"x","vectors":[],"extra":{}}])");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  // The integer 2 is accepted where a float is expected.
  EXPECT_EQ((*list)[0].vectors, (std::vector<std::vector<float>>{{0.1f, 2.0f}, {3.5f}}));
  EXPECT_EQ((*list)[1].canonical, "x");
  // An empty `vectors` list was fine above, but leaving the member out is an error.
  auto missing = codec::from_json<std::vector<CachedEntry>>(R"([{"canonical":"x"}])");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `vectors` at line 1 column 18");
}

TEST(ActionResult, TagDecidesTheVariant) {
  // The value stands before the tag here, so the reader cannot rely on seeing `kind` first.
  auto secret = codec::from_json<ActionResult>(R"({"value":"s3","kind":"secret"})");
  ASSERT_TRUE(secret);
  EXPECT_EQ(std::get<api::chat::ActionSecret>(*secret).value, "s3");
  auto done = codec::from_json<ActionResult>(R"({"kind":"completed"})");
  ASSERT_TRUE(done);
  // Index 0 of the variant is the completed action, which carries no members in this text.
  EXPECT_EQ(done->index(), 0u);
  // Tags are matched with their exact case.
  EXPECT_EQ(codec::from_json<ActionResult>(R"({"kind":"Secret"})").error().message(),
            "unknown variant `Secret`, expected one of `completed`, `secret`, `signed-assertion` "
            "at line 1 column 16");
  EXPECT_EQ(codec::from_json<ActionResult>(R"({"kind":1})").error().message(),
            "invalid type: integer `1`, expected variant identifier at line 1 column 9");
  // Writing puts the tag first and the signature ahead of the payload, the same order that the
  // array form is read in.
  EXPECT_EQ(codec::to_json(ActionResult{api::chat::ActionSignedAssertion{"c2ln", "p"}}),
            R"({"kind":"signed-assertion","signature_b64":"c2ln","payload":"p"})");
  // The signature comes first, also in the array form; member order does not matter in an
  // object, and other members are ignored.
  for (const char* body :
       {R"({"kind":"signed-assertion","payload":"p","signature_b64":"c2ln"})",
        R"({"signature_b64":"c2ln","x":1,"payload":"p","kind":"signed-assertion"})",
        R"(["signed-assertion","c2ln","p"])"}) {
    auto r = codec::from_json<ActionResult>(body);
    ASSERT_TRUE(r) << body << ": " << r.error().message();
    EXPECT_EQ(std::get<api::chat::ActionSignedAssertion>(*r).signature_b64, "c2ln") << body;
    EXPECT_EQ(std::get<api::chat::ActionSignedAssertion>(*r).payload, "p") << body;
  }
  // This error carries no line and column, unlike the tag errors above.
  EXPECT_EQ(codec::from_json<ActionResult>(R"({"kind":"signed-assertion","payload":"p"})")
                .error()
                .message(),
            "missing field `signature_b64`");
  // Unknown members are ignored, but a known one given twice is refused rather than letting the
  // last value win.
  EXPECT_EQ(codec::from_json<ActionResult>(
                R"({"kind":"signed-assertion","payload":"p","payload":"q","signature_b64":"s"})")
                .error()
                .message(),
            "duplicate field `payload`");
}

TEST(ChatInvokeParticipant, MembersPathsAndForms) {
  // `capability` is a second accepted name for `capId`, and `peer` may be left out.
  auto only_cap =
      codec::from_json_tracked<InvokeBody>(R"({"participants":[{"capability":"echo"}]})");
  ASSERT_TRUE(only_cap) << only_cap.error().message();
  EXPECT_EQ(only_cap->participants[0].cap_id, "echo");
  EXPECT_FALSE(only_cap->participants[0].peer.has_value());

  struct Case {
    const char* body;
    const char* error;
  };
  // Both names fill the same member, so giving the two together is a duplicate, reported as
  // `capId` at column 42 where the second name ends. The path in front names the element, and also
  // the member when its value is wrong. A member missing from the outermost object has no path.
  for (Case c : {
           Case{R"({"participants":[{"capId":"a","capability":"b"}]})",
                "participants[0]: duplicate field `capId` at line 1 column 42"},
           Case{R"({"participants":[{"capId":"a"},{"peer":"x"}]})",
                "participants[1]: missing field `capId` at line 1 column 43"},
           Case{R"({"participants":[{"capId":"a"},{"capId":7}]})",
                "participants[1].capId: invalid type: integer `7`, expected a string at line 1 "
                "column 41"},
           Case{R"({"participants":[["only-peer"]]})",
                "participants[0]: invalid length 2, expected struct ChatInvokeParticipant with 3 "
                "elements at line 1 column 30"},
           Case{R"({"participants":{}})",
                "participants: invalid type: map, expected a sequence at line 1 column 16"},
           Case{R"({})", "missing field `participants` at line 1 column 2"},
       }) {
    auto r = codec::from_json_tracked<InvokeBody>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.error) << c.body;
  }
}

}  // namespace
}  // namespace zelk::cli
