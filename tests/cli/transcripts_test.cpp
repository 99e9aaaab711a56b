// The transcript store, the transcript mode file and the pure helpers of the session export
// and restore, on real files in a temporary directory.
#include "cli/transcripts.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/api/sessions.h"
#include "cli/transcripts_config.h"
#include "codec/codec.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::cli {
namespace {

namespace fs = std::filesystem;
using namespace protocol;
namespace ts = transcripts;
namespace ss = api::sessions;

// Both times start out equal, so a later updated_at comes either from append_turn or from a test
// that sets it by hand.
TranscriptManifest manifest(std::string sid) {
  TranscriptManifest m;
  m.schema_version = 1;
  m.session_id = std::move(sid);
  m.capability_id = "claude";
  m.initial_provider_id = "prov";
  m.created_at = from_unix_millis(1'700'000'000'000);
  m.updated_at = m.created_at;
  return m;
}

// Everything but prev follows from seq: even numbers are user turns, odd ones assistant turns, and
// the id is a plain label, not a digest. turn(1) is an assistant turn "hash1" at 22:13:21Z. Most
// tests leave prev out, and both append_turn and load accept turns without that link.
TranscriptTurn turn(std::uint32_t seq, std::optional<std::string> prev = std::nullopt) {
  TranscriptTurn t;
  t.seq = seq;
  t.role = seq % 2 ? MessageRole::assistant : MessageRole::user;
  t.content = {{"n", seq}};
  // The offset is worked out in 32 bits before it is widened. The largest seq used here, 10000,
  // adds 10'000'000 ms; a seq above 4'294'967 would wrap.
  t.timestamp = from_unix_millis(1'700'000'000'000 + seq * 1000);
  t.turn_id = "hash" + std::to_string(seq);
  t.prev_hash = std::move(prev);
  t.provider_id = "prov";
  return t;
}

// Parents are created first, so a test can place a file in a session that create never made. The
// stream is a temporary, so the text is flushed and closed when the statement ends, and a load on
// the next line sees it whole.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string read(const fs::path& p) {
  return read_file(p).value();
}

// The leading test on r keeps error() from being read on a success, which simply counts as false.
// Only the kind of the error is compared, so tests that care about the wording check message()
// separately.
template <class Kind, class R>
bool fails_with(const R& r) {
  return !r && std::holds_alternative<Kind>(r.error());
}

