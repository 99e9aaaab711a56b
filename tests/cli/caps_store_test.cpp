// The local cap registry (caps.json) and the driver profiles (profiles.json): exact layout,
// mode 600, warnings, migrations, concurrent writers and crashes during a save.
#include "cli/caps_store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "cli/profiles.h"
#include "core/files.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::cli::caps_store_test {
namespace {

namespace fs = std::filesystem;
using protocol::BridgeCapEntry;

// Gives a test its own HOME, so the stores read and write below a temporary directory. `dir` has
// to be declared before `home`, whose initializer reads its path; destruction runs the other way
// round, so the variable's guard goes before the directory.
struct Home {
  test::TempDir dir;
  test::ScopedEnv home{"HOME", dir.path().string()};
  fs::path state() const { return dir / ".zelk"; }
  fs::path caps() const { return state() / "caps.json"; }
  // A fresh home has no .zelk yet, so the parent is created first. The text is written in binary
  // with nothing added, which lets tests compare a backup with it byte for byte.
  void put(const fs::path& p, std::string_view text) const {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
};

// Keeps the permission bits only, without the file type. If stat fails, the zeroed struct makes
// the result 0, so the caller's comparison with 0600 or 0700 fails too.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

BridgeCapEntry entry(std::string id) {
  BridgeCapEntry e;
  e.id = std::move(id);
  return e;
}

// Keeps order and duplicates, so comparing its result also checks the order of entries in the
// file.
std::vector<std::string> ids(const std::vector<BridgeCapEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

TEST(CapsStore, ExactLayoutAndMode) {
  Home h;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(caps_store::load().empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // This save starts without a .zelk directory, so it has to create that as well; the 0700 below
  // is the mode it gives it.
  ASSERT_TRUE(caps_store::save({}));
  EXPECT_EQ(*read_file(h.caps()), "[]");
  EXPECT_EQ(mode_of(h.caps()), 0600u);
  EXPECT_EQ(mode_of(h.state()), 0700u);

  ASSERT_TRUE(caps_store::add_or_update(entry("only-id")));
  EXPECT_EQ(*read_file(h.caps()), R"([
  {
    "id": "only-id",
    "cmd": "",
    "mode": "stdin-text",
    "output": "text-lines",
    "shortDescription": null,
    "description": null,
    "useAuthProxy": false,
    "provider": null,
    "trustCaller": false,
    "trustedPeers": [],
    "identityTrustedPeers": [],
    "credentialTrustedPeers": [],
    "networkOutbound": [],
    "sandboxLevel": null,
    "sessionStrategy": {
      "kind": "stateless"
    }
  }
])");
  EXPECT_EQ(mode_of(h.caps()), 0600u);

  // Every member that is written only when set, in its place.
  BridgeCapEntry full = entry("full");
  full.cmd = "claude -p";
  full.short_description = "short \"q\"";
  full.description = "ü — \\ /\x01";
  full.trusted_peers = {"12D3KooA"};
  full.input_schema = nlohmann::json{{"type", "object"}};
  // The 0.5f has an exact binary form, so it prints as 0.5 without a tail of digits from widening
  // a float.
  full.workflow_def = workflow_types::spec::WorkflowDef{
      "w", "", {}, {{"a", "r", "i", {}, {}, 0.5f, std::nullopt, true}}};
  full.accepts = {"text/plain"};
  // Set but empty differs from unset: the empty list must be written as [] and the default policy
  // as {}, whereas the entry holding only an id has neither member.
  full.requires_reverse_tools = std::vector<std::string>{};
  full.tool_policy = protocol::ToolPolicy{};
  full.network_access = "loopback";
  ASSERT_TRUE(caps_store::save({full}));
  const std::string text = *read_file(h.caps());
  // Several parts span neighbouring members with their line breaks and indentation, so they fix
  // the order of members and not just their presence.
  for (const char* part :
       {"\"shortDescription\": \"short \\\"q\\\"\"",
        "\"trustedPeers\": [\n      \"12D3KooA\"\n    ]",
        "\"inputSchema\": {\n      \"type\": \"object\"\n    },\n    \"workflowDef\": {",
        "\"description\": \"ü — \\\\ /\\u0001\",", "\"min_similarity\": 0.5,",
        "\"accepts\": [\n      \"text/plain\"\n    ],",
        "\"requiresReverseTools\": [],\n    \"toolPolicy\": {},\n    \"networkAccess\": "
        "\"loopback\"\n  }\n]"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  auto back = caps_store::load();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], full);
}

TEST(CapsStore, SkippedAndMigratedEntries) {
  Home h;
  // The first three elements cannot be read as entries: a number, an id that is not a string, and
  // an object without an id. The other three load, in file order.
  h.put(h.caps(), R"([
  3,
  {"id": 7},
  {"cmd": "x"},
  {"id": "old", "sessionStrategy": {"kind": "injected_history", "max_turns": 4}},
  {"id": "net", "networkAccess": "loopback"},
  {"id": "plain"}
])");
  const std::string before = *read_file(h.caps());
  test::LogCapture logs;
  testing::internal::CaptureStderr();
  auto loaded = caps_store::load();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ids(loaded), (std::vector<std::string>{"old", "net", "plain"}));
  EXPECT_EQ(loaded[0].session_strategy, protocol::SessionStrategy{});
  // Three skips with the display id "<unknown>", one migration warning.
  std::size_t skips = 0;
  // Counts occurrences: each hit moves `at` one character on, so the next search finds the
  // following warning, and npos ends the loop.
  for (std::size_t at = 0;
       (at = err.find("⚠ caps.json: skipping cap `<unknown>` (deserialize failed: ", at)) !=
       std::string::npos;
       ++at)
    ++skips;
  EXPECT_EQ(skips, 3u) << err;
  EXPECT_NE(err.find("⚠ caps.json: cap `old` uses retired sessionStrategy `injected_history`; "
                     "migrating to `stateless`. Run `zelk agent strategy old stateless` to "
                     "silence this warning.\n"),
            std::string::npos)
      << err;
  auto boundary = logs.with_message(
      "[boundary] cap=net declares network_access=Some(\"loopback\") / file_access=None "
      "(advisory-only; enforcement is alpha.74+ scope)");
  ASSERT_EQ(boundary.size(), 1u);
  EXPECT_EQ(boundary[0].target, "zelk_cli::boundary");
  EXPECT_EQ(*read_file(h.caps()), before);  // loading never writes

