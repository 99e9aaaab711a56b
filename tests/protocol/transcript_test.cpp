// Transcript manifests, turns and forks in their files, export values and restore bodies; the
// transcript mode; the store's failure texts.

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "protocol/transcript.h"
#include "protocol/transcript_store_error.h"

namespace zelk::protocol {

// The shape of the restore body: a manifest and its turns.
struct RestoreBody {
  TranscriptManifest manifest;
  std::vector<TranscriptTurn> turns;
};
// Declares the codec for the type; the definition below supplies the member names.
ZELK_CODEC(RestoreBody);
using codec::field;
// These names are also the first part of the error paths that RestoreBodyPaths expects, such as
// turns[2].role, so renaming one changes those messages.
ZELK_DEFINE_STRUCT(RestoreBody, "RestoreBody", field("manifest", &RestoreBody::manifest),
                   field("turns", &RestoreBody::turns));

namespace {

// For times known to be valid: the result is unwrapped without a check that could report a bad
// text.
DateTime at(std::string_view text) {
  return parse_rfc3339(text).value();
}

// Holds the required members and leaves the closing brace to manifest_with. The text is 186
// characters long and many expected columns build on that, so changing its length means changing
// them as well.
constexpr std::string_view kManifest =
    R"({"schemaVersion":1,"sessionId":"s","capabilityId":"c","portability":"lossless",)"
    R"("initialProviderId":"p","createdAt":"2025-03-01T08:00:00Z",)"
    R"("updatedAt":"2025-03-01T09:00:00Z","turnCount":2)";
// Also left open, with the three optional members missing. It is 103 characters long, which the
// columns expected for turns depend on.
constexpr std::string_view kTurn =
    R"({"seq":0,"role":"user","content":"hi","timestamp":"2025-03-01T08:00:00Z",)"
    R"("turnId":"t0","providerId":"p")";

// A manifest or turn text with `extra` members before the closing brace.
std::string manifest_with(std::string_view extra = "") {
  // The extra text must bring its own leading comma, since the fixed part ends right after a
  // value.
  return std::string(kManifest) + std::string(extra) + "}";
}
std::string turn_with(std::string_view extra = "") {
  return std::string(kTurn) + std::string(extra) + "}";
}

TranscriptManifest sample_manifest() {
  return *codec::from_json<TranscriptManifest>(manifest_with());
}

TEST(TranscriptBodies, ManifestDefaultsAndNulls) {
  // Leaving out the optional members and setting them to null must give the same manifest, with
  // best-effort retention and no degraded flag.
  for (std::string_view extra : {"", R"(,"latestHash":null,"forkedFrom":null)"}) {
    auto m = codec::from_json<TranscriptManifest>(manifest_with(extra));
    ASSERT_TRUE(m) << extra << ": " << m.error().message();
    EXPECT_EQ(m->provider_data_retention, DataRetention::best_effort);
    EXPECT_FALSE(m->degraded || m->latest_hash || m->forked_from);
  }
  // Members of other names are skipped, whatever they hold.
  auto other = codec::from_json<TranscriptManifest>(
      manifest_with(R"(,"extra":{"deep":[1,{"x":null}]},"more":[[]])"));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, sample_manifest());