TEST(TranscriptStore, CreateAppendLoadKeepsTheFileFormsAndMovesTheManifest) {
  test::TempDir root;
  ASSERT_TRUE(ts::create(root.path(), manifest("s1")));
  struct stat st {};
  ASSERT_EQ(::stat(ts::session_dir(root.path(), "s1").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: the
  // owner may do everything, group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(ts::append_turn(root.path(), "s1", turn(0)));
  ASSERT_TRUE(ts::append_turn(root.path(), "s1", turn(1, "hash0")));
  // The turn file: two-space indentation, declared member order, no final newline.
  const std::string text = read(ts::turns_dir(root.path(), "s1") / "0001.json");
  EXPECT_EQ(text,
            "{\n  \"seq\": 1,\n  \"role\": \"assistant\",\n  \"content\": {\n    \"n\": 1\n  },\n"
            "  \"timestamp\": \"2023-11-14T22:13:21Z\",\n  \"turnId\": \"hash1\",\n"
            "  \"prevHash\": \"hash0\",\n  \"providerId\": \"prov\"\n}");

  auto loaded = ts::load(root.path(), "s1");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->turns.size(), 2u);
  // append_turn keeps three manifest fields in step with the last turn: the count, its turn_id as
  // latest_hash, and its timestamp as updated_at. The time comes from the turn, not from the
  // clock.
  EXPECT_EQ(loaded->manifest.turn_count, 2u);
  EXPECT_EQ(loaded->manifest.latest_hash, "hash1");
  EXPECT_EQ(loaded->manifest.updated_at, turn(1).timestamp);
  EXPECT_FALSE(fs::exists(ts::session_dir(root.path(), "s1") / "manifest.tmp"));

  // Duplicate seq: exactly one file, TurnExists with the stored text untouched.
  auto again = ts::append_turn(root.path(), "s1", turn(1, "other"));
  // The seq alone decides this. The second turn 1 carries another prev_hash, yet it is neither
  // merged nor written over the first.
  ASSERT_TRUE(fails_with<TranscriptDuplicateTurn>(again));
  EXPECT_EQ(again.error().message(),
            "transcript s1: turn 1 already stored (caller bug or duplicate pull?)");
  EXPECT_EQ(read(ts::turns_dir(root.path(), "s1") / "0001.json"), text);
}

TEST(TranscriptStore, TurnNamesGapsAndStrayFiles) {
  // Four digits is a minimum width, not a limit: 7 is padded to 0007, while 12345 keeps its five
  // digits. From 10000 on, the text order of the names therefore differs from the order of the
  // turns.
  EXPECT_EQ(ts::turn_file_name(7), "0007.json");
  EXPECT_EQ(ts::turn_file_name(12345), "12345.json");

  test::TempDir root;
  ASSERT_TRUE(ts::create(root.path(), manifest("g")));
  // append_turn accepts seq 3 straight after 1. Gaps are reported by load, not at the time of
  // writing.
  for (std::uint32_t s : {0u, 1u, 3u}) ASSERT_TRUE(ts::append_turn(root.path(), "g", turn(s)));
  write(ts::turns_dir(root.path(), "g") / "notes.txt", "x");
  // Had this file been taken for turn 2, its content would have failed to parse or the gap would
  // have closed. The error expected below shows that both stray files were passed over.
  write(ts::turns_dir(root.path(), "g") / "0002.JSON", "x");  // the extension test is exact
  auto gap = ts::load(root.path(), "g");
  ASSERT_TRUE(fails_with<TranscriptSeqGap>(gap));
  EXPECT_EQ(gap.error().message(), "transcript g: turn seq gap (expected 2, got 3)");

  // Appending seq 4 to a manifest at turnCount 2 stores it and moves the count to 5.
  ASSERT_TRUE(ts::create(root.path(), manifest("h")));
  ASSERT_TRUE(ts::append_turn(root.path(), "h", turn(4)));
  // The count is seq + 1, not the number of files: h holds one turn, with seq 4, and reads 5.
  EXPECT_EQ(ts::load_manifest(root.path(), "h")->turn_count, 5u);
}

TEST(TranscriptStore, TurnTenThousandFollowsTurnNineThousandNineHundredNinetyNine) {
  test::TempDir root;
  ASSERT_TRUE(ts::create(root.path(), manifest("big")));
  // Only the order of the names matters to load: write 0..9999 cheaply, then 10000.
  const fs::path dir = ts::turns_dir(root.path(), "big");
  // Writing the files directly skips the manifest update that append_turn makes for each turn. The
  // manifest keeps the count it was created with, and load does not object to the difference.
  for (std::uint32_t s = 0; s <= 10000; ++s)
    write(dir / ts::turn_file_name(s), codec::to_json_pretty(turn(s)));
  auto loaded = ts::load(root.path(), "big");
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Sorted as text, 10000.json would come right after 1000.json, and load would report a gap
  // (expected 1001, got 10000). The names have to be ordered by number.
  EXPECT_EQ(loaded->turns.back().seq, 10000u);
}

TEST(TranscriptStore, CreateRefusesNonEmptyDirsAndManifestRules) {
  test::TempDir root;
  // A directory that exists but holds nothing is still free for create.
  fs::create_directories(root / "empty");
  EXPECT_TRUE(ts::create(root.path(), manifest("empty")));
  // A leftover temporary file without any manifest.json is enough to make the name taken, so
  // create goes by whether the directory has content.
  write(root / "tmponly" / "manifest.tmp", "{}");
  auto taken = ts::create(root.path(), manifest("tmponly"));
  ASSERT_TRUE(fails_with<TranscriptAlreadyExists>(taken));
  EXPECT_EQ(taken.error().message(),
            "transcript tmponly: already exists (use `zelk transcript rm` first)");

  // Defaults on read, and a fork without turnId/turnSeq written back without them.
  write(root / "d" / "manifest.json",
        R"({"schemaVersion":1,"sessionId":"d","capabilityId":"c","portability":"none",
            "initialProviderId":"p","createdAt":"2024-01-01T00:00:00Z",
            "updatedAt":"2024-01-01T00:00:00Z","turnCount":0,"extra":1,
            "forkedFrom":{"sessionId":"p0","forkedAt":"2024-01-01T00:00:00Z"}}  )");
  // The input also has an unknown member and trailing spaces, and neither is an error. Members
  // missing from it get their defaults, checked next.
  auto d = ts::load_manifest(root.path(), "d");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->provider_data_retention, DataRetention::best_effort);
  EXPECT_FALSE(d->degraded);
  // Unlike its neighbours, save_manifest takes the path of the file, not the root and the session
  // id.
  ASSERT_TRUE(ts::save_manifest(ts::manifest_path(root.path(), "d"), *d));
  const std::string back = read(ts::manifest_path(root.path(), "d"));
  EXPECT_EQ(back.find("turnId"), std::string::npos);
  EXPECT_EQ(back.find("turnSeq"), std::string::npos);
  EXPECT_NE(back.find("\"forkedFrom\": {\n    \"sessionId\": \"p0\""), std::string::npos);

  // Well-formed JSON with required members missing counts as a parse error that names the file. A
  // session that is not there gives another kind, so a caller can tell damage from absence.
  write(root / "e" / "manifest.json", R"({"schemaVersion":1,"sessionId":"e"})");
  auto e = ts::load_manifest(root.path(), "e");
  ASSERT_TRUE(fails_with<TranscriptParse>(e));
  EXPECT_NE(e.error().message().find("parse error in manifest.json"), std::string::npos);
  EXPECT_TRUE(fails_with<TranscriptNotFound>(ts::load_manifest(root.path(), "nobody")));
}