  // The first save over entries that did not read keeps the old file aside, and keeps those
  // elements in the file as they were.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(caps_store::add_or_update(entry("new")));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(*read_file(h.state() / "caps.json.bak"), before);
  EXPECT_EQ(ids(caps_store::load()), (std::vector<std::string>{"old", "net", "plain", "new"}));
  const auto saved = nlohmann::json::parse(*read_file(h.caps()));
  // Seven is the three unreadable elements plus old, net, plain and new.
  ASSERT_EQ(saved.size(), 7u) << saved.dump();
  EXPECT_EQ(saved[0], 3);
  EXPECT_EQ(saved[1], nlohmann::json({{"id", 7}}));
  EXPECT_EQ(saved[2], nlohmann::json({{"cmd", "x"}}));
  // The migration done while loading reaches the file with this save, so the retired kind is gone
  // from it afterwards.
  EXPECT_NE(read_file(h.caps())->find("\"kind\": \"stateless\""), std::string::npos);
  EXPECT_EQ(read_file(h.caps())->find("injected_history"), std::string::npos);
}

TEST(CapsStore, UnparsableFileIsKeptAsideNotSavedOver) {
  Home h;
  // Three ways to fail as an array: valid JSON of another type, an empty file, and an array cut
  // off before its closing bracket.
  for (const char* bad : {"{}", "", "[{\"id\": \"a\"}"}) {
    h.put(h.caps(), bad);
    // Removes the backup of the previous round, so the check below can only pass on one made in
    // this round. In the first round there is none, and remove just returns false.
    fs::remove(h.state() / "caps.json.bak");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(caps_store::load().empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "⚠ caps.json is not a JSON array; ignoring file (" + h.caps().string() + ")\n");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(caps_store::add_or_update(entry("a")));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(*read_file(h.state() / "caps.json.bak"), bad);
    EXPECT_EQ(ids(caps_store::load()), std::vector<std::string>{"a"});
  }
  // Not valid UTF-8: empty, silently.
  h.put(h.caps(), "[\"\xff\"]");
  // The byte 0xff never occurs in valid UTF-8. Unlike the cases above, this one gives no warning.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(caps_store::load().empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CapsStore, AddOrUpdateReplacesEveryEntryOfTheId) {
  Home h;
  // save keeps both entries named b, as given. Updating b then drops the two and appends one at
  // the end: a, b, c, b becomes a, c, b.
  std::vector<BridgeCapEntry> start{entry("a"), entry("b"), entry("c"), entry("b")};
  start[1].cmd = "old-1";
  ASSERT_TRUE(caps_store::save(start));
  BridgeCapEntry b = entry("b");
  b.cmd = "new";
  ASSERT_TRUE(caps_store::add_or_update(b));
  auto loaded = caps_store::load();
  EXPECT_EQ(ids(loaded), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(loaded[2].cmd, "new");
}

TEST(CapsStore, PathWithoutHome) {
  test::ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(caps_store::path(), fs::path("/tmp/.zelk/caps.json"));
}

// Each add reads the list, changes it and writes it back. If two processes interleaved those
// steps, the later write would drop the other's entry, and fewer than 200 would remain.
TEST(CapsStore, TwoProcessesAddingLoseNothing) {
  Home h;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    // The child counts failures and leaves through _exit, so it neither runs on into the rest of
    // the test program nor flushes output buffers copied from the parent. Its exit status is the
    // only report the parent gets.
    if (children[c] == 0) {
      int failures = 0;
      for (int i = 0; i < 100; ++i)
        if (!caps_store::add_or_update(entry("p" + std::to_string(c) + "-" + std::to_string(i))))
          ++failures;
      ::_exit(failures == 0 ? 0 : 1);
    }
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto loaded = caps_store::load();
  EXPECT_EQ(loaded.size(), 200u);
  std::set<std::string> unique;
  for (const auto& e : loaded) unique.insert(e.id);
  EXPECT_EQ(unique.size(), 200u);
  // A backup appears when a save meets a file that did not read in full, so its absence shows that
  // neither process found a half-written one.
  EXPECT_FALSE(fs::exists(h.state() / "caps.json.bak"));
}

TEST(CapsStore, KillDuringSaveLeavesParsableFile) {
  Home h;
  std::vector<BridgeCapEntry> many;
  // The descriptions alone come to 400,000 bytes, which makes a save long enough for a kill to
  // land inside it.
  for (int i = 0; i < 2000; ++i) {
    many.push_back(entry("cap-" + std::to_string(i)));
    many.back().description = std::string(200, 'd');
  }
  ASSERT_TRUE(caps_store::save({entry("first")}));
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) (void)caps_store::save(many);
    }
    // The delay grows from 150 to 430 ms in steps of 70, so the kills fall at different points of
    // the save loop. SIGKILL cannot be caught, so the child gets no chance to clean up.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 70 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto jq = test::run_process("/usr/bin/jq", {"length", h.caps().string()});
    EXPECT_EQ(jq.exit_code, 0) << jq.err;
    const std::string n = jq.out.substr(0, jq.out.find('\n'));
    // Only a complete list is acceptable: the single entry saved at the start or all 2000. Any
    // other length would mean a partly written file.
    EXPECT_TRUE(n == "1" || n == "2000") << n;
  }
}