  // Array form: nine elements are enough; four fail at the initial provider.
  auto nine = codec::from_json<TranscriptManifest>(
      R"([1,"s","c","none","best-effort","p","2025-03-01T08:00:00Z","2025-03-01T09:00:00Z",2])");
  ASSERT_TRUE(nine) << nine.error().message();
  EXPECT_FALSE(nine->latest_hash || nine->degraded || nine->forked_from);
}

TEST(TranscriptBodies, ReadingFailures) {
  struct Case {
    std::string text;
    bool turn;
    const char* error;
  };
  for (
      const Case& c : {
          // The column is that of the last character read. The 186 fixed characters and the 31 of
          // the added member up to the closing quote of "none" give 217; "Best-effort" is seven
          // longer and gives 224. A duplicate is reported at the end of its second key, before the
          // value is read, which is why "yesterday" is not what fails in the turn with two
          // timestamps.
          Case{manifest_with(R"(,"providerDataRetention":"none")"), false,
               "unknown variant `none`, expected `best-effort` at line 1 column 217"},
          Case{manifest_with(R"(,"providerDataRetention":"Best-effort")"), false,
               "unknown variant `Best-effort`, expected `best-effort` at line 1 column 224"},
          Case{R"({"portability":"message_only"})", false,
               "unknown variant `message_only`, expected one of `lossless`, `message-only`, "
               "`none` at line 1 column 29"},
          Case{R"({"portability":"Lossless"})", false,
               "unknown variant `Lossless`, expected one of `lossless`, `message-only`, `none` "
               "at line 1 column 25"},
          Case{R"({"portability":5})", false, "expected value at line 1 column 16"},
          Case{R"({"portability":{"none":null,"lossless":null}})", false,
               "expected value at line 1 column 27"},
          Case{manifest_with(R"(,"latestHash":null,"latestHash":"h")"), false,
               "duplicate field `latestHash` at line 1 column 217"},
          Case{R"([1,"s","c","none"])", false,
               "invalid length 5, expected struct TranscriptManifest with 12 elements at line 1 "
               "column 18"},
          Case{R"("manifest")", false,
               "invalid type: string \"manifest\", expected struct TranscriptManifest at line 1 "
               "column 10"},
          Case{R"({"turnCount":1})", false, "missing field `schemaVersion` at line 1 column 15"},
          Case{R"({"role":"User"})", true,
               "unknown variant `User`, expected one of `user`, `assistant`, `system`, `tool` at "
               "line 1 column 14"},
          Case{R"({"role":{"assistant":1}})", true,
               "invalid type: integer `1`, expected unit at line 1 column 22"},
          Case{R"({"seq":-1})", true,
               "invalid value: integer `-1`, expected u32 at line 1 column 9"},
          Case{R"({"seq":4294967296})", true,
               "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
          Case{R"({"seq":1.0})", true,
               "invalid type: floating point `1.0`, expected u32 at line 1 column 10"},
          Case{
              R"({"seq":0,"role":"user","timestamp":"2025-03-01T08:00:00Z","turnId":"t","providerId":"p"})",
              true, "missing field `content` at line 1 column 88"},
          Case{turn_with(R"(,"timestamp":"yesterday")"), true,
               "duplicate field `timestamp` at line 1 column 115"},
          Case{R"({"timestamp":"2025-03-01"})", true, "premature end of input at line 1 column 25"},
          Case{R"([0,"user",null,"2025-03-01T08:00:00Z","t"])", true,
               "invalid length 6, expected struct TranscriptTurn with 9 elements at line 1 "
               "column 42"},
      }) {
    // The turn flag picks the type to read. The error is taken without asking whether the read
    // failed, so a case belongs in this table only if it cannot be read.
    std::string message = c.turn ? codec::from_json<TranscriptTurn>(c.text).error().message()
                                 : codec::from_json<TranscriptManifest>(c.text).error().message();
    EXPECT_EQ(message, c.error) << c.text;
  }
  // Reported as length 3 and not 1: the missing turnId and turnSeq, at positions 1 and 2, default
  // to unset, and the first position that cannot be left out is forkedAt at 3. The manifest of
  // four elements reports 5 and the turn of five reports 6 for the same reason.
  auto fork = codec::from_json<TranscriptFork>(R"(["s"])");
  EXPECT_EQ(fork.error().message(),
            "invalid length 3, expected struct TranscriptFork with 4 elements at line 1 column 5");
  // Reading ends after the fourth element, so the fifth, at column 39, is reported as trailing.
  auto long_fork = codec::from_json<TranscriptFork>(R"(["s",null,null,"2025-03-01T08:00:00Z",1])");
  EXPECT_EQ(long_fork.error().message(), "trailing characters at line 1 column 39");
}

TEST(TranscriptBodies, Turns) {
  // Uses the largest seq that fits in 32 bits; one more is refused in ReadingFailures. Seven of
  // the nine positions are given, and the attestation and signature at the end default to unset.
  auto null_content =
      codec::from_json<TranscriptTurn>(R"([4294967295,{"assistant":null},null,)"
                                       R"("2025-03-01T10:00:00+02:00","t",null,"p"])");
  ASSERT_TRUE(null_content) << null_content.error().message();
  EXPECT_EQ(null_content->seq, 4294967295u);
  EXPECT_EQ(null_content->role, MessageRole::assistant);
  EXPECT_TRUE(null_content->content.is_null());
  EXPECT_EQ(null_content->timestamp, at("2025-03-01T08:00:00Z"));
  // Null content is a value and is written, while the null at the position of prevHash means unset
  // and is left out. The time given with an offset comes out in UTC.
  EXPECT_EQ(
      codec::to_json(*null_content),
      R"({"seq":4294967295,"role":"assistant","content":null,"timestamp":"2025-03-01T08:00:00Z","turnId":"t","providerId":"p"})");

  // Every role by its word, in variant order.
  for (auto [role, word] : {std::pair{MessageRole::user, "user"},
                            {MessageRole::assistant, "assistant"},
                            {MessageRole::system, "system"},
                            {MessageRole::tool, "tool"}}) {
    EXPECT_EQ(codec::to_json(role), "\"" + std::string(word) + "\"");
  }

  // A list of turns: [] is empty, another kind is not a list, the first bad turn fails it.
  EXPECT_TRUE(codec::from_json<std::vector<TranscriptTurn>>("[]")->empty());
  // The kind is judged by looking at the brace before consuming it, so the column is still 0.
  EXPECT_EQ(codec::from_json<std::vector<TranscriptTurn>>("{}").error().message(),
            "invalid type: map, expected a sequence at line 1 column 0");
  // The bracket, the first turn of 104 characters, the comma and {} add up to 108. The missing
  // member is noticed at the closing brace.
  auto bad = codec::from_json<std::vector<TranscriptTurn>>("[" + turn_with() + ",{}]");
  EXPECT_EQ(bad.error().message(), "missing field `seq` at line 1 column 108");
}

TEST(TranscriptBodies, WrittenForms) {
  TranscriptManifest m = sample_manifest();
  // Members are sorted by name here because the output goes through a JSON value. The degraded
  // flag is written even when false; latestHash and forkedFrom are left out while unset.
  EXPECT_EQ(
      codec::to_json(codec::to_value(m)),
      R"({"capabilityId":"c","createdAt":"2025-03-01T08:00:00Z","degraded":false,"initialProviderId":"p","portability":"lossless","providerDataRetention":"best-effort","schemaVersion":1,"sessionId":"s","turnCount":2,"updatedAt":"2025-03-01T09:00:00Z"})");
  m.latest_hash = "h";
  // 04:04:05.5 at +01:00 is 03:04:05.5 in UTC, and the fraction is written with three digits, as
  // .500.
  m.forked_from =
      TranscriptFork{"parent", std::nullopt, std::nullopt, at("2024-01-02T04:04:05.5+01:00")};
  EXPECT_EQ(codec::to_json(codec::to_value(*m.forked_from)),
            R"({"forkedAt":"2024-01-02T03:04:05.500Z","sessionId":"parent"})");
  // Filled in after the short form was checked, so that the indented text below covers every
  // member of the manifest and its fork.
  m.forked_from->turn_id = "t1";
  m.forked_from->turn_seq = 1;
  // manifest.json: declaration order, two-space indent, no line break after the last brace.
  EXPECT_EQ(codec::to_json_pretty(m), R"({
  "schemaVersion": 1,
  "sessionId": "s",
  "capabilityId": "c",
  "portability": "lossless",
  "providerDataRetention": "best-effort",
  "initialProviderId": "p",
  "createdAt": "2025-03-01T08:00:00Z",
  "updatedAt": "2025-03-01T09:00:00Z",
  "turnCount": 2,
  "latestHash": "h",
  "degraded": false,
  "forkedFrom": {
    "sessionId": "parent",
    "turnId": "t1",
    "turnSeq": 1,
    "forkedAt": "2024-01-02T03:04:05.500Z"
  }
})");
  auto back = codec::from_json<TranscriptManifest>(codec::to_json_pretty(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  // The content's keys are given as b, a and come out as a, b, since nlohmann::json sorts them;
  // the order in which they were supplied is not preserved.
  TranscriptTurn t{3,
                   MessageRole::tool,
                   nlohmann::json{{"b", 1}, {"a", 2}},
                   at("2025-03-01T08:00:00Z"),
                   "t3",
                   "h2",
                   "p",
                   "att",
                   "sig"};
  EXPECT_EQ(
      codec::to_json(codec::to_value(std::vector<TranscriptTurn>{t})),
      R"([{"content":{"a":2,"b":1},"prevHash":"h2","providerAttestation":"att","providerId":"p","role":"tool","seq":3,"sig":"sig","timestamp":"2025-03-01T08:00:00Z","turnId":"t3"}])");
  // An empty object stays on one line as {} in the indented form, and the three unset members
  // leave no trace.
  EXPECT_EQ(
      codec::to_json_pretty(TranscriptTurn{0, MessageRole::user, nlohmann::json::object(),
                                           at("2025-03-01T08:00:00Z"), "t0", std::nullopt, "p"}),
      R"({
  "seq": 0,
  "role": "user",
  "content": {},
  "timestamp": "2025-03-01T08:00:00Z",
  "turnId": "t0",
  "providerId": "p"
})");
}

TEST(TranscriptBodies, RestoreBodyPaths) {
  struct Case {
    std::string body;
    const char* error;
  };
  const std::string manifest = manifest_with();
  for (const Case& c : {
           // Two equal turns with the same seq come first and are read without complaint, so the
           // path points at index 2: reading a body does not compare its turns. In the map form of
           // a role the key joins the path, hence turns[0].role.bot.
           Case{R"({"manifest":)" + manifest + R"(,"turns":[)" + turn_with() + "," + turn_with() +
                    R"(,{"role":"bot"}]})",
                "turns[2].role: unknown variant `bot`, expected one of `user`, `assistant`, "
                "`system`, `tool` at line 1 column 432"},
           Case{R"({"manifest":)" + manifest + R"(,"turns":[{"role":{"bot":null}}]})",
                "turns[0].role.bot: unknown variant `bot`, expected one of `user`, `assistant`, "
                "`system`, `tool` at line 1 column 223"},
           Case{R"({"manifest":)" + manifest + R"(,"turns":{}})",
                "turns: invalid type: map, expected a sequence at line 1 column 208"},
           Case{R"({"manifest":)" +
                    manifest_with(R"(,"forkedFrom":{"sessionId":"x","forkedAt":1})") +
                    R"(,"turns":[]})",
                "manifest.forkedFrom.forkedAt: invalid type: integer `1`, expected an RFC 3339 "
                "formatted date and time string at line 1 column 241"},
           Case{R"({"manifest":{"portability":"full"},"turns":[]})",
                "manifest.portability: unknown variant `full`, expected one of `lossless`, "
                "`message-only`, `none` at line 1 column 33"},
       }) {
    // The tracked reader puts the path of the failing member in front of the message; the rest has
    // the same form as with from_json, column included.
    auto r = codec::from_json_tracked<RestoreBody>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(TranscriptBodies, ModeAndDisplayTexts) {
  struct Case {
    std::string_view file;
    TranscriptMode mode;
  };
  // This lookup does not fail. A known word counts in either enum form, and whatever cannot be
  // read as a mode falls back to automatic: an unknown word, another letter case, a missing member
  // or text that is not JSON.
  for (const Case& c :
       {Case{R"({"mode":"manual"})", TranscriptMode::manual},
        Case{R"({"mode":{"off":null}})", TranscriptMode::off},
        Case{R"({"mode":"auto"})", TranscriptMode::automatic},
        Case{R"({"mode":"none"})", TranscriptMode::automatic},
        Case{R"({"mode":"Manual"})", TranscriptMode::automatic},
        Case{R"({})", TranscriptMode::automatic}, Case{"not json", TranscriptMode::automatic}}) {
    EXPECT_EQ(transcript_mode_of(c.file), c.mode) << c.file;
  }
  // Read directly, the same unknown word is an error; the fallback belongs to transcript_mode_of
  // and not to the codec.
  EXPECT_EQ(codec::from_json<TranscriptMode>(R"("none")").error().message(),
            "unknown variant `none`, expected one of `auto`, `manual`, `off` at line 1 column 6");
  EXPECT_EQ(codec::to_json_pretty(TranscriptsConfig{TranscriptMode::off}),
            "{\n  \"mode\": \"off\"\n}");

  // Display texts are separate from the words in the files: message_only shows as MessageOnly here
  // but is stored as message-only.
  EXPECT_EQ(display_text(TranscriptPortability::lossless), "Lossless");
  EXPECT_EQ(display_text(TranscriptPortability::message_only), "MessageOnly");
  EXPECT_EQ(display_text(TranscriptPortability::none), "None");
  EXPECT_EQ(display_text(DataRetention::best_effort), "BestEffort");
}

TEST(TranscriptStoreErrors, TextsAndCauses) {
  struct Case {
    TranscriptStoreError error;
    const char* text;
    const char* debug;
  };
  // Serves as the underlying failure of the Io cases. Its text must appear in the message, in the
  // debug form and through cause().
  const Error disk("No such device (os error 19)");
  for (
      const Case& c : {
          Case{TranscriptIo{"s1", disk}, "transcript s1: io: No such device (os error 19)",
               R"x(Io { sid: "s1", source: "No such device (os error 19)" })x"},
          Case{TranscriptNotFound{"s1"}, "transcript s1: not found", R"(NotFound { sid: "s1" })"},
          Case{TranscriptAlreadyExists{"s1"},
               "transcript s1: already exists (use `zelk transcript rm` first)",
               R"(AlreadyExists { sid: "s1" })"},
          Case{TranscriptDuplicateTurn{"s1", 3},
               "transcript s1: turn 3 already stored (caller bug or duplicate pull?)",
               R"(DuplicateTurn { sid: "s1", seq: 3 })"},
          Case{
              TranscriptParse{"s1", "manifest.json", Error("EOF while parsing a value")},
              "transcript s1: parse error in manifest.json: EOF while parsing a value",
              R"(Parse { sid: "s1", file: "manifest.json", source: "EOF while parsing a value" })"},
          Case{TranscriptSeqGap{"s1", 4, 6}, "transcript s1: turn seq gap (expected 4, got 6)",
               R"(SeqGap { sid: "s1", expected: 4, got: 6 })"},
      }) {
    // Three views of one error: the message for people, the debug form with its field names and
    // quoted strings, and the general Error, which must keep the message unchanged.
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.to_error().message(), c.text);
  }
  // An error that wraps another hands it out through cause(); one without an underlying failure
  // returns a null pointer, so callers have to check before using it.
  EXPECT_EQ(TranscriptStoreError(TranscriptIo{"s", disk}).cause()->message(), disk.message());
  EXPECT_EQ(TranscriptStoreError(TranscriptNotFound{"s"}).cause(), nullptr);
  // The conversion also sets a code, which lets a caller recognise a missing transcript without
  // comparing texts.
  EXPECT_EQ(TranscriptStoreError(TranscriptNotFound{"s"}).to_error().code(), Errc::not_found);
}

}  // namespace
}  // namespace zelk::protocol