TEST(TranscriptStore, IdsThatAreNotOnePlainNameNeverBecomePaths) {
  test::TempDir base;
  // The root sits one level below the temporary directory, so an id that climbed out would land in
  // base, where the checks after the loop can see it.
  const fs::path root = base / "transcripts";
  fs::create_directories(root);
  // Joined to the root, these ids would name the root itself ("" and "."), its parent, a sibling,
  // or a path two levels deep. For remove, ".." would mean deleting base with everything in it, so
  // the name has to be refused before the file system is touched.
  for (std::string bad : {"", ".", "..", "../escape", "a/b"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(fails_with<TranscriptIo>(ts::create(root, manifest(bad))));
    EXPECT_TRUE(fails_with<TranscriptIo>(ts::append_turn(root, bad, turn(0))));
    EXPECT_TRUE(fails_with<TranscriptIo>(ts::load(root, bad)));
    EXPECT_TRUE(fails_with<TranscriptIo>(ts::remove(root, bad)));
  }
  EXPECT_FALSE(fs::exists(base / "escape"));
  EXPECT_TRUE(fs::exists(root));  // ".." removed nothing
}

TEST(TranscriptStore, ListsNewestFirstWithSizesSkippingUnreadableAndRemoves) {
  test::TempDir base;
  const fs::path root = base / "t";
  // A root that does not exist is an empty list, not an error.
  EXPECT_TRUE(ts::list_manifests(root)->empty());  // no root yet
  auto older = manifest("older");
  auto newer = manifest("newer");
  newer.updated_at = older.updated_at + std::chrono::hours(1);
  ASSERT_TRUE(ts::create(root, older));
  ASSERT_TRUE(ts::create(root, newer));
  ASSERT_TRUE(ts::append_turn(root, "older", turn(0)));
  // One manifest that cannot be parsed must not hide the others: it is left out of the list and
  // logged with its session id.
  write(root / "broken" / "manifest.json", "{");
  test::LogCapture logs;
  auto listed = ts::list_manifests(root);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // "older" got a turn at 1700000000 s, still before "newer".
  EXPECT_EQ((*listed)[0].manifest.session_id, "newer");
  EXPECT_EQ((*listed)[1].manifest.session_id, "older");
  EXPECT_EQ((*listed)[1].bytes, ts::dir_size(root / "older"));
  EXPECT_GT((*listed)[1].bytes, (*listed)[0].bytes);
  bool warned = false;
  // The message is compared first, so the "sid" field is looked up only in the matching warning;
  // other entries need not have one.
  for (const auto& e : logs.entries())
    warned = warned || (e.message == "[transcripts] skip unreadable manifest" &&
                        e.fields.at("sid") == "broken");
  EXPECT_TRUE(warned);

  EXPECT_TRUE(ts::remove(root, "older"));
  EXPECT_FALSE(fs::exists(root / "older"));
  // Removing a session that is not there succeeds, so remove can be repeated.
  EXPECT_TRUE(ts::remove(root, "never-was"));
}

TEST(TranscriptsConfig, ModeFileDefaultsWarningsAndExactText) {
  test::TempDir home;
  // The config file is found through HOME, so it has to point at the temporary directory before
  // the first load or save.
  test::ScopedEnv env("HOME", home.path().string());
  using transcripts_config::TranscriptsConfig;
  EXPECT_EQ(TranscriptsConfig::load(), TranscriptMode::automatic);  // no file

  ASSERT_TRUE(TranscriptsConfig::save(TranscriptMode::manual));
  EXPECT_EQ(read(transcripts_config::config_path()), "{\n  \"mode\": \"manual\"\n}");
  EXPECT_EQ(TranscriptsConfig::load(), TranscriptMode::manual);
  EXPECT_FALSE(fs::exists(home / ".zelk" / "transcripts.tmp"));

  // The mode alone cannot tell a missing setting from an unreadable one, since both give
  // automatic. The warns member separates them: {"other":1} is silent, "AUTO" is logged.
  struct Case {
    std::string text;
    TranscriptMode mode;
    bool warns;
  };
  for (const auto& c :
       std::vector<Case>{{R"({"mode":"off"} )", TranscriptMode::off, false},
                         {R"(["manual"])", TranscriptMode::manual, false},
                         {R"({"other":1})", TranscriptMode::automatic, false},
                         {R"({"mode":"AUTO"})", TranscriptMode::automatic, true},
                         {R"({"mode":"off","mode":"off"})", TranscriptMode::automatic, true},
                         {R"({"mode":"off"} x)", TranscriptMode::automatic, true}}) {
    // The rows fix how strict the file is: a one-element array stands for the object, trailing
    // space is fine but trailing text is not, a repeated member is refused even with equal values,
    // and the case of the mode must match.
    SCOPED_TRACE(c.text);
    write(transcripts_config::config_path(), c.text);
    // A new capture for each row keeps one row's warning from counting for the next.
    test::LogCapture logs;
    EXPECT_EQ(TranscriptsConfig::load(), c.mode);
    bool warned = false;
    for (const auto& e : logs.entries())
      warned = warned || e.message == "[transcripts-config] parse failed, falling back to default";
    EXPECT_EQ(warned, c.warns);
  }

  using transcripts_config::parse_mode;
  // parse_mode is looser than the file reader: it trims, ignores case and knows other words for
  // off. Unknown or empty text gives no value instead of the default, so the caller has to decide.
  EXPECT_EQ(parse_mode(" Auto "), TranscriptMode::automatic);
  EXPECT_EQ(parse_mode("disabled"), TranscriptMode::off);
  EXPECT_EQ(parse_mode("NONE"), TranscriptMode::off);
  EXPECT_EQ(parse_mode("manual"), TranscriptMode::manual);
  EXPECT_FALSE(parse_mode("yes"));
  EXPECT_FALSE(parse_mode(""));
}

TEST(SessionHelpers, ProviderOfCapAndClaudeSessionPath) {
  using SP = ss::SessionProvider;
  struct Case {
    const char* id;
    bool flag;
    SP want;
  };
  // Case is ignored, and the word must be a whole part set off by a dash: "my-claude" matches,
  // "claudex" does not. A true flag gives none whatever the id says.
  for (const auto& c :
       {Case{"Claude-Sonnet", false, SP::claude}, Case{"my-claude", false, SP::claude},
        Case{"claude", false, SP::claude}, Case{"claudex", false, SP::none},
        Case{"codex-mini", false, SP::codex}, Case{"team-codex", false, SP::codex},
        Case{"claude", true, SP::none}, Case{"", false, SP::none}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ss::provider_for_cap(c.id, c.flag), c.want);
  }
  test::ScopedEnv env("HOME", std::string("/home/u"));
  // Each slash of the working directory becomes a dash, the leading one too, so /home/u/proj turns
  // into the single folder name -home-u-proj.
  EXPECT_EQ(ss::claude_projects_dir("/home/u/proj", "s1"),
            fs::path("/home/u/.claude/projects/-home-u-proj/s1.jsonl"));
}

TEST(SessionHelpers, SessionLogTurnsChainOverTheTrimmedSourceLines) {
  const DateTime now = from_unix_millis(1'800'000'000'000);
  const std::string a = R"({"type":"user","timestamp":"2024-05-01T10:00:00+02:00","message":"hi"})";
  // The double space is deliberate: parsing and writing the line again would lose it and change
  // the hash, so the turn ids below match only if the source text itself is hashed.
  const std::string b = R"({"type":"assistant","message":"hello",  "z":1})";
  // Between the two usable lines stand an empty line, broken JSON, an object of another type and
  // an array. All are skipped without using up a number, so b becomes seq 1.
  const std::string text = "  " + a + "  \r\n\n{broken\n" + R"({"type":"summary"})" + "\n" +
                           R"(["type","user"])" + "\n" + b + "\n";
  auto turns = ss::turns_from_session_log(text, "P", now);
  ASSERT_EQ(turns.size(), 2u);
  // The first id is the hash of the provider and the trimmed line. Each later id also starts with
  // the id before it, so a change in one line changes the ids of all that follow.
  const auto h0 = crypto::sha256_hex(as_bytes("P|" + a));
  EXPECT_EQ(turns[0].turn_id, h0);
  EXPECT_FALSE(turns[0].prev_hash);
  EXPECT_EQ(turns[0].timestamp, parse_rfc3339("2024-05-01T08:00:00Z").value());
  EXPECT_EQ(turns[1].seq, 1u);
  EXPECT_EQ(turns[1].prev_hash, h0);
  EXPECT_EQ(turns[1].turn_id, crypto::sha256_hex(as_bytes(h0 + "|P|" + b)));
  EXPECT_EQ(turns[1].timestamp, now);  // no timestamp member
  EXPECT_EQ(turns[1].role, MessageRole::assistant);
  EXPECT_EQ(turns[1].content["z"], 1);

  // An intact chain gives no value. A broken one gives an index, and index 0 is a real answer, so
  // callers must test for presence, not for a nonzero number.
  EXPECT_FALSE(ss::first_broken_link(turns));
  auto first_with_prev = turns;
  first_with_prev[0].prev_hash = "x";
  EXPECT_EQ(ss::first_broken_link(first_with_prev), 0u);
  auto unlinked = turns;
  unlinked[1].prev_hash.reset();
  EXPECT_EQ(ss::first_broken_link(unlinked), 1u);
}

TEST(SessionHelpers, LogTailKeepsTheLastLinesWithoutCarriageReturns) {
  std::string log;
  for (int i = 1; i <= 250; ++i) log += "line " + std::to_string(i) + "\r\n";
  const std::string tail = ss::log_tail(log, 200);
  // Of 250 lines the last 200 start at 250 - 200 + 1 = 51. The newline that ends the log does not
  // count as one more empty line, and it is dropped from the tail.
  EXPECT_EQ(tail.substr(0, 8), "line 51\n");
  EXPECT_EQ(tail.substr(tail.size() - 8), "line 250");
  EXPECT_EQ(tail.find('\r'), std::string::npos);
  EXPECT_EQ(ss::log_tail("", 200), "");
  EXPECT_EQ(ss::log_tail("a\nb", 200), "a\nb");
}

}  // namespace
}  // namespace zelk::cli