// ---------------------------------------------------------------------------------------------
// Driver profiles

TEST(Profiles, LookupReplacesTheProgramWord) {
  Home h;
  EXPECT_EQ(profiles::lookup("claude -p", "claude"), "claude -p");  // no file
  ASSERT_TRUE(profiles::save({}));
  EXPECT_EQ(*read_file(h.state() / "profiles.json"), "{}");
  EXPECT_EQ(mode_of(h.state() / "profiles.json"), 0600u);

  // The written file is sorted by name, for profiles and variables alike, whatever the order here.
  // An empty env is left out, but an empty bin is written.
  ASSERT_TRUE(profiles::save({{"claude", {"/opt/tools/claude", {}}},
                              {"empty", {"", {}}},
                              {"codex", {"/bin/codex", {{"B", "2"}, {"A", "1"}}}}}));
  EXPECT_EQ(*read_file(h.state() / "profiles.json"), R"({
  "claude": {
    "bin": "/opt/tools/claude"
  },
  "codex": {
    "bin": "/bin/codex",
    "env": {
      "A": "1",
      "B": "2"
    }
  },
  "empty": {
    "bin": ""
  }
})");
  struct Case {
    const char* command;
    const char* name;
    const char* expect;
  };
  // Names match by exact case, so `Claude` changes nothing. A replaced command is split at
  // whitespace, including the wide blank U+3000, and joined with single blanks; a blank command
  // becomes the program alone. With an empty bin or an unknown name the command returns untouched,
  // double blanks included.
  for (Case c : {Case{"claude -p --output-format json", "claude",
                      "/opt/tools/claude -p --output-format json"},
                 Case{"claude -p --output-format json", "Claude", "claude -p --output-format json"},
                 Case{"  claude\t-p \u3000 x  ", "claude", "/opt/tools/claude -p x"},
                 Case{" \t ", "claude", "/opt/tools/claude"}, Case{"run  me", "empty", "run  me"},
                 Case{"run", "nobody", "run"}})
    EXPECT_EQ(profiles::lookup(c.command, c.name), c.expect) << c.command << " / " << c.name;
}

