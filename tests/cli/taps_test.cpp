// Taps with the real git against local bare repositories (the official tap's URL redirected
// to one with url.<bare>.insteadOf), the built-in snapshot, and publishing into the local tap
// with a stand-in embedding service.
#include "cli/cmds/tap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "caps_test_support.h"
#include "cli/cmds/embed_client.h"
#include "cli/cmds/embedded_tap.h"
#include "codec/toml.h"
#include "core/files.h"
#include "core/process.h"
#include "support/http_test_server.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::cli::taps_test {
namespace {

namespace fs = std::filesystem;
namespace tap = cmds::tap;
namespace embedded_tap = cmds::embedded_tap;
namespace embed_client = cmds::embed_client;

using caps_test_support::run_co;

// Runs a shell script, marks the test as failed on a non-zero exit without stopping it, and
// returns what the script wrote to stdout. Set-up steps that go wrong thus show their script and
// error text.
std::string sh(const std::string& script) {
  auto r = test::run_process("/bin/sh", {"-c", script});
  EXPECT_EQ(r.exit_code, 0) << script << "\n" << r.err;
  return r.out;
}

// Single quotes protect spaces and dollar signs from the shell; a path that itself holds a single
// quote would end the quoting early.
std::string q(const fs::path& p) {
  return "'" + p.string() + "'";
}

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The smallest manifest these tests need. The values are pasted in without escaping, so they must
// not contain quotes or backslashes.
std::string manifest_text(std::string_view id, std::string_view kind) {
  return "[meta]\nid = \"" + std::string(id) + "\"\nkind = \"" + std::string(kind) + "\"\n";
}

// A temporary HOME and git configuration, and bare repositories to clone from.
struct World {
  // First member, because the settings below derive their paths from it and must be gone before
  // the directory is.
  test::TempDir dir;
  test::ScopedEnv home{"HOME", (dir / "home").string()};
  // Every git run, also those started by the code under test, reads this file in place of the
  // user's own settings. Writes with `git config --global` land in it too.
  test::ScopedEnv git_global{"GIT_CONFIG_GLOBAL", (dir / "gitconfig").string()};
  test::ScopedEnv git_system{"GIT_CONFIG_NOSYSTEM", "1"};
  // Keeps an address from the surrounding shell out of the tests; those that need a service set
  // their own.
  test::ScopedEnv embed{"ZELK_SERVER_URL", std::nullopt};

  World() {
    fs::create_directories(dir / "home");
    // Commits need a name and an address. The default branch has to be main because
    // publish_to_bare pushes there, and a clone checks out the branch that the bare repository's
    // HEAD names.
    put(dir / "gitconfig",
        "[user]\n\tname = Test\n\temail = test@example.invalid\n[init]\n\tdefaultBranch = main\n");
  }
  fs::path state() const { return dir / "home" / ".zelk"; }
  fs::path taps() const { return state() / "taps"; }
  std::string url(std::string_view bare) const { return "file://" + (dir / bare).string(); }

