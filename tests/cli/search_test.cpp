// `zelk search`: the risk label, the scores and the vectors in-process; the ranking and the
// output through the real binary with a temporary HOME, a tap cloned from a local bare git
// repository, the built-in tap, and a stand-in embedding service on loopback.
#include "cli/cmds/search.h"

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec/toml.h"
#include "core/encoding.h"
#include "daemon_support.h"
#include "support/http_test_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zelk::cli::search_test {
namespace {

namespace fs = std::filesystem;
namespace search = cmds::search;
using daemon_test::run_zelk;

// A parse failure is recorded but does not stop the test; the caller goes on with an empty
// manifest.
manifest::CapManifest parse(const std::string& toml) {
  auto m = codec::from_toml<manifest::CapManifest>(toml);
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  return m ? *m : manifest::CapManifest{};
}

// Encodes floats the way manifests store vector_f32: four bytes each, lowest byte first, then
// base64. 1.0f has the bits 0x3F800000, so its bytes are 00 00 80 3F and the text is "AACAPw==".
std::string vec_b64(const std::vector<float>& v) {
  std::vector<std::uint8_t> bytes(v.size() * 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t bits;
    // memcpy reads the bit pattern without breaking the aliasing rules, and the shifts below fix
    // the byte order whatever the host uses.
    std::memcpy(&bits, &v[i], 4);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return base64_encode(bytes);
}

// The label is the worst level among the findings, while the reasons list every finding in a fixed
// order. In the last case an unsigned manifest alone would be medium, but unrestricted network
// access lifts it to high and all three reasons stay.
TEST(SearchRisk, LabelsAndReasons) {
  struct Case {
    const char* name;
    std::string toml;
    std::string label;
    std::vector<std::string> reasons;
  };
  // head leaves the [meta] table open, so sig has to follow it directly. Placed after a [security]
  // header, the signature would belong to that table and the manifest would count as unsigned.
  const std::string head = "[meta]\nid = \"x\"\nkind = \"tool\"\n";
  const std::string sig = "signature = \"sig\"\n";
  const std::vector<Case> cases = {
      {"signed, no security", head + sig, "low", {}},
      {"unsigned, no security", head, "medium", {"unsigned manifest"}},
      {"blank signature", head + "signature = \"  \\t\"\n", "medium", {"unsigned manifest"}},
      {"workspace any case",
       head + sig + "[security]\nfile_access = \"WorkSpace\"\n",
       "medium",
       {"file access=WorkSpace"}},
      {"host in capitals",
       head + sig + "[security]\nfile_access = \"HOST\"\n",
       "critical",
       {"requests host file access"}},
      {"lower-case l2",
       head + sig + "[security]\ndefault_sandbox = \"l2\"\n",
       "high",
       {"default sandbox=L2"}},
      {"lower-case l1",
       head + sig + "[security]\ndefault_sandbox = \"l1\"\n",
       "critical",
       {"weak default sandbox=l1"}},
      {"public network",
       head + sig + "[security]\nnetwork_access = \"Public\"\n",
       "high",
       {"network access=Public"}},
      {"fs.read among others",
       head + sig + "[security]\npermissions = [\"net.http\", \"fs.read\"]\n",
       "high",
       {"permissions=net.http,fs.read"}},
      {"FS.READ is not fs.read",
       head + sig + "[security]\npermissions = [\"FS.READ\"]\n",
       "low",
       {}},
      {"readonly after host-less unsigned",
       head + "[security]\nfile_access = \"readonly\"\nnetwork_access = \"unrestricted\"\n",
       "high",
       {"unsigned manifest", "file access=readonly", "network access=unrestricted"}},
  };
  for (const auto& c : cases) {
    auto risk = search::classify_risk(parse(c.toml));
    EXPECT_EQ(risk.label, c.label) << c.name;
    EXPECT_EQ(risk.reasons, c.reasons) << c.name;
  }
}

// A token scores 1 when it occurs in any of the fields and 1 more when it occurs in the id; the
// whole query adds 0.5. The fields here have capitals and the queries do not, so the scorer has to
// ignore the case of the fields.
TEST(SearchScore, TokensInIdCountTwiceAndTheWholeQueryAddsHalf) {
  manifest::Meta meta;
  meta.id = "Weather-Tool";
  meta.short_label = "Forecasts";
  meta.description = "Rain and sun";
  // "weather" in the id (2), "rain" in the description (1), the whole query nowhere.
  EXPECT_FLOAT_EQ(search::substring_score(meta, "weather rain", {"weather", "rain"}), 3.0f);
  // One word found in the id: 1 + 1 + 0.5.
  EXPECT_FLOAT_EQ(search::substring_score(meta, "weather", {"weather"}), 2.5f);
  // The empty query: no token, the whole-query bonus only.
  EXPECT_FLOAT_EQ(search::substring_score(meta, "", {}), 0.5f);
  EXPECT_FLOAT_EQ(search::substring_score(meta, "snow", {"snow"}), 0.0f);
}

// A vector is accepted only from canonical base64 whose length is a whole number of 4-byte floats;
// anything else gives no vector, not a shortened one.
TEST(SearchScore, VectorsDecodeOnlyWhole) {
  EXPECT_EQ(search::decode_vector(vec_b64({1.0f, -2.5f})), (std::vector<float>{1.0f, -2.5f}));
  EXPECT_FALSE(search::decode_vector(""));
  EXPECT_FALSE(search::decode_vector("AAAA"));      // 3 bytes
  EXPECT_FALSE(search::decode_vector("AAAAAAA="));  // 5 bytes
  EXPECT_FALSE(search::decode_vector("AAAAAB=="));  // padding bits set: not canonical
  EXPECT_FALSE(search::decode_vector("not base64!"));
  // Cosine runs from 1 for the same direction to -1 for the opposite one. Vectors that can't be
  // compared give 0, which also avoids dividing by a zero length.
  EXPECT_FLOAT_EQ(search::cosine({1, 0}, {1, 0}), 1.0f);
  EXPECT_FLOAT_EQ(search::cosine({1, 0}, {-1, 0}), -1.0f);
  EXPECT_FLOAT_EQ(search::cosine({1, 0}, {1, 0, 0}), 0.0f);  // other dimension
  EXPECT_FLOAT_EQ(search::cosine({0, 0}, {1, 0}), 0.0f);     // no length
}

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// a later process reads it. Parent folders are made first because ofstream does not create them.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A failing script is reported with its error output, but the test continues.
std::string sh(const std::string& script) {
  auto r = test::run_process("/bin/sh", {"-c", script});
  EXPECT_EQ(r.exit_code, 0) << script << "\n" << r.err;
  return r.out;
}

// A stand-in embedding service that maps every text to the same unit vector and counts the
// requests.
struct EmbedStandIn {
  // The counter and the text are declared before server because its handler writes to them: they
  // exist before the first request can come in and are destroyed after the server. The handler
  // captures this, so the object must stay where it was built.
  int requests = 0;
  std::string last_text;
  test::HttpTestServer server{[this](const test::HttpRequest& req) {
    ++requests;
    last_text = nlohmann::json::parse(req.body(), nullptr, false).value("text", "");
    test::HttpResponse res{test::http::status::ok, 11};
    res.set(test::http::field::content_type, "application/json");
    // With [1,0,0] as every query's vector, the cosine of a three-part manifest vector is simply
    // its first component divided by its length.
    res.body() = R"({"vector":[1.0,0.0,0.0],"modelVersion":"stand-in"})";
    res.prepare_payload();
    return res;
  }};
  // The base URL ends in a slash here and has none in the fallback tests, so the command meets
  // both forms.
  std::string env() const {
    return "ZELK_SERVER_URL=http://127.0.0.1:" + std::to_string(server.port()) + "/";
  }
};

TEST(SearchCommand, RanksByCosineAcrossAGitTapAndALocalOne) {
  test::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home);
  // Tap "alpha": a bare git repository cloned by `zelk tap add`.
  const fs::path work = dir / "alpha-work";
  // The signature is padded with blanks and longer than 12 characters. The listing shows it
  // trimmed and cut to the first 12, abcdefghijkl.
  put(work / "tools" / "weather.toml",
      "[meta]\nid = \"weather\"\nkind = \"tool\"\nshort = \"Weather lookup\"\nversion = "
      "\"1.2.0\"\nsignature = \"  abcdefghijklmnopq \"\nvector_f32 = \"" +
          vec_b64({1, 0, 0}) + "\"\n");
  // This vector is at a right angle to the query's, so the cosine is 0. The entry is still a hit
  // because its short text mentions weather.
  put(work / "llms" / "writer.toml",
      "[meta]\nid = \"writer\"\nkind = \"llm\"\nshort = \"Writes prose about weather\"\n"
      "protocol = \"anthropic\"\nvector_f32 = \"" +
          vec_b64({0, 1, 0}) + "\"\n[security]\nfile_access = \"Workspace\"\n");
  // Another dimension than the query's: cosine 0, and no substring match, so no hit.
  put(work / "tools" / "odd.toml",
      "[meta]\nid = \"odd\"\nkind = \"tool\"\nshort = \"odd one\"\n"
      "vector_f32 = \"" +
          vec_b64({1, 0}) + "\"\n");
  const std::string bare = (dir / "alpha.git").string();
  // The commit gets its name and address on the command line, so it needs no user configuration.
  // Pushing HEAD to refs/heads/main works whatever git calls the first branch, and symbolic-ref
  // points the bare repository's HEAD there so that a clone checks out the files.
  sh("git init -q --bare '" + bare + "' && cd '" + work.string() +
     "' && git init -q && git add -A && git -c user.name=t -c user.email=t@example.invalid "
     "commit -qm m && git push -q '" +
     bare + "' HEAD:refs/heads/main 2>/dev/null && git -C '" + bare +
     "' symbolic-ref HEAD refs/heads/main");
  const std::string url = "file://" + bare;
  // The two variables keep the machine's system and user git settings out of the clone.
  auto added = run_zelk(home, {"tap", "add", url, "--name", "alpha"},
                        {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"});
  ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
  // Tap "beta": a folder of its own, not in taps.json (so no source is shown).
  put(home / ".zelk" / "taps" / "beta" / "agents" / "storm.toml",
      "[meta]\nid = \"storm\"\nkind = \"agent\"\nshort = \"Storm watcher\"\ndescription = "
      "\"Warns about WEATHER\"\n");
  // A manifest in the wrong folder is skipped with a warning.
  put(home / ".zelk" / "taps" / "beta" / "tools" / "misplaced.toml",
      "[meta]\nid = \"misplaced\"\nkind = \"llm\"\nshort = \"weather too\"\n");

  EmbedStandIn embed;
  auto r = run_zelk(home, {"search", "Weather"}, {embed.env()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // One request for the whole search: only the query is embedded, and the manifests bring their
  // own vectors.
  EXPECT_EQ(embed.requests, 1);
  EXPECT_EQ(embed.last_text, "Weather");  // embedded exactly as typed
  // weather matches the query vector exactly and leads with +1.000. storm has no vector and falls
  // back to its substring score, which places it between the two cosines. writer comes last with
  // +0.000. The source shows a URL only for alpha, which was added through the command.
  const std::string expected =
      "Matches for \"Weather\" (3 hit(s), cosine-ranked):\n"
      "\n"
      "  [cos +1.000] tool     weather            Weather lookup\n"
      "              source: tap `alpha` (" +
      url +
      ") kind=tool provider=n/a version=1.2.0 "
      "signature=present:abcdefghijkl risk=low\n"
      "              install: zelk install weather --from alpha\n"
      "  [sub   0.8] agent    storm              Storm watcher\n"
      "              source: tap `beta` kind=agent provider=n/a version=unversioned "
      "signature=unsigned risk=medium\n"
      "              risk reasons: unsigned manifest\n"
      "              install: zelk install storm --from beta\n"
      "  [cos +0.000] llm      writer             Writes prose about weather\n"
      "              source: tap `alpha` (" +
      url +
      ") kind=llm provider=anthropic "
      "version=unversioned signature=unsigned risk=medium\n"
      "              risk reasons: unsigned manifest; file access=Workspace\n"
      "              install: zelk install writer --from alpha\n";
  EXPECT_EQ(r.out, expected);
  // The warning goes to stderr, which is why the exact comparison of stdout above can ignore it.
  EXPECT_NE(r.err.find("has kind=`llm` but lives under `tools/` — skipping"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("embed-server unreachable"), std::string::npos);

  // --from and --kind narrow the scan; --k cuts after ranking.
  auto beta = run_zelk(home, {"search", "weather", "--from", "beta"}, {embed.env()});
  // storm has no vector, yet the header still says cosine-ranked: the wording follows whether the
  // query could be embedded, not how each hit was scored.
  EXPECT_NE(beta.out.find("(1 hit(s), cosine-ranked)"), std::string::npos) << beta.out;
  auto llms = run_zelk(home, {"search", "weather", "--kind", "llms", "--k", "1"}, {embed.env()});
  EXPECT_NE(llms.out.find("(1 hit(s), cosine-ranked)"), std::string::npos) << llms.out;
  EXPECT_NE(llms.out.find("writer"), std::string::npos);
  // A tap name that is not a plain name scans nothing.
  auto escape = run_zelk(home, {"search", "weather", "--from", "../taps/beta"}, {embed.env()});
  // Joined to the taps folder, "../taps/beta" would lead straight back to beta, which does have a
  // match. The empty result shows that the name is refused before it is used as a path.
  EXPECT_EQ(escape.out.rfind("(no manifest matched `weather`)\n", 0), 0u) << escape.out;
}

TEST(SearchCommand, FallsBackToSubstringsOnTheBuiltInTap) {
  test::TempDir home;
  // Takes a free port that the test itself does not serve, so the embedding request fails and the
  // command has to rank without it.
  const std::string down =
      "ZELK_SERVER_URL=http://127.0.0.1:" + std::to_string(daemon_test::free_port());
  auto r = run_zelk(home.path(), {"search", "claude"}, {down});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string notice = "ℹ embed-server unreachable (POST http://127.0.0.1:";
  ASSERT_NE(r.err.find(notice), std::string::npos) << r.err;
  // The first and the last occurrence are at the same place, so the notice was printed a single
  // time.
  EXPECT_EQ(r.err.find(notice), r.err.rfind(notice));  // once
  EXPECT_NE(r.err.find("); ranking by substring only. Set ZELK_SERVER_URL or run `zelk "
                       "embed-server`.\n"),
            std::string::npos);
  EXPECT_EQ(r.out.rfind("Matches for \"claude\" (", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("hit(s), substring-only):\n\n  [sub "), std::string::npos) << r.out;
  // With no query vector, no hit may show a cosine, whether or not its manifest has a vector.
  EXPECT_EQ(r.out.find("[cos"), std::string::npos);
  EXPECT_NE(r.out.find("install: zelk install claude --from embedded\n"), std::string::npos);

  // The empty query matches all seven built-in manifests by the whole-query bonus.
  auto all = run_zelk(home.path(), {"search", "", "--k", "100"}, {down});
  // The limit of 100 lies well above seven, so the count is that of the matches and not of the
  // cut.
  EXPECT_NE(all.out.find("Matches for \"\" (7 hit(s), substring-only):"), std::string::npos)
      << all.out;

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string none =
      "(no manifest matched `zzz-nothing`)\n  - run `zelk tap ls` to see installed taps\n"
      "  - add more: `zelk tap add <git-url>`\n";
  // The no-match text depends on the matches before --k cuts them: claude with --k 0 still prints
  // the header with 0 hits, while zzz-nothing prints the hint with or without --k 0. The kind
  // "Llm" selects nothing, although "llms" works in the test above, and this is not an error: the
  // exit code stays 0.
  const std::vector<Case> cases = {
      {{"search", "claude", "--k", "0"}, "Matches for \"claude\" (0 hit(s), substring-only):\n\n"},
      {{"search", "zzz-nothing"}, none},
      {{"search", "zzz-nothing", "--k", "0"}, none},
      {{"search", "claude", "--kind", "Llm"},
       "(no manifest matched `claude`)\n  - run `zelk tap ls` to see installed taps\n"
       "  - add more: `zelk tap add <git-url>`\n"},
  };
  for (const auto& c : cases) {
    auto out = run_zelk(home.path(), c.args, {down});
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.out, c.out) << c.args[1];
  }
}

TEST(SearchCommand, EqualScoresKeepKindOrder) {
  test::TempDir home;
  const fs::path taps = home / ".zelk" / "taps" / "t";
  // "same" occurs in all three ids, so each scores 1 + 1 + 0.5 = 2.5 and the score cannot decide.
  // The files are written as tool, workflow, llm but expected as llm, workflow, tool, which is
  // neither the order of writing nor that of the folder names.
  for (const auto& [folder, kind, id] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"tools", "tool", "t-same"},
           {"workflows", "workflow", "w-same"},
           {"llms", "llm", "l-same"}}) {
    put(taps / folder / (id + ".toml"),
        "[meta]\nid = \"" + id + "\"\nkind = \"" + kind + "\"\nsignature = \"s\"\n");
  }
  auto r =
      run_zelk(home.path(), {"search", "same"},
               {"ZELK_SERVER_URL=http://127.0.0.1:" + std::to_string(daemon_test::free_port())});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto l = r.out.find("l-same"), w = r.out.find("w-same"), t = r.out.find("t-same");
  // Checking t alone is enough. npos is the largest value, so if l or w were missing, one of the
  // two comparisons below would fail.
  ASSERT_NE(t, std::string::npos) << r.out << r.err;
  EXPECT_LT(l, w);
  EXPECT_LT(w, t);
}

}  // namespace
}  // namespace zelk::cli::search_test
