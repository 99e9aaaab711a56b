// Held forwarded calls and their alternatives as the approvals watch and the pending files
// carry them, the owner's decision as diagnostics show it, and the small list members that
// ride along with task and audit bodies (stages, trust entries).
#include "cli/chain_approval.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "cli/cmds/trust.h"
#include "cli/store.h"
#include "codec/codec.h"

namespace zelk::cli::chain_approval {
namespace {

PendingChainCall held_call() {
  PendingChainCall c;
  c.id = "c1";
  c.src_agent = "coder";
  c.src_task_id = "t1";
  c.dst_peer = "12D3KooWPeer";
  c.dst_cap = "translate";
  c.input_preview = "{\"text\":\"hi\"}";
  c.alternates = {{"12D3KooWAlt", "translate-fr", 0.87f, "French translator"}};
  c.received_at = -5;
  return c;
}

// The float must print as its own shortest text: 0.87f widened to double would come out as
// 0.8700000047683716 instead of 0.87.
TEST(AlternateOption, SimilarityIsShortestFloatTextOrNull) {
  AlternateOption a{"p", "c", 0.87f, "s"};
  EXPECT_EQ(codec::to_json(a), R"({"peerId":"p","capId":"c","similarity":0.87,"short":"s"})");
  // JSON has no number for NaN or infinity, so both become null while the key keeps its place.
  // Reading is not symmetric: a null similarity is refused, as WatchReadsTheEventData checks.
  for (float bad :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    a.similarity = bad;
    EXPECT_EQ(codec::to_json(a), R"({"peerId":"p","capId":"c","similarity":null,"short":"s"})");
    EXPECT_EQ(codec::to_json_pretty(a),
              "{\n  \"peerId\": \"p\",\n  \"capId\": \"c\",\n  \"similarity\": null,\n"
              "  \"short\": \"s\"\n}");
  }
  auto one =
      codec::from_json<AlternateOption>(R"({"peerId":"p","capId":"c","similarity":1,"short":"s"})");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->similarity, 1.0f);
}

TEST(PendingChainCall, EventFormAndPendingFile) {
  const PendingChainCall c = held_call();
  EXPECT_EQ(
      codec::to_json(c),
      R"({"id":"c1","srcAgent":"coder","srcTaskId":"t1","dstPeer":"12D3KooWPeer",)"
      R"("dstCap":"translate","inputPreview":"{\"text\":\"hi\"}","alternates":[{"peerId":)"
      R"("12D3KooWAlt","capId":"translate-fr","similarity":0.87,"short":"French translator"}],)"
      R"("receivedAt":-5})");
  // An empty alternates list is still written as [], whereas an unset session id drops its key;
  // once set, the id comes last.
  PendingChainCall with_session = c;
  with_session.alternates.clear();
  with_session.session_id = "s9";
  EXPECT_EQ(codec::to_json_pretty(with_session),
            "{\n  \"id\": \"c1\",\n  \"srcAgent\": \"coder\",\n  \"srcTaskId\": \"t1\",\n"
            "  \"dstPeer\": \"12D3KooWPeer\",\n  \"dstCap\": \"translate\",\n"
            "  \"inputPreview\": \"{\\\"text\\\":\\\"hi\\\"}\",\n  \"alternates\": [],\n"
            "  \"receivedAt\": -5,\n  \"sessionId\": \"s9\"\n}");
  EXPECT_EQ(codec::to_value(c)["receivedAt"], -5);
  EXPECT_EQ(*codec::from_json<PendingChainCall>(codec::to_json(with_session)), with_session);
}

TEST(PendingChainCall, WatchReadsTheEventData) {
  // Left without its closing brace, so each use appends a tail that completes the object. It is
  // 110 characters long, which the expected error columns build on. The type key is absent from
  // the written form but tolerated on reading.
  const std::string head =
      R"({"type":"chain.pending","id":"c1","srcAgent":"a","srcTaskId":"t","dstPeer":"p",)"
      R"("dstCap":"x","inputPreview":"i")";
  auto bare = codec::from_json<PendingChainCall>(head + R"(,"receivedAt":1})");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_TRUE(bare->alternates.empty());
  EXPECT_FALSE(bare->session_id);
  auto null_session =
      codec::from_json<PendingChainCall>(head + R"(,"receivedAt":1,"sessionId":null})");
  ASSERT_TRUE(null_session);
  EXPECT_FALSE(null_session->session_id);

  struct Case {
    std::string tail, error;
  };
  // Columns count from 1 up to the last character consumed. The first null ends at 110 + 18 = 128,
  // and the lone closing brace is character 111, where the missing field is noticed. In the last
  // two cases column 183 is the brace closing the alternate and the end of null.
  for (
      const Case& c : {
          // A missing alternates key means an empty list, but an explicit null is an error, unlike
          // sessionId, where null reads as unset.
          Case{R"(,"alternates":null,"receivedAt":1})",
               "invalid type: null, expected a sequence at line 1 column 128"},
          Case{R"(})", "missing field `receivedAt` at line 1 column 111"},
          Case{R"(,"receivedAt":1,"alternates":[{"peerId":"p","capId":"c","similarity":0.5}]})",
               "missing field `short` at line 1 column 183"},
          Case{
              R"(,"receivedAt":1,"alternates":[{"peerId":"p","capId":"c","similarity":null,"short":"s"}]})",
              "invalid type: null, expected f32 at line 1 column 183"},
      }) {
    auto r = codec::from_json<PendingChainCall>(head + c.tail);
    ASSERT_FALSE(r) << c.tail;
    EXPECT_EQ(r.error().message(), c.error) << c.tail;
  }
}

TEST(ChainDecision, DisplayText) {
  EXPECT_EQ(display(ChainAccept{}), "Accept");
  EXPECT_EQ(display(ChainReject{}), "Reject");
  EXPECT_EQ(display(ChainTimedOut{}), "TimedOut");
  // Strings are printed quoted, with inner quotes and backslashes escaped, so a quote inside a
  // peer id cannot look like the end of the field.
  EXPECT_EQ(display(ChainPick{"12D3\"x", "cap\\1"}),
            R"(Pick { peer_id: "12D3\"x", cap_id: "cap\\1" })");
  // Each field gets its own line and a trailing comma; a decision without fields prints the same
  // in both forms.
  EXPECT_EQ(display_multiline(ChainPick{"p", "c"}),
            "Pick {\n    peer_id: \"p\",\n    cap_id: \"c\",\n}");
  EXPECT_EQ(display_multiline(ChainAccept{}), "Accept");
}

TEST(CallStage, StagesOfAnAuditRow) {
  const std::vector<store::CallStage> stages = {{"dial", 12}, {"execute", 1500}};
  EXPECT_EQ(codec::to_json(stages), R"([{"name":"dial","ms":12},{"name":"execute","ms":1500}])");
  EXPECT_EQ(codec::to_json(std::vector<store::CallStage>{}), "[]");
}

TEST(TrustEntry, ValueFormLeavesAnAbsentLabelOut) {
  using cmds::trust::TrustEntry;
  const std::vector<TrustEntry> owners = {{"zelk1abc", "2026-01-02T03:04:05+00:00", std::nullopt},
                                          {"12D3KooWPeer", "yesterday", "laptop"}};
  // The value form sorts its keys, so addedAt precedes id although the entries are initialised id
  // first. The time is carried as plain text: "yesterday" passes through unparsed.
  EXPECT_EQ(codec::to_value(owners).dump(),
            R"([{"addedAt":"2026-01-02T03:04:05+00:00","id":"zelk1abc"},)"
            R"({"addedAt":"yesterday","id":"12D3KooWPeer","label":"laptop"}])");
}

}  // namespace
}  // namespace zelk::cli::chain_approval
