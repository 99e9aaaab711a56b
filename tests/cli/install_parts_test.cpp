// The pieces of `zelk install` and the agent commands that need no daemon: security
// settings, the tap scan and suggestions, PATH lookup, SOUL files and bundle files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/cmds/agents.h"
#include "cli/cmds/install.h"
#include "cli/cmds/llm_presets.h"
#include "cli/cmds/soul.h"
#include "codec/toml.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::cli::cmds {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Makes the parent directories first, because an ofstream does not create them. An existing file
// is replaced.
void put_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::trunc) << text;
}

// `extra` is appended as is, right after the [meta] keys. Bare lines such as `short = "first
// tool"` therefore still belong to [meta], until `extra` opens a table of its own such as
// [driver].
std::string manifest_text(const std::string& id, const std::string& kind,
                          const std::string& extra = "") {
  return "[meta]\nid = \"" + id + "\"\nkind = \"" + kind + "\"\n" + extra;
}

TEST(InstallSecurity, ValuesAreValidatedCleanedAndAddedToTheBody) {
  // One input section with one outcome. A non-empty `error` selects the failure check, and
  // `members` is then not looked at.
  struct Case {
    manifest::SecurityManifest section;
    json members;       // what the body gains
    std::string error;  // or the failure
  };
  // Covers the clean-up rules together: the two spellings of "fs.read" become one entry after
  // trimming, the empty entry goes, "  PUBLIC " becomes "public" and "l3" becomes "L3".
  manifest::SecurityManifest perms;
  perms.permissions = {"fs.read", " fs.read ", "", "net"};
  perms.network_access = "  PUBLIC ";
  perms.default_sandbox = "l3";
  // "Host" is lowered to "host", and this one setting yields two body members, fileAccess and
  // workspaceMode.
  manifest::SecurityManifest host;
  host.file_access = "Host";
  // Both values are invalid, yet the expected message names network_access, so that one is
  // reported first. bad_file then brings out the file_access message alone.
  manifest::SecurityManifest both_bad;
  both_bad.file_access = "everything";
  both_bad.network_access = "lan";
  manifest::SecurityManifest bad_file;
  bad_file.file_access = "everything";
  // Values of white space count as not given, so no member is added and no error is raised.
  manifest::SecurityManifest blank;
  blank.network_access = "   ";
  blank.optional_permissions = {" ", ""};
  const std::vector<Case> cases{
      {perms,
       {{"requiresReverseTools", {"fs.read", "net"}},
        {"networkAccess", "public"},
        {"sandboxLevel", "L3"}},
       ""},
      {host, {{"fileAccess", "host"}, {"workspaceMode", "host"}}, ""},
      {both_bad,
       {},
       "security.network_access must be one of: none, loopback, public, unrestricted"},
      {bad_file, {}, "security.file_access must be one of: none, readonly, workspace, host"},
      {blank, json::object(), ""},
  };
  for (const auto& c : cases) {
    // The body starts with a member of its own, so the checks also show that success keeps what
    // was there and that failure leaves the body unchanged.
    json body{{"id", "x"}};
    auto applied = install::apply_security(body, c.section);
    if (!c.error.empty()) {
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().message(), c.error);
      EXPECT_EQ(body, (json{{"id", "x"}}));
      continue;
    }
    ASSERT_TRUE(applied) << applied.error().message();
    json expected{{"id", "x"}};
    expected.update(c.members);
    EXPECT_EQ(body, expected);
  }
  // The section is valid here, so the error can come from the array body alone.
  json not_object = json::array();
  EXPECT_EQ(install::apply_security(not_object, perms).error().message(),
            "internal error: register body must be a JSON object");
}