  // A bare repository holding the given files in one commit each call.
  void publish_to_bare(std::string_view bare,
                       const std::vector<std::pair<std::string, std::string>>& files,
                       std::string_view message = "add") {
    const fs::path b = dir / bare;
    // The work clone stays beside the bare repository and is reused, so each later call adds a
    // commit on top of the earlier ones and its push is a fast-forward.
    const fs::path work = dir / (std::string(bare) + "-work");
    if (!fs::exists(b)) {
      sh("git init -q --bare " + q(b));
      sh("git clone -q " + q(b) + " " + q(work) + " 2>/dev/null");
    }
    for (const auto& [path, text] : files) put(work / path, text);
    // The files must change something: `git commit` exits non-zero when there is nothing to
    // commit, and sh() reports that as a failure. The message goes between single quotes, so it
    // cannot contain one.
    sh("cd " + q(work) + " && git add -A && git commit -qm '" + std::string(message) +
       "' && git push -q origin HEAD:main 2>/dev/null");
  }
  // Remembers the target of the current redirection, because the configuration section is named
  // after the target and not after the official URL.
  std::optional<std::string> redirected;
  void redirect_official(const std::string& to) {
    // The old rule goes first; otherwise two targets would claim the same official URL and git's
    // choice between them would be unclear.
    if (redirected) sh("git config --global --remove-section url." + *redirected);
    sh("git config --global url." + to + ".insteadOf " + std::string(tap::kOfficialTapUrl));
    redirected = to;
  }
};

struct Captured {
  Result<void> result;
  std::string out;
};

Captured stdout_of(const std::function<Result<void>()>& f) {
  testing::internal::CaptureStdout();
  Result<void> r = f();
  // Members in braces are initialised from left to right. The call has already finished here, so
  // the captured text holds all that it printed to stdout; stderr is not captured.
  return {std::move(r), testing::internal::GetCapturedStdout()};
}

// The child-process runner that every git run goes through.
TEST(ChildProcess, StreamsDirectoryEnvironmentAndStatus) {
  test::TempDir dir;
  // One command object serves all three runs, so later runs inherit its directory, streams and
  // environment.
  core::ChildCommand c;
  c.program = "sh";
  c.args = {"-c", "pwd; echo \"[$ZELK_X][$HOME]\" >&2; exit 3"};
  c.cwd = dir.path();
  c.out = core::ChildStream::capture;
  c.err = core::ChildStream::capture;
  // With the environment cleared only the two variables below exist, which is why HOME prints as
  // an empty pair of brackets.
  c.clear_env = true;
  c.env = {{"PATH", "/usr/bin:/bin"}, {"ZELK_X", "x"}};
  auto r = core::run_child(c);
  // A child that exits with 3 still counts as a run that worked; an error means that it could not
  // be started.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->code, 3);
  EXPECT_EQ(core::exit_status_text(*r), "Some(3)");
  // The shell prints its directory with symbolic links resolved, so the expected path has to be
  // resolved as well.
  EXPECT_EQ(r->out, fs::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(r->err, "[x][]\n");

  c.args = {"-c", "kill -9 $$"};
  auto killed = core::run_child(c);
  ASSERT_TRUE(killed);
  // A child ended by a signal has no exit code, and the status text says "None" for it.
  EXPECT_FALSE(killed->code);
  EXPECT_EQ(core::exit_status_text(*killed), "None");

  c.program = "no-such-program-here";
  auto missing = core::run_child(c);
  ASSERT_FALSE(missing);
  // This bare system text is what the tap commands later quote when git is not installed.
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

TEST(TapName, FromUrl) {
  struct Case {
    const char* url;
    const char* name;
  };
  // The name is the last piece after a slash or colon, without a trailing slash and without .git
  // endings, so nothing of the suffixes is left in `tap.git.git`. Where no piece remains, as in
  // "/" and "host:", the name falls back to "tap".
  for (Case c : {Case{"https://host/org/caps.git/", "caps"},
                 Case{"git@host:org/my-tap.git", "my-tap"}, Case{"git@host:tap.git.git", "tap"},
                 Case{"/", "tap"}, Case{"plain", "plain"}, Case{"host:", "tap"}})
    EXPECT_EQ(tap::name_from_url(c.url), c.name) << c.url;
}

TEST(Taps, FirstRunListAddsTheOfficialTap) {
  World w;
  // Of these four files two are manifests. The text file beside them and the README must not be
  // counted.
  w.publish_to_bare("official.git", {{"llms/a.toml", manifest_text("a", "llm")},
                                     {"tools/b.toml", manifest_text("b", "tool")},
                                     {"tools/notes.txt", "x"},
                                     {"README.md", "# r"}});
  w.redirect_official(w.url("official.git"));
  // Listing with no registry clones the official tap first. Git fetches from the bare repository,
  // but the output and the registry keep the official URL, since the redirection happens inside
  // git.
  auto got = stdout_of([] { return tap::ls(); });
  ASSERT_TRUE(got.result) << got.result.error().message();
  const std::string url(tap::kOfficialTapUrl);
  EXPECT_EQ(got.out, "→ first-run: auto-adding official tap `tavirel` (" + url +
                         ") … ok\nInstalled taps:\n  tavirel          " + url +
                         "  [2 manifest(s)]\n");
  auto reg = tap::load_registry();
  ASSERT_EQ(reg.taps.size(), 1u);
  EXPECT_EQ(reg.taps[0].name, "tavirel");
  // Times are stored with an explicit UTC offset, so the last six characters are fixed whatever
  // the machine's time zone is.
  EXPECT_EQ(reg.taps[0].added_at.substr(reg.taps[0].added_at.size() - 6), "+00:00");
  const std::string text = *read_file(w.state() / "taps.json");
  EXPECT_EQ(
      text.rfind("{\n  \"taps\": [\n    {\n      \"name\": \"tavirel\",\n      \"source\": ", 0),
      0u)
      << text;
  // The file ends with its closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
}

TEST(Taps, FirstRunWithTheOfficialDirectoryPresentRunsNoGit) {
  World w;
  put(w.taps() / "tavirel" / "tools" / "x.toml", manifest_text("x", "tool"));
  put(w.taps() / "a-tap-with-a-long-name" / "llms" / "y.toml", manifest_text("y", "llm"));
  fs::create_directories(w.dir / "empty-bin");
  // An empty directory as PATH means git cannot be found. Any attempt to run it would show up as a
  // "skipped" line in the output.
  test::ScopedEnv path("PATH", (w.dir / "empty-bin").string());
  auto got = stdout_of([] { return tap::ls(); });
  ASSERT_TRUE(got.result) << got.result.error().message();
  const std::string url(tap::kOfficialTapUrl);
  // Only the official directory is taken over. The other tap is on disk but not in the registry,
  // and the list follows the registry.
  EXPECT_EQ(got.out, "Installed taps:\n  tavirel          " + url + "  [1 manifest(s)]\n");
  // Replaces the registry by hand. The list then shows exactly these two entries and does not add
  // the official tap again.
  ASSERT_TRUE(tap::save_registry({{"a-tap-with-a-long-name", "src", "2026-01-01T00:00:00+00:00"},
                                  {"gone", "elsewhere", "2026-01-01T00:00:00+00:00"}}));
  got = stdout_of([] { return tap::ls(); });
  // Names are padded to 16 characters plus one space. A longer name is printed whole with just
  // that space, and an entry without a directory is marked instead of being dropped.
  EXPECT_EQ(got.out,
            "Installed taps:\n  a-tap-with-a-long-name src  [1 manifest(s)]\n  gone            "
            " elsewhere  [(missing on disk)]\n");
}

TEST(Taps, FirstRunWithoutGitIsSkipped) {
  World w;
  fs::create_directories(w.dir / "empty-bin");
  test::ScopedEnv path("PATH", (w.dir / "empty-bin").string());
  auto got = stdout_of([] { return tap::ls(); });
  // Failing to add the official tap is no failure of the list: it still succeeds, explains how to
  // add the tap by hand and writes no registry.
  ASSERT_TRUE(got.result);
  const std::string url(tap::kOfficialTapUrl);
  EXPECT_EQ(got.out, "→ first-run: auto-adding official tap `tavirel` (" + url +
                         ") … skipped (No such file or directory) — add manually later: zelk tap "
                         "add " +
                         url + "\n(no taps installed)\n\nAdd the official tap:\n  zelk tap add " +
                         url + "    # name: tavirel\n");
  EXPECT_FALSE(fs::exists(w.state() / "taps.json"));

  // update of the embedded tap without git: the offline line names the spawn.
  testing::internal::CaptureStderr();
  // Puts the bundled snapshot in place so that there is something to refresh. The capture around
  // it only keeps its notice out of the test output.
  embedded_tap::ensure_unpacked();
  testing::internal::GetCapturedStderr();
  auto upd = stdout_of([] { return tap::update(std::string("embedded")); });
  ASSERT_TRUE(upd.result);
  EXPECT_EQ(upd.out,
            "→ refreshing `embedded` from upstream … offline → kept bundled snapshot (spawn "
            "`git clone`)\n");
}

TEST(Taps, AddUpdateAndRemove) {
  World w;
  w.publish_to_bare("caps.git", {{"llms/a.toml", manifest_text("a", "llm")}});
  const std::string url = w.url("caps.git");
  // The trailing slash is dropped for the tap's name, while the registry keeps the source exactly
  // as it was typed.
  auto added = stdout_of([&] { return tap::add(url + "/", std::nullopt); });
  ASSERT_TRUE(added.result) << added.result.error().message();
  EXPECT_NE(added.out.find("✓ tap `caps` added (1 manifest(s))\n  Browse: zelk search <query>\n"
                           "  Install: zelk install <id> --from caps\n"),
            std::string::npos)
      << added.out;
  EXPECT_EQ(tap::load_registry().taps.at(0).source, url + "/");

  // The name derived from the URL is taken, so the add is refused and the message names the
  // directory in the way.
  auto again = tap::add(url, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "tap `caps` already exists at " +
                                         (w.taps() / "caps").string() +
                                         " — rm first or pick another --name");

  // Fast-forward.
  w.publish_to_bare("caps.git", {{"tools/t.toml", manifest_text("t", "tool")}});
  // With no name given, update goes through the registered taps; here that is one.
  auto updated = stdout_of([] { return tap::update(std::nullopt); });
  ASSERT_TRUE(updated.result);
  EXPECT_EQ(updated.out, "→ pulling `caps` … ok\n");
  EXPECT_TRUE(fs::exists(w.taps() / "caps" / "tools" / "t.toml"));

  // Diverged: a local commit and a different one upstream.
  sh("cd " + q(w.taps() / "caps") +
     " && echo local > local.txt && git add -A && git commit -qm local");
  // Each side now has a commit that the other lacks, so a fast-forward is impossible.
  w.publish_to_bare("caps.git", {{"tools/u.toml", manifest_text("u", "tool")}});
  auto diverged = stdout_of([] { return tap::update(std::string("caps")); });
  // A pull that fails is reported on its own line and the command still succeeds, whereas asking
  // for an unknown tap just below is an error.
  ASSERT_TRUE(diverged.result);
  EXPECT_EQ(diverged.out, "→ pulling `caps` … failed (git exit Some(128))\n");

  auto missing = tap::update(std::string("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "tap `nope` not found");

  // Names that are not one plain path component never reach the file system.
  for (const char* bad : {"..", ".", "a/b", ""}) {
    auto r = tap::rm(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              "invalid tap name `" + std::string(bad) + "`: it must be one plain path component");
  }
  // Seen from the taps directory, ".." is the state directory itself. The registry still being
  // there shows that rm did not delete it.
  EXPECT_TRUE(fs::exists(w.state() / "taps.json"));
  // Git would take a URL that begins with a dash as an option, and this option names a program to
  // run. It has to be refused before git is started.
  auto dash = tap::add("--upload-pack=touch pwned", std::nullopt);
  ASSERT_FALSE(dash);
  EXPECT_EQ(dash.error().message(),
            "invalid git URL `--upload-pack=touch pwned`: it must not start with \"-\"");
  // A name given by the user passes the same path check as one handed to rm.
  EXPECT_FALSE(tap::add(url, std::string("../escape")));

  auto removed = stdout_of([] { return tap::rm("caps"); });
  ASSERT_TRUE(removed.result);
  EXPECT_EQ(removed.out, "✓ removed tap `caps`\n");
  EXPECT_FALSE(fs::exists(w.taps() / "caps"));
  auto gone = tap::rm("caps");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "tap `caps` not found (run `zelk tap ls`)");

  // An entry whose directory does not exist. Removing it clears the registry and says so, instead
  // of reporting that the tap was not found.
  ASSERT_TRUE(tap::save_registry({{"stale", "x", "2026-01-01T00:00:00+00:00"}}));
  auto stale = stdout_of([] { return tap::rm("stale"); });
  ASSERT_TRUE(stale.result);
  EXPECT_EQ(stale.out, "✓ tap `stale` (stale registry entry) cleared\n");

  // A failed clone leaves no registry entry.
  auto failed = stdout_of([&] { return tap::add(w.url("none.git"), std::string("none")); });
  ASSERT_FALSE(failed.result);
  // The URL names a bare repository that was never created, so git itself fails with status 128.
  EXPECT_EQ(failed.result.error().message(), "git clone failed (exit Some(128))");
  // Nothing is registered until the clone has worked; the stale entry was already cleared above.
  EXPECT_TRUE(tap::load_registry().taps.empty());
}

// The command as a user runs it: the real program with the same HOME and git configuration.
TEST(Taps, CommandLineAddsListsAndRefusesAPathName) {
  World w;
  w.publish_to_bare("caps.git", {{"llms/a.toml", manifest_text("a", "llm")}});
  // Starts the built program with the temporary HOME and git settings passed explicitly, so it
  // works on the same state directory that the test inspects.
  auto zelk = [&](std::vector<std::string> words) {
    return test::run_process(
        test::zelk_binary(), words,
        {"HOME=" + (w.dir / "home").string(), "GIT_CONFIG_GLOBAL=" + (w.dir / "gitconfig").string(),
         "GIT_CONFIG_NOSYSTEM=1"});
  };
  auto added = zelk({"tap", "add", w.url("caps.git"), "--name", "caps"});
  EXPECT_EQ(added.exit_code, 0) << added.err;
  auto listed = zelk({"tap", "ls"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("caps"), std::string::npos) << listed.out;
  auto refused = zelk({"tap", "rm", ".."});
  // The refusal has to reach the shell as a non-zero status, with the reason on stderr.
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("invalid tap name `..`"), std::string::npos) << refused.err;
  EXPECT_TRUE(fs::exists(w.state() / "taps.json"));
}

TEST(Taps, UnparsableRegistryIsKeptAside) {
  World w;
  // The entry has no addedAt, and one bad entry makes the registry as a whole unreadable.
  put(w.state() / "taps.json", R"({"taps": [{"name": "old", "source": "s"}]})");
  // Loading returns an empty registry rather than an error, so commands can go on.
  EXPECT_TRUE(tap::load_registry().taps.empty());
  ASSERT_TRUE(tap::save_registry({{"n", "s", "2026-01-01T00:00:00+00:00"}}));
  // Before the new registry replaces it, the unreadable text is set aside byte for byte. Without
  // that copy, the first save after the empty load would lose the user's entries.
  EXPECT_EQ(*read_file(w.state() / "taps.json.bak"),
            R"({"taps": [{"name": "old", "source": "s"}]})");
}

TEST(Taps, InitRemoteAndPush) {
  World w;
  auto first = stdout_of([] { return tap::init("local"); });
  ASSERT_TRUE(first.result) << first.result.error().message();
  const fs::path dir = w.taps() / "local";
  EXPECT_EQ(first.out,
            "✓ local tap `local` ready at " + dir.string() +
                "\n  Next:\n    zelk publish llm claude            # writes "
                "llms/claude.toml into this tap\n    zelk tap remote local <git-url>   # "
                "set upstream\n    zelk tap push local               # push manifests "
                "upstream\n");
  EXPECT_TRUE(fs::exists(dir / ".git"));
  EXPECT_EQ(*read_file(dir / "README.md"),
            "# local\n\nLocal zelk tap — manifests written by `zelk publish`.\nPush with `zelk "
            "tap push local`.\n");
  // A record of which tap is the local one, written beside the registry.
  EXPECT_EQ(*read_file(w.state() / "local-tap.json"), "{\n  \"name\": \"local\"\n}");
  EXPECT_EQ(tap::load_registry().taps.at(0).source, "local:" + dir.string());
  // Removing the README makes a repeated set-up visible: if init ran in full again, the file would
  // come back.
  fs::remove(dir / "README.md");
  auto second = stdout_of([] { return tap::init("local"); });
  EXPECT_EQ(second.out, first.out);
  EXPECT_FALSE(fs::exists(dir / "README.md"));  // no second git init, no README
  // The second init must not register the same tap twice.
  EXPECT_EQ(tap::load_registry().taps.size(), 1u);

  sh("git init -q --bare " + q(w.dir / "up.git"));
  auto no_tap = tap::remote("other", w.url("up.git"));
  ASSERT_FALSE(no_tap);
  EXPECT_EQ(no_tap.error().message(), "tap `other` not found — run `zelk tap init other` first");
  // The address of a remote follows the same rule as a clone URL: no leading dash.
  ASSERT_FALSE(tap::remote("local", "-oops"));
  // Setting a remote does not contact it, so an address with no repository behind it is accepted.
  auto set = stdout_of([&] { return tap::remote("local", w.url("wrong.git")); });
  ASSERT_TRUE(set.result);
  // The origin exists by now, so this call has to change it; simply adding a remote under a name
  // in use would fail in git.
  auto reset = stdout_of([&] { return tap::remote("local", w.url("up.git")); });
  ASSERT_TRUE(reset.result);
  EXPECT_EQ(reset.out, "✓ tap `local` remote origin set to " + w.url("up.git") + "\n");
  EXPECT_EQ(sh("git -C " + q(dir) + " remote get-url origin"), w.url("up.git") + "\n");

  // Init leaves the repository without a commit, and git has nothing to push until there is one.
  // The log read below contains this commit alone.
  sh("cd " + q(dir) + " && echo x > README.md && git add README.md && git commit -qm 'first'");
  // Called without a name, push takes the local tap that init set up.
  auto pushed = stdout_of([] { return tap::push(std::nullopt); });
  ASSERT_TRUE(pushed.result) << pushed.result.error().message();
  EXPECT_NE(pushed.out.find("✓ pushed tap `local`\n"), std::string::npos);
  EXPECT_EQ(sh("git -C " + q(w.dir / "up.git") + " log --format=%s main"), "first\n");

  auto no_remote = tap::push(std::string("missing"));
  ASSERT_FALSE(no_remote);
  EXPECT_EQ(no_remote.error().message(),
            "tap `missing` not found — run `zelk tap init missing` first");
}

// ---------------------------------------------------------------------------------------------
// The built-in snapshot

std::string python_toml_check(const fs::path& file) {
  // Reads the file with Python's own TOML parser as a second opinion, so a mistake shared by this
  // program's writer and reader would not pass. The module tomllib is part of Python from 3.11 on.
  auto r = test::run_process(
      "/usr/bin/python3", {"-c",
                           "import sys, tomllib, json; d = tomllib.load(open(sys.argv[1], 'rb')); "
                           "print(d['meta']['id'], d['meta']['kind'])",
                           file.string()});
  EXPECT_EQ(r.exit_code, 0) << file << "\n" << r.err;
  return r.out;
}

TEST(EmbeddedTap, FreshHomeUnpacksOnceAndEveryManifestReads) {
  World w;
  testing::internal::CaptureStderr();
  embedded_tap::ensure_unpacked();
  const std::string err = testing::internal::GetCapturedStderr();
  const fs::path dir = w.taps() / "embedded";
  EXPECT_EQ(err, "ℹ unpacked bundled tap snapshot to " + dir.string() +
                     " (7 manifest(s)). Refresh online: `zelk tap update embedded`.\n");
  EXPECT_EQ(tap::count_manifests(dir), 7u);
  EXPECT_EQ(read_file(dir / "README.md")->rfind("# embedded tap — bundled with zelk\n", 0), 0u);
  // Maps each directory to the kind its manifests must declare. Looking up a directory that is not
  // listed throws, so a new one in the snapshot fails the test until it is added here.
  const std::map<std::string, std::string> kinds{{"llms", "llm"},
                                                 {"workflows", "workflow"},
                                                 {"agents", "agent"},
                                                 {"bridges", "bridge"},
                                                 {"tools", "tool"}};
  for (const auto& f : embedded_tap::snapshot()) {
    if (f.path == "README.md") continue;
    const fs::path file = dir / f.path;
    auto m = codec::from_toml<manifest::CapManifest>(*read_file(file));
    ASSERT_TRUE(m) << f.path << ": " << m.error().message();
    // The file is named after the id, so the two must not drift apart.
    EXPECT_EQ(m->meta.id + ".toml", file.filename().string());
    // Bundled manifests carry no embedding vector.
    EXPECT_FALSE(m->meta.vector_f32);
    const std::string kind = kinds.at(file.parent_path().filename().string());
    EXPECT_EQ(python_toml_check(file), m->meta.id + " " + kind + "\n");
  }
  auto reg = tap::load_registry();
  ASSERT_EQ(reg.taps.size(), 1u);
  EXPECT_EQ(reg.taps[0].name, "embedded");
  EXPECT_EQ(reg.taps[0].source, "bundled:" + dir.string());
  // Here the members come in alphabetical order, with `addedAt` first, while a registry written by
  // save_registry starts with `name`. Readers must not depend on the order.
  EXPECT_EQ(
      read_file(w.state() / "taps.json")->rfind("{\n  \"taps\": [\n    {\n      \"addedAt\": ", 0),
      0u);

  testing::internal::CaptureStderr();
  embedded_tap::ensure_unpacked();
  // The second call finds the snapshot in place, so it prints no notice.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(EmbeddedTap, UnpackKeepsOtherEntriesAndReplacesItsOwn) {
  World w;
  // A plain file among the taps does not count as a tap and does not keep the snapshot from being
  // unpacked.
  put(w.taps() / "only-a-file", "x");
  // Two of these entries could not be read as taps. They are carried over all the same, so the
  // unpacking works on the raw JSON rather than on a parsed registry.
  put(w.state() / "taps.json",
      R"({"taps": [{"name": "embedded", "source": "old"}, {"name": "odd"}, 5], "extra": 1})");
  testing::internal::CaptureStderr();
  embedded_tap::ensure_unpacked();
  testing::internal::GetCapturedStderr();
  auto doc = nlohmann::json::parse(*read_file(w.state() / "taps.json"));
  // Only the `taps` member is written back; `extra` is gone.
  ASSERT_EQ(doc.size(), 1u);
  ASSERT_EQ(doc["taps"].size(), 3u);
  EXPECT_EQ(doc["taps"][0], (nlohmann::json{{"name", "odd"}}));
  EXPECT_EQ(doc["taps"][1], 5);
  // The old `embedded` entry is removed and a new one added at the end, which moves the two
  // foreign entries up to the front.
  EXPECT_EQ(doc["taps"][2]["name"], "embedded");
}

TEST(EmbeddedTap, RefreshOfflineKeepsTheSnapshotAndOnlineSwapsIt) {
  World w;
  testing::internal::CaptureStderr();
  embedded_tap::ensure_unpacked();
  testing::internal::GetCapturedStderr();
  const fs::path dir = w.taps() / "embedded";
  // One bundled file is deleted and one foreign file added, to tell a repair in place from an
  // exchange of the whole directory.
  fs::remove(dir / "tools" / "fs-mcp.toml");
  put(dir / "mine.txt", "kept");

  // No repository exists at this address, which makes the clone fail as it would without a
  // network.
  w.redirect_official(w.url("unreachable.git"));
  testing::internal::CaptureStderr();
  auto offline = stdout_of([] { return tap::update(std::nullopt); });
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(offline.result);
  EXPECT_EQ(offline.out,
            "→ refreshing `embedded` from upstream … offline → kept bundled snapshot (git clone "
            "failed (exit Some(128)))\n");
  EXPECT_TRUE(fs::exists(dir / "tools" / "fs-mcp.toml"));  // rewritten from the program
  // The repair rewrites the bundled files and leaves others alone.
  EXPECT_TRUE(fs::exists(dir / "mine.txt"));

  w.publish_to_bare("official.git", {{"llms/up.toml", manifest_text("up", "llm")}});
  // Replaces the unreachable target, so the next refresh can clone.
  w.redirect_official(w.url("official.git"));
  auto online = stdout_of([] { return tap::update(std::string("embedded")); });
  ASSERT_TRUE(online.result);
  EXPECT_EQ(online.out, "→ refreshing `embedded` from upstream … ok\n");
  EXPECT_TRUE(fs::exists(dir / "llms" / "up.toml"));
  // A successful refresh exchanges the directory as a whole, so files that are not upstream
  // disappear, the user's own included.
  EXPECT_FALSE(fs::exists(dir / "mine.txt"));
  // The new copy is prepared under a name that starts with `.embedded-`, and no such directory may
  // remain once the exchange is over.
  for (const auto& e : fs::directory_iterator(w.taps()))
    EXPECT_EQ(e.path().filename().string().rfind(".embedded-", 0), std::string::npos) << e.path();
}

// ---------------------------------------------------------------------------------------------
// Publishing into the local tap

manifest::CapManifest tool_manifest() {
  // A manifest with no vector, so one found in the written file must come from the embedding step.
  // The line break in the description and the nested value in `models` have to survive being
  // written as TOML.
  manifest::CapManifest m;
  m.meta.id = "fs-read";
  m.meta.kind = protocol::ManifestKind::tool;
  m.meta.short_label = "Read files under a root";
  m.meta.description = "Reads files.\nNothing else.";
  m.tool = manifest::ToolManifest{"node fs.js", std::nullopt, std::nullopt, "stdio", std::nullopt};
  m.models["m"] = nlohmann::json{{"ctx", 8}};
  return m;
}

TEST(Publish, WritesEmbedsAndCommitsOnlyItsFile) {
  World w;
  std::vector<std::string> bodies;
  test::HttpTestServer embed_server([&](const test::HttpRequest& req) {
    bodies.push_back(req.body());
    test::HttpResponse res{test::http::status::ok, 11};
    res.set(test::http::field::content_type, "application/json");
    // These four values are exact in 32-bit floats, so they can be compared for equality after
    // being packed and unpacked.
    res.body() = R"({"vector": [0.5, -1.25, 3.0, 0.125], "modelVersion": "bge-m3"})";
    res.prepare_payload();
    return res;
  });
  // The two trailing slashes have to be dropped before the path is added to the address.
  test::ScopedEnv server("ZELK_SERVER_URL",
                         "http://127.0.0.1:" + std::to_string(embed_server.port()) + "//");

  // No tap has been set up, so this first publish also creates and registers the local one.
  testing::internal::CaptureStderr();
  auto written =
      run_co(tap::write_manifest(protocol::ManifestKind::tool, "fs-read", tool_manifest()));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(written) << written.error().message();
  const fs::path dir = w.taps() / "local";
  EXPECT_EQ(*written, dir / "tools" / "fs-read.toml");
  EXPECT_EQ(err, "  tap `local` ← tools/fs-read.toml (committed)\n");
  ASSERT_EQ(bodies.size(), 1u);
  // Only the short label is sent for embedding, not the description, and one publish makes one
  // request.
  EXPECT_EQ(nlohmann::json::parse(bodies[0]),
            (nlohmann::json{{"text", "Read files under a root"}}));
  EXPECT_EQ(tap::load_registry().taps.at(0).source, "local:" + dir.string());

  const std::string text = *read_file(*written);
  // The file begins with a fixed header. Its size is pinned in bytes, so an edit to the text has
  // to be made here too.
  EXPECT_EQ(text.substr(0, tap::kPublishHeader.size()), tap::kPublishHeader);
  EXPECT_EQ(tap::kPublishHeader.size(), 251u);
  // Python decodes the vector independently: base64 text over little-endian 32-bit floats, four
  // bytes each, so 16 bytes give the four numbers of the reply. Strict validation also rejects
  // characters outside the base64 alphabet.
  auto py = test::run_process(
      "/usr/bin/python3",
      {"-c",
       "import sys, tomllib, base64, struct, json\n"
       "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
       "raw = base64.b64decode(d['meta']['vector_f32'], validate=True)\n"
       "print(json.dumps([d['meta']['id'], d['meta']['kind'], d['tool']['mcp_cmd'],\n"
       "                  list(struct.unpack('<%df' % (len(raw) // 4), raw))]))",
       written->string()});
  ASSERT_EQ(py.exit_code, 0) << py.err << text;
  EXPECT_EQ(nlohmann::json::parse(py.out),
            (nlohmann::json{"fs-read", "tool", "node fs.js", {0.5, -1.25, 3.0, 0.125}}));
  // The commit has its own author name, not the one from the user's git configuration.
  EXPECT_EQ(sh("git -C " + q(dir) + " log --format=%s%n%an"),
            "publish: tool/fs-read\nzelk publish\n");

  // Something else the user staged is neither looked at nor committed.
  put(dir / "notes.md", "mine");
  // A staged file would be swept into the next plain `git commit`, so the publish has to restrict
  // itself to its own path.
  sh("git -C " + q(dir) + " add notes.md");
  testing::internal::CaptureStderr();
  // The same manifest and the same reply give the same bytes. The file therefore counts as
  // unchanged and no second commit is made.
  auto again =
      run_co(tap::write_manifest(protocol::ManifestKind::tool, "fs-read", tool_manifest()));
  err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again);
  EXPECT_EQ(err, "  tap `local` ← tools/fs-read.toml (unchanged)\n");
  EXPECT_EQ(*read_file(*again), text);
  EXPECT_EQ(sh("git -C " + q(dir) + " rev-list --count HEAD"), "1\n");
  // The user's file is still staged, exactly as it was left.
  EXPECT_EQ(sh("git -C " + q(dir) + " diff --cached --name-only"), "notes.md\n");

  // The id becomes a file name, so one that would leave the tools directory is refused.
  auto bad_id = run_co(tap::write_manifest(protocol::ManifestKind::tool, "../x", tool_manifest()));
  ASSERT_FALSE(bad_id);
}

TEST(Publish, UnreachableOrHangingEmbeddingService) {
  World w;
  // Nothing listens: a warning, and the manifest is written and committed without a vector.
  test::ScopedEnv refused("ZELK_SERVER_URL", "http://127.0.0.1:1");
  testing::internal::CaptureStderr();
  auto written =
      run_co(tap::write_manifest(protocol::ManifestKind::tool, "fs-read", tool_manifest()));
  std::string err = testing::internal::GetCapturedStderr();
  // The vector only improves search, so its absence must not stop a publish.
  ASSERT_TRUE(written);
  EXPECT_EQ(err.rfind("⚠ embed-server unreachable (POST http://127.0.0.1:1/embed: ", 0), 0u) << err;
  EXPECT_NE(
      err.find("); manifest written without `meta.vector_f32` — `zelk search` will fall back "
               "to substring for this entry.\n  tap `local` ← tools/fs-read.toml (committed)\n"),
      std::string::npos)
      << err;
  // The equals sign limits the check to an assignment; the bare name elsewhere in the text would
  // not matter.
  EXPECT_EQ(read_file(*written)->find("vector_f32 ="), std::string::npos);

  // Blank short: no request, no warning.
  auto m = tool_manifest();
  // The service address is still the refused one, so if a request were made for this blank label,
  // a warning would appear in the text compared below.
  m.meta.short_label = " \t";
  m.meta.id = "blank";
  testing::internal::CaptureStderr();
  ASSERT_TRUE(run_co(tap::write_manifest(protocol::ManifestKind::tool, "blank", m)));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "  tap `local` ← tools/blank.toml (committed)\n");

  // A service that accepts and never answers costs the client's 6 s limit.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which lets the system choose a free one. It is read back with getsockname
  // to build the address.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The system completes connections to a listening socket by itself. Nothing here accepts them or
  // answers, so the client connects and then waits in vain.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  test::ScopedEnv hanging("ZELK_SERVER_URL", base);
  const auto start = std::chrono::steady_clock::now();
  // Calls the client directly: it returns the timeout as an error, which write_manifest would turn
  // into a warning.
  auto r = run_co(embed_client::embed("x"));
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "POST " + base + "/embed: timed out after 6 s");
  // The bounds are wide on purpose: at least 5 s proves that the client did wait, and 30 s leaves
  // room for a slow machine.
  EXPECT_GE(waited, std::chrono::seconds(5));
  EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST(EmbedClient, AddressesAndReplies) {
  // With both variables unset the client falls back to its default local address.
  test::ScopedEnv a("ZELK_SERVER_URL", std::nullopt);
  test::ScopedEnv b("ZELK_EMBED_URL", std::nullopt);
  EXPECT_EQ(embed_client::embed_url(), "http://127.0.0.1:9003/embed");
  {
    test::ScopedEnv second("ZELK_EMBED_URL", "http://second:1///");
    EXPECT_EQ(embed_client::embed_url(), "http://second:1/embed");
    // ZELK_EMBED_URL is still set at this point, so the result shows that ZELK_SERVER_URL takes
    // precedence. The inner block ends both settings before the server part.
    test::ScopedEnv first("ZELK_SERVER_URL", "http://first:2");
    EXPECT_EQ(embed_client::embed_url(), "http://first:2/embed");
  }
  // The handler reads these two by reference on each request, so they are set before each call.
  // Being declared ahead of the server, they also outlive it.
  std::string reply;
  int status = 200;
  test::HttpTestServer server([&](const test::HttpRequest&) {
    test::HttpResponse res{static_cast<test::http::status>(status), 11};
    res.body() = reply;
    res.prepare_payload();
    return res;
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/embed";
  test::ScopedEnv base("ZELK_SERVER_URL", "http://127.0.0.1:" + std::to_string(server.port()));
  struct Case {
    int status;
    std::string reply;
    std::string error;
  };
  // The status is judged before the body, so the empty body of the 503 causes no parse error. An
  // empty vector is valid JSON but useless for search, and so counts as a failure.
  for (const Case& c :
       {Case{503, "", "HTTP 503 Service Unavailable from " + url},
        Case{200, R"({"vector": []})", "embed server returned empty vector"},
        Case{200, R"({"other": 1})",
             "parse " + url + " response: missing field `vector` at line 1 column 12"}}) {
    status = c.status;
    reply = c.reply;
    auto r = run_co(embed_client::embed("q"));
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error().message(), c.error);
  }
  status = 200;
  reply = R"({"vector": [1, 2.5], "extra": true})";
  auto r = run_co(embed_client::embed("q"));
  ASSERT_TRUE(r) << r.error().message();
  // Whole numbers are read as floats, unknown members are ignored, and a reply without a model
  // version leaves that member unset.
  EXPECT_EQ(*r, (embed_client::EmbedResp{{1.0f, 2.5f}, std::nullopt}));
}

}  // namespace
}  // namespace zelk::cli::taps_test