TEST(Profiles, MalformedFileReadsEmptyAndIsNeverWrittenOver) {
  Home h;
  const fs::path file = h.state() / "profiles.json";
  // One profile without a bin makes the whole file read as empty, so even `ok` is not found. This
  // is stricter than caps.json, where only the bad element is skipped.
  const std::string bad = R"({"ok": {"bin": "/x"}, "bad": {"env": {}}})";
  h.put(file, bad);
  EXPECT_TRUE(profiles::load().empty());
  EXPECT_EQ(profiles::lookup("ok -v", "ok"), "ok -v");
  h.put(file, R"({"a": {"bin": "/one"}, "a": {"bin": "/two", "other": 1}})");
  EXPECT_EQ(profiles::load().at("a").bin, "/two");  // the later one wins

  // A change refuses the file and leaves it as it is; a whole save keeps it aside first.
  h.put(file, bad);
  auto refused = profiles::update([](profiles::Profiles& p) {
    p["claude"].bin = "/opt/claude";
    return true;
  });
  ASSERT_FALSE(refused);
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix;
  // the parser's own wording after it is left open.
  EXPECT_EQ(refused.error().message().rfind("parse " + file.string() + ": ", 0), 0u)
      << refused.error().message();
  EXPECT_EQ(*read_file(file), bad);
  EXPECT_FALSE(fs::exists(h.state() / "profiles.json.bak"));
  ASSERT_TRUE(profiles::save({{"claude", {"/opt/claude", {}}}}));
  EXPECT_EQ(*read_file(h.state() / "profiles.json.bak"), bad);
  EXPECT_EQ(profiles::lookup("claude", "claude"), "/opt/claude");
}

}  // namespace
}  // namespace zelk::cli::caps_store_test