TEST(InstallKeys, EnvKeysModelsAndModelNames) {
  // K1 is named by the auth table and again in env_keys, K2 has spaces around it, and one entry is
  // empty. Expected are K1 and K2, once each. Of the model keys the blank one is dropped, but " a
  // " keeps its spaces.
  auto m = codec::from_toml<manifest::CapManifest>(manifest_text(
      "m", "llm",
      "[auth]\nmode = \"apikey\"\nenv_var = \"K1\"\n[driver]\ncmd = \"x\"\nenv_keys = [\" K2 \", "
      "\"K1\", \"\"]\n[models]\n\" \" = 1\n\" a \" = 2\nb = 3\n"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(install::required_env_keys(*m), (std::vector<std::string>{"K1", "K2"}));
  EXPECT_EQ(install::declared_models(*m), (std::vector<std::string>{" a ", "b"}));
  // The default " d " is trimmed and goes first. " d" from the list is then a repeat, the empty
  // name is dropped, the second "a" too, and "b " is trimmed, which leaves d, a, b.
  EXPECT_EQ(install::model_names(" d ", {"a", " d", "", "a", "b "}),
            (std::vector<std::string>{"d", "a", "b"}));
  // A blank default adds no entry of its own.
  EXPECT_EQ(install::model_names(" ", {"a"}), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(install::preset_env_keys("claude").empty());
}

// Points HOME at a temporary directory, so that the scan finds the taps a test puts there and not
// those of the user.
class TapScan : public ::testing::Test {
 protected:
  fs::path taps() const { return home_.path() / ".zelk" / "taps"; }
  // Must stay declared before env_, whose initializer reads its path. Destruction runs the other
  // way round, so env_ goes before the directory does.
  test::TempDir home_;
  test::ScopedEnv env_{"HOME", home_.path().string()};
};

TEST_F(TapScan, ScanChecksKindsAndIdsAndSuggestsNearMatches) {
  // The stem `gpt` differs from the declared id `openai`. That gives a warning, but the manifest
  // is kept under its declared id.
  put_text(taps() / "one" / "llms" / "gpt.toml",
           manifest_text("openai", "llm", "[driver]\ncmd = \"x\"\n"));
  put_text(taps() / "one" / "llms" / "broken.toml", "[meta\n");
  // The extension is matched by case, so this file is passed over without a warning.
  put_text(taps() / "one" / "llms" / "upper.TOML", manifest_text("upper", "llm"));
  // A tool manifest under agents/ is left out of the agents scan with a warning.
  put_text(taps() / "one" / "agents" / "misfiled.toml", manifest_text("misfiled", "tool"));
  put_text(taps() / "one" / "tools" / "alpha.toml",
           manifest_text("alpha", "tool", "short = \"first tool\"\n"));
  put_text(taps() / "two" / "tools" / "alphabet.toml",
           manifest_text("alphabet", "tool", "description = \"letters ALPHA\"\n"));
  put_text(taps() / "two" / "llms" / "openai.toml", manifest_text("openai", "llm"));
  // A directory whose name ends in .toml is still tried as a manifest and gives a read warning.
  fs::create_directories(taps() / "two" / "workflows" / "dir.toml");

  // The warnings are written to stderr during the scans, so the capture has to span all three of
  // them.
  testing::internal::CaptureStderr();
  auto llms = install::scan_manifests(protocol::ManifestKind::llm);
  auto agents = install::scan_manifests_by_kind_name("agents");
  auto wf = install::scan_manifests_by_kind_name("workflow");
  const std::string warnings = testing::internal::GetCapturedStderr();
  // gpt.toml and openai.toml both declare `openai`, and both are counted: equal ids from different
  // taps are not merged.
  EXPECT_EQ(llms.size(), 2u);
  EXPECT_TRUE(agents.empty());
  EXPECT_TRUE(wf.empty());
  EXPECT_NE(warnings.find("declares id=`openai` but filename stem is `gpt`"), std::string::npos);
  EXPECT_NE(warnings.find("broken.toml: parse TOML"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("has kind=`tool` but lives under `agents/` — skipping"),
            std::string::npos);
  EXPECT_NE(warnings.find("dir.toml: read"), std::string::npos) << warnings;
  EXPECT_EQ(warnings.find("upper"), std::string::npos);

  testing::internal::CaptureStderr();
  // The kind name must be lower case. Two tool manifests exist, but "Tool" finds neither, while
  // singular and plural names such as "llm" and "llms" both work.
  EXPECT_TRUE(install::scan_manifests_by_kind_name("Tool").empty());
  EXPECT_EQ(install::manifests_with_id("openai", "llms").size(), 2u);
  // The third argument limits the search to one tap.
  EXPECT_EQ(install::manifests_with_id("openai", "llm", "two").size(), 1u);
  // The lookup goes by the declared id, so the file stem `gpt` finds nothing.
  EXPECT_TRUE(install::manifests_with_id("gpt", "llm").empty());
  auto found = install::find_manifest_by_id("alpha", install::all_kinds(), std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->tap, "one");
  EXPECT_FALSE(install::find_manifest_by_id("ALPHA", install::all_kinds(), std::nullopt));

  // Unlike the exact lookup above, suggestions ignore case. Both tools score 2.5, so the order of
  // a tie is checked too.
  auto s = install::suggest_manifests("ALPHA");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].entry.manifest.meta.id, "alpha");
  EXPECT_FLOAT_EQ(s[0].score, 2.5f);
  EXPECT_EQ(s[1].entry.manifest.meta.id, "alphabet");
  EXPECT_FLOAT_EQ(s[1].score, 2.5f);
  // "alpx" occurs in neither tool; the shared beginning alone earns the low score of 0.5.
  auto prefix = install::suggest_manifests("alpx");
  ASSERT_EQ(prefix.size(), 2u);
  EXPECT_FLOAT_EQ(prefix[0].score, 0.5f);
  EXPECT_TRUE(install::suggest_manifests("zq").empty());  // no word, no prefix
  // The four are openai twice, alpha and alphabet. The broken, misfiled and upper-case files and
  // the directory add nothing.
  EXPECT_EQ(install::count_indexed_manifests(), 4u);
  testing::internal::GetCapturedStderr();
}

TEST(LlmPresets, TableIsEmptyAndPathLookupFollowsPath) {
  EXPECT_TRUE(llm_presets::preset_ids().empty());
  EXPECT_FALSE(llm_presets::find_preset("claude"));
  test::TempDir dir;
  put_text(dir / "a" / "tool", "x");  // not executable: still found
  // A directory of the right name is no match, so the search goes on from b to c.
  fs::create_directories(dir / "b" / "tool");
  put_text(dir / "c" / "real", "x");
  fs::create_symlink(dir / "c" / "real", dir / "c" / "tool");
  {
    // The trailing slash must not lead to a doubled separator, and the result is the path of the
    // symlink, not of its target.
    test::ScopedEnv path("PATH", (dir / "b").string() + ":" + (dir / "c").string() + "/");
    EXPECT_EQ(llm_presets::find_on_path("tool"), (dir / "c" / "tool").string());
  }
  {
    // The empty entry between the colons does no harm, and the first directory with a match wins
    // over c.
    test::ScopedEnv path("PATH", (dir / "a").string() + "::" + (dir / "c").string());
    EXPECT_EQ(llm_presets::find_on_path("tool"), (dir / "a" / "tool").string());
    EXPECT_FALSE(llm_presets::find_on_path("nothing"));
  }
  {
    // Without PATH even the absolute path of an existing file is not found.
    test::ScopedEnv path("PATH", std::nullopt);
    EXPECT_FALSE(llm_presets::find_on_path((dir / "a" / "tool").string()));
  }
}

TEST(SoulFiles, FrontMatterValuesListsAndBody) {
  using soul::parse_soul;
  // The text starts with a UTF-8 byte order mark, which must not hide the opening dashes. The
  // closing line is "----rest": its first three dashes end the front matter and "-rest" begins the
  // body.
  auto s = parse_soul(
      "\xEF\xBB\xBF---\nid: bob\nshort: \"quoted\"\nllm: ollama:llama3   # the model\n"
      "description: ''\nmodel: \"x'\nallowedOwners:\n  - a\n  - 'b'\n\n  - ignored\n"
      "allowedPeerIds: p, q\nexamples:\n  - one\n  - two\nsandbox: L1\nsandbox: L3\n"
      "----rest\n\nbody\n");
  EXPECT_EQ(s.id, "bob");
  EXPECT_EQ(s.short_description, "quoted");
  EXPECT_EQ(s.llm, "ollama:llama3");
  EXPECT_EQ(s.description, "");
  // The opening and closing quotes differ, so neither is removed.
  EXPECT_EQ(s.model, "\"x'");
  // The blank line ends the list, so "ignored" does not get in.
  EXPECT_EQ(s.allowed_owners, (std::vector<std::string>{"a", "b"}));
  // A value on the key's own line becomes a single entry and is not split at the comma.
  EXPECT_EQ(s.allowed_peer_ids, (std::vector<std::string>{"p, q"}));
  // This field holds one value, and of the list it takes the first item.
  EXPECT_EQ(s.examples, "one");
  // When a key is repeated, the last value stands.
  EXPECT_EQ(s.sandbox, "L3");
  EXPECT_EQ(s.body, "-rest\n\nbody\n");

  // With nothing between the two fences there is no front matter, and the whole text is the body.
  // One blank line between them, as in the next case, is enough.
  auto none = parse_soul("---\n---\nbody");
  EXPECT_FALSE(none.id);
  EXPECT_EQ(none.body, "---\n---\nbody");
  auto empty = parse_soul("---\n\n---\r\nbody");
  EXPECT_EQ(empty.body, "\r\nbody");
  EXPECT_EQ(parse_soul("plain").body, "plain");
  EXPECT_EQ(soul::unquote(" 'x' "), "x");
  // A lone quote has no partner and stays.
  EXPECT_EQ(soul::unquote("\""), "\"");
}

TEST(BundleFiles, SectionsItemsAndDefaults) {
  // The four items differ in `enabled`: true and 'true' switch an agent on, while "True" and a
  // missing key leave it off. The third item shows that the keys may come in either order.
  auto b = agents::parse_bundle(
      "# team\nagents:\n  - file: souls/a.md\n    enabled: true\n  - file: \"b.md\"\n"
      "    enabled: True\n  - enabled: 'true'\n    file: /abs/c.md\n  - file: d.md\n"
      "defaults:\n  sandbox: \"L3\"\n  other: x\n");
  ASSERT_EQ(b.agents.size(), 4u);
  EXPECT_EQ(b.agents[0].file, "souls/a.md");
  EXPECT_TRUE(b.agents[0].enabled);
  EXPECT_EQ(b.agents[1].file, "b.md");
  EXPECT_FALSE(b.agents[1].enabled);
  EXPECT_TRUE(b.agents[2].enabled);
  EXPECT_EQ(b.agents[2].file, "/abs/c.md");
  EXPECT_FALSE(b.agents[3].enabled);
  EXPECT_EQ(b.defaults.sandbox, "L3");
  EXPECT_FALSE(b.defaults.reasoning);
  // Items have to be indented under `agents:`; a dash in the first column yields no agents.
  EXPECT_TRUE(agents::parse_bundle("agents:\n- file: a.md\n  enabled: true\n").agents.empty());

  std::vector<agents::AgentEntry> list{
      {"a", "d", {}, {}, "t"}, {"b", "d", {}, {}, "t"}, {"a", "d", {}, {}, "t"}};
  // The name is compared by case, so "A" removes nothing, while "a" below removes both entries of
  // that name.
  agents::remove_named(list, "A");
  EXPECT_EQ(list.size(), 3u);
  agents::remove_named(list, "a");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "b");
}

TEST(ShellQuote, PlainWordsStayOthersAreQuoted) {
  EXPECT_EQ(install::shell_quote("/a/b-c_d.e"), "/a/b-c_d.e");
  EXPECT_EQ(install::shell_quote("a b"), "'a b'");
  // A single quote cannot stand inside single quotes, so it becomes '\'' : close the quotes, add
  // an escaped quote, open them again. The text ends there, hence the empty pair at the end.
  EXPECT_EQ(install::shell_quote("$(rm -rf x)'"), "'$(rm -rf x)'\\'''");
  // An empty word needs quotes, or it would vanish from the command line.
  EXPECT_EQ(install::shell_quote(""), "''");
}

}  // namespace
}  // namespace zelk::cli::cmds
