// The chat's workspace: ignore rules and denylist, snapshots (walk and git listings, limits,
// links), and signed patches (verify, confirm, apply, reject artifacts) on real files.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <sys/stat.h>

#include "cli/cmds/chat/workspace.h"
#include "cli/cmds/chat/workspace_patch.h"
#include "codec/codec.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "p2p/keys.h"
#include "support/files.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace zelk;
using namespace zelk::cli::cmds::chat;

namespace {

using zelk::test::write_file;

// Reads the raw bytes of a file, with no newline translation, so the result can be compared or
// hashed as is. A file that cannot be opened gives an empty string, so a missing file shows up as
// a failed comparison and not as an exception.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Lower layers compare content by this hex SHA-256, taken over the plain bytes. Patches carry it
// as old_sha256 and new_sha256, snapshots as sha256, so all three can be checked with this one
// helper.
std::string digest(const std::string& s) {
  return crypto::sha256_hex(as_bytes(s));
}
// Returns a set so that the expectations do not depend on the order in which a snapshot lists its
// files.
std::set<std::string> paths_in(const WorkspaceSnapshot& s) {
  std::set<std::string> out;
  for (const auto& f : s.files) out.insert(f.path);
  return out;
}

// A patch signed with a fresh Ed25519 key over its canonical text.
protocol::WorkspacePatch signed_patch_of(std::vector<protocol::WorkspacePatchFile> files,
                                         const p2p::Keypair& key = p2p::Keypair::generate()) {
  // The signed text is built while the signature is still unset, and after every other field has
  // its value. A test that changes a field afterwards must sign again, or the patch fails
  // verification; the tampered case further down relies on that. The default key is generated anew
  // on each call, and its public half travels in the signature next to the signed bytes.
  protocol::WorkspacePatch p;
  p.version = 1;
  p.root_name = "proj";
  p.files = std::move(files);
  const std::string text = protocol::workspace_patch_signed_text(p);
  const auto sig = key.sign(as_bytes(text));
  p.signature = protocol::WorkspacePatchSignature{"ed25519", base64_encode(sig),
                                                  base64_encode(key.public_key().bytes())};
  return p;
}
// Builds a change that creates or replaces a file. The digest is taken over the content itself and
// not over its base64 form. Without an old digest the change makes no claim about what the file
// held before, which is how the tests describe a new file; mode stays unset unless the caller sets
// it.
protocol::WorkspacePatchFile upsert_change(std::string path, const std::string& content,
                                           std::optional<std::string> old = std::nullopt) {
  protocol::WorkspacePatchFile f;
  f.path = std::move(path);
  f.op = protocol::PatchOp::upsert;
  f.data = base64_encode(as_bytes(content));
  f.new_sha256 = digest(content);
  f.old_sha256 = std::move(old);
  return f;
}
// Shapes a tool result as the apply functions take it: ordinary fields, with the patch under the
// reserved key "__workspacePatch". The tests later check that the key has been taken out again.
nlohmann::json result_holding(const protocol::WorkspacePatch& p) {
  return nlohmann::json{{"text", "ok"}, {"__workspacePatch", codec::to_value(p)}};
}
const PatchConfirm kYes = [](const fs::path&, const std::vector<std::string>&) { return true; };
const PatchConfirm kNo = [](const fs::path&, const std::vector<std::string>&) { return false; };

// The error_code overload turns a reject store that does not exist into an empty list instead of
// an exception, so a workspace without rejects needs no special case. The order of the entries is
// whatever the file system gives.
std::vector<fs::path> reject_dirs_of(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(root / ".zelk" / "patch-rejects", ec))
    out.push_back(e.path());
  return out;
}

}  // namespace

TEST(ChatIgnoreRules, MatchingTable) {
  // Eight lines leave five rules: the indented "#c" is a comment, and the bare "!" and "/" name
  // nothing and are dropped. The order of the rest is kept, which matters because a later "!" rule
  // can bring a path back.
  auto rules = parse_ignore_rules("*.log\n  #c\n!\n/\n/build2\nlogs/\nsrc/*.txt\n!keep.log\n");
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules[1].pattern, "build2");  // a leading slash does not anchor
  // x/keep.log matches "*.log" but is brought back by the later "!keep.log". "logs/" covers logs
  // and what lies under it at the top, not app/logs. A pattern with an inner slash is matched from
  // the root, so lib/src/a.txt stays, while its "*" crosses slashes and takes src/x/b.txt. Paths
  // such as .npmrc, notes.tgz, dist and node_modules/x match none of the five rules and are
  // ignored by built-in ones, which spare the two ignore files themselves.
  struct Case {
    const char* path;
    bool ignored;
  } cases[] = {{"logs/a.log", true},     {"x/keep.log", false}, {"a/build2/z", true},
               {"logs", true},           {"logs/x", true},      {"app/logs/x", false},
               {"src/a.txt", true},      {"src/x/b.txt", true}, {"lib/src/a.txt", false},
               {".env.local", true},     {".npmrc", true},      {"notes.tgz", true},
               {"a/.hidden/b", true},    {".gitignore", false}, {".zelkignore", false},
               {"node_modules/x", true}, {"dist", true},        {"../x", true},
               {"readme.md", false}};
  for (const auto& c : cases) EXPECT_EQ(is_ignored(c.path, rules), c.ignored) << c.path;
  // In "axxbcd" the "*" takes "xx", "b" matches, "?" takes "c" and "d" ends it. In "axxbd" the "?"
  // has to take the "d", which leaves nothing for the final one: "?" stands for exactly one
  // character. A "*" also spans a slash.
  EXPECT_TRUE(wildcard_match("a*b?d", "axxbcd"));
  EXPECT_FALSE(wildcard_match("a*b?d", "axxbd"));
  EXPECT_TRUE(wildcard_match("*", "a/b"));
}

TEST(ChatWorkspaceSnapshot, WalkLeavesOutSecretsDependenciesAndLinks) {
  test::TempDir tmp;
  const fs::path root = tmp / "proj";
  write_file(root / "main.c", "int main(){}\n");
  write_file(root / "src" / "util.c", "x");
  write_file(root / ".env", "SECRET=1");
  // A lone config file does not make a repository that git accepts, as there is no HEAD, so this
  // tree has to be listed by walking it.
  write_file(root / ".git" / "config", "x");
  write_file(root / "node_modules" / "m" / "index.js", "x");
  write_file(root / ".hidden" / "h.txt", "x");
  write_file(root / "out" / "skip.bin", "x");
  write_file(root / "out" / "keep.txt", "kept");
  // The second rule brings back a file below an ignored directory. For that to work the walk has
  // to enter out/ and judge its files one by one; skipping the directory as a whole would lose
  // keep.txt.
  write_file(root / ".zelkignore", "out/\n!out/keep.txt\n");
  write_file(tmp / "outside.txt", "outside secret");
  // The link's own name matches no ignore rule, so only its target outside the root can keep it
  // out of the snapshot.
  fs::create_symlink(tmp / "outside.txt", root / "link.txt");
  ::chmod((root / "main.c").c_str(), 0640);
  auto snap = build_workspace_snapshot(root);
  ASSERT_TRUE(snap) << snap.error().message();
  // The ignore file itself is part of the snapshot; the link, the hidden directory and the .env
  // file are not.
  EXPECT_EQ(paths_in(*snap),
            (std::set<std::string>{".zelkignore", "main.c", "out/keep.txt", "src/util.c"}));
  EXPECT_EQ(snap->root_name, "proj");
  for (const auto& f : snap->files)
    if (f.path == "main.c") {
      // Only the permission bits are reported; the raw st_mode of a regular file would also carry
      // its type bits.
      EXPECT_EQ(f.mode, 0640u);
      EXPECT_EQ(f.sha256, digest("int main(){}\n"));
      EXPECT_EQ(f.data, base64_encode(as_bytes(std::string("int main(){}\n"))));
    }
  // Walks the tree a second time, directly, to see the two sets of names it fills. node_modules is
  // noted as a directory, while under out/ the single file is noted. Sensitive names are a
  // separate matter from ignored ones: .git is in that set, node_modules is not.
  std::set<std::string> ignored, sensitive;
  auto rules = load_ignore_rules(root);
  ASSERT_TRUE(rules);
  ASSERT_TRUE(walk_workspace(root, root, *rules, ignored, sensitive));
  EXPECT_TRUE(ignored.contains(".env"));
  EXPECT_TRUE(ignored.contains("node_modules"));
  EXPECT_TRUE(ignored.contains("out/skip.bin"));
  EXPECT_TRUE(sensitive.contains(".git"));
  EXPECT_FALSE(sensitive.contains("node_modules"));
}

TEST(ChatWorkspaceSnapshot, GitListingSendsNoLinkThatLeavesTheWorkspace) {
  test::TempDir tmp;
  const fs::path root = tmp / "repo";
  write_file(root / "a.txt", "a");
  write_file(root / "inside" / "t.txt", "target");
  write_file(tmp / "secret.txt", "outside secret");
  // Two links that differ only in where they lead: this one resolves to a file outside the root
  // and must be missing from the snapshot, the next one stays inside and is listed under its own
  // name.
  fs::create_symlink(tmp / "secret.txt", root / "out-link");
  fs::create_symlink(root / "inside" / "t.txt", root / "in-link");
  // Nothing is staged or committed after the init, so the expected names have to be found as
  // untracked files. If the command fails the test is skipped, not failed.
  auto git = test::run_process("/usr/bin/git", {"-C", root.string(), "init", "-q"});
  if (git.exit_code != 0) GTEST_SKIP() << "git is not installed: " << git.err;
  auto snap = build_workspace_snapshot(root);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(paths_in(*snap), (std::set<std::string>{"a.txt", "in-link", "inside/t.txt"}));
}

TEST(ChatWorkspaceSnapshot, LimitsFromTheEnvironment) {
  test::TempDir tmp;
  const fs::path root = tmp / "w";
  // Sizes of 5, 0 and 3 bytes let each limit below pick out a different subset.
  write_file(root / "a", "12345");
  write_file(root / "b", "");
  write_file(root / "c", "123");
  {
    // Zero is taken literally and admits no file; it means neither "no limit" nor "use the
    // default". Each setting lives in its own block so that it is gone before the next one is
    // tried.
    test::ScopedEnv files("ZELK_CHAT_WORKSPACE_MAX_FILES", "0");
    EXPECT_TRUE(build_workspace_snapshot(root)->files.empty());
  }
  {
    // A limit of zero bytes still admits an empty file, since a size equal to the limit is
    // allowed.
    test::ScopedEnv per_file("ZELK_CHAT_WORKSPACE_MAX_FILE_BYTES", "0");
    EXPECT_EQ(paths_in(*build_workspace_snapshot(root)), (std::set<std::string>{"b"}));
  }
  {
    // A leading plus sign is accepted, so the budget is 4 bytes. A file that does not fit is
    // passed over without ending the listing: b adds 0 and c adds 3, giving a total of 3.
    test::ScopedEnv total("ZELK_CHAT_WORKSPACE_MAX_BYTES", "+4");  // a (5) skipped, c taken
    auto snap = build_workspace_snapshot(root);
    EXPECT_EQ(paths_in(*snap), (std::set<std::string>{"b", "c"}));
    EXPECT_EQ(snap->total_bytes, 3u);
  }
  {
    // A leading blank makes the number unreadable, and the default of 4000 is used instead of an
    // error.
    test::ScopedEnv bad("ZELK_CHAT_WORKSPACE_MAX_FILES", " 1");
    EXPECT_EQ(workspace_limits().max_files, 4000u);
  }
  // These two bytes are not UTF-8. An ignore file that cannot be read as text fails the whole
  // snapshot; going on without its rules could send files the user meant to hold back.
  write_file(root / ".zelkignore", std::string("\xff\xfe", 2));
  EXPECT_FALSE(build_workspace_snapshot(root));
  EXPECT_FALSE(snapshot_workspace_at(tmp / "missing"));
}

TEST(ChatWorkspacePatch, SignedPatchAppliesAfterConfirmation) {
  test::TempDir tmp;
  const fs::path root = tmp / "proj";
  write_file(root / "a.txt", "old\n");
  write_file(root / "gone.txt", "bye");
  // A removal carries no data, only the digest of the content it expects to delete.
  protocol::WorkspacePatchFile del;
  del.path = "gone.txt";
  del.op = protocol::PatchOp::remove;
  del.old_sha256 = digest("bye");
  auto f = upsert_change("a.txt", "new\n", digest("old\n"));
  // Includes the set-user-ID bit on purpose; the check on permissions below expects 0755, so that
  // bit must be dropped. The comparison uses the full permission mask, which would show it.
  f.mode = 04755;
  auto patch = signed_patch_of({f, upsert_change("dir/b.txt", "b"), del});
  std::vector<std::string> asked;
  nlohmann::json result = result_holding(patch);
  auto outcome = apply_result_patch(result, root, [&](const fs::path&, const auto& changes) {
    asked = changes;
    return true;
  });
  // The patch is taken out of the result, so whatever handles the result next sees only the
  // ordinary fields.
  EXPECT_FALSE(result.contains("__workspacePatch"));
  EXPECT_EQ(outcome.applied, 3u);
  EXPECT_EQ(outcome.rejected, 0u);
  EXPECT_FALSE(outcome.code);
  // The confirmation gets one line per change, in the order of the patch, and a removal is worded
  // "delete".
  EXPECT_EQ(asked,
            (std::vector<std::string>{"upsert a.txt", "upsert dir/b.txt", "delete gone.txt"}));
  EXPECT_EQ(file_text(root / "a.txt"), "new\n");
  // The directory dir did not exist before, so applying has to create missing parents.
  EXPECT_EQ(file_text(root / "dir" / "b.txt"), "b");
  EXPECT_FALSE(fs::exists(root / "gone.txt"));
  EXPECT_EQ(fs::status(root / "a.txt").permissions() & fs::perms::mask, fs::perms(0755));
  ASSERT_TRUE(outcome.signature_sha256);
  // The digest covers the decoded signature bytes, not their base64 text.
  EXPECT_EQ(*outcome.signature_sha256,
            crypto::sha256_hex(*base64_decode(patch.signature->signature)));

  // Declined: nothing changes, the patch is set aside.
  nlohmann::json again =
      result_holding(signed_patch_of({upsert_change("a.txt", "other", digest("new\n"))}));
  // The old digest matches the file as the first patch left it, so the refusal alone stops this
  // change. The single reject directory counted below also shows that the applied patch left none
  // behind.
  auto declined = apply_result_patch(again, root, kNo);
  EXPECT_EQ(declined.applied, 0u);
  EXPECT_EQ(file_text(root / "a.txt"), "new\n");
  EXPECT_EQ(reject_dirs_of(root).size(), 1u);
}

TEST(ChatWorkspacePatch, ConflictWritesOnlyTheRejectArtifacts) {
  test::TempDir tmp;
  const fs::path root = tmp / "proj";
  write_file(root / "a.txt", "mine\n");
  // Of the three changes only fresh.txt is in order: a.txt expects content the file no longer has,
  // and b.txt gets a wrong digest for its own data just below.
  auto patch = signed_patch_of({upsert_change("a.txt", "theirs\n", digest("base\n")),
                                upsert_change("fresh.txt", "f"), upsert_change("b.txt", "x")});
  patch.files[2].new_sha256 = digest("something else");
  // Signed again because a digest was changed after the first signing. Otherwise the signature
  // check would refuse the patch and the per-file checks would not be what is tested.
  patch = signed_patch_of(patch.files);
  nlohmann::json result = result_holding(patch);
  bool asked = false;
  auto o =
      apply_result_patch(result, root, [&](const fs::path&, const auto&) { return asked = true; });
  // The files are checked before the user is asked, so a patch that cannot apply never raises a
  // question.
  EXPECT_FALSE(asked);
  EXPECT_EQ(o.code, std::optional<std::string>("patch-apply-rejected"));
  // Counts only the two faulty changes, yet fresh.txt is not written either: a patch applies as a
  // whole or not at all.
  EXPECT_EQ(o.rejected, 2u);
  EXPECT_EQ(o.message,
            std::optional<std::string>("2 workspace patch file(s) rejected before apply"));
  EXPECT_EQ(file_text(root / "a.txt"), "mine\n");
  EXPECT_FALSE(fs::exists(root / "fresh.txt"));
  auto dirs = reject_dirs_of(root);
  ASSERT_EQ(dirs.size(), 1u);
  ASSERT_TRUE(o.reject_dir);
  EXPECT_EQ(*o.reject_dir, dirs[0]);
  // The digest covers the JSON of the whole patch, signature included. Its first 12 hex digits end
  // the directory name after the first dash, so the part before that must contain no dash.
  const std::string whole = crypto::sha256_hex(as_bytes(codec::to_json(patch)));
  EXPECT_EQ(dirs[0].filename().string().substr(dirs[0].filename().string().find('-') + 1),
            whole.substr(0, 12));
  // The .rej files hold the decoded content that was proposed, not the base64 data.
  EXPECT_EQ(file_text(dirs[0] / "files" / "a.txt.rej"), "theirs\n");
  EXPECT_EQ(file_text(dirs[0] / "files" / "b.txt.rej"), "x");
  const std::string recovery = file_text(dirs[0] / "recovery.txt");
  EXPECT_NE(recovery.find("Patch digest: " + whole + "\n"), std::string::npos);
  EXPECT_NE(recovery.find("  - a.txt: old_sha256 mismatch: expected " + digest("base\n") +
                          ", found " + digest("mine\n")),
            std::string::npos);
  auto back = codec::from_json<protocol::WorkspacePatch>(file_text(dirs[0] / "patch.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, patch);
  // Checked apart from the round trip, because a JSON parser skips trailing white space and would
  // not notice an added newline.
  EXPECT_NE(file_text(dirs[0] / "patch.json").back(), '\n');
  ASSERT_TRUE(o.recovery_hint);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(o.recovery_hint->rfind("reject artifacts saved to ", 0), 0u);
}

TEST(ChatWorkspacePatch, UnsafePatchesWriteNothingInTheWorkspace) {
  test::TempDir tmp;
  const fs::path root = tmp / "proj";
  write_file(root / "keep.txt", "k");
  write_file(root / ".git" / "hooks" / "README", "r");
  fs::create_directories(tmp / "elsewhere");
  fs::create_symlink(tmp / "elsewhere", root / "linkdir");
  // Three variants that each spoil one thing: no signature at all, an algorithm name in the wrong
  // case, and a path changed after signing. The path cases in the table are correctly signed, so
  // their refusal comes from the path checks.
  auto unsigned_patch = signed_patch_of({upsert_change("x.txt", "x")});
  unsigned_patch.signature.reset();
  auto wrong_alg = signed_patch_of({upsert_change("x.txt", "x")});
  wrong_alg.signature->algorithm = "Ed25519";
  auto tampered = signed_patch_of({upsert_change("x.txt", "x")});
  tampered.files[0].path = "y.txt";
  struct Case {
    const char* name;
    protocol::WorkspacePatch patch;
    const char* code;
    const char* reason;
  } cases[] = {
      {"parent", signed_patch_of({upsert_change("../x", "x")}), "patch-apply-rejected",
       "unsafe path rejected"},
      {"absolute", signed_patch_of({upsert_change("/etc/x", "x")}), "patch-apply-rejected",
       "absolute path rejected"},
      {"git hook", signed_patch_of({upsert_change(".git/hooks/pre-commit", "#!/bin/sh\n")}),
       "patch-apply-rejected", "denied path rejected"},
      {"env", signed_patch_of({upsert_change(".env", "A=1")}), "patch-apply-rejected",
       "denied path rejected"},
      {"symlinked dir", signed_patch_of({upsert_change("linkdir/x", "x")}), "patch-apply-rejected",
       "symlink path rejected"},
      {"no signature", unsigned_patch, "patch-signature-invalid", "patch missing signature"},
      {"algorithm case", wrong_alg, "patch-signature-invalid",
       "unsupported patch signature algorithm: Ed25519"},
      {"tampered", tampered, "patch-signature-invalid", "patch signature verify failed"},
  };
  // The confirmation always agrees here, so it cannot be what stops a patch. Even one with a bad
  // signature is set aside with its reason in recovery.txt.
  for (const auto& c : cases) {
    nlohmann::json result = result_holding(c.patch);
    auto o = apply_result_patch(result, root, kYes);
    EXPECT_EQ(o.code, std::optional<std::string>(c.code)) << c.name;
    EXPECT_EQ(o.applied, 0u) << c.name;
    ASSERT_TRUE(o.reject_dir) << c.name;
    EXPECT_NE(file_text(*o.reject_dir / "recovery.txt").find(c.reason), std::string::npos)
        << c.name;
  }
  // Where the patches would have landed: "../x" beside the root, and "linkdir/x" through the link
  // in the directory it points to.
  EXPECT_FALSE(fs::exists(tmp / "x"));
  EXPECT_FALSE(fs::exists(tmp / "elsewhere" / "x"));
  EXPECT_FALSE(fs::exists(root / ".git" / "hooks" / "pre-commit"));
  EXPECT_FALSE(fs::exists(root / ".env"));
  EXPECT_FALSE(fs::exists(root / "x.txt"));
  EXPECT_FALSE(fs::exists(root / "y.txt"));
  // Every entry of the workspace but the reject store is as it was.
  std::set<std::string> top;
  // A listing by name catches stray files that the single checks above do not think of; .zelk is
  // the one addition, made for the rejects.
  for (auto& e : fs::directory_iterator(root)) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{".git", ".zelk", "keep.txt", "linkdir"}));
}

TEST(ChatWorkspacePatch, PathChecksAndRejectNames) {
  // Inner "." parts and doubled slashes are folded away, but a leading "./" is refused. So is any
  // ".." part, even in "a/../b", which would stay inside the root.
  EXPECT_EQ(*safe_relative_path("a/./b"), "a/b");
  EXPECT_EQ(*safe_relative_path("a//b"), "a/b");
  for (const char* bad : {"./a", "a/../b", "..", ""}) EXPECT_FALSE(safe_relative_path(bad)) << bad;
  EXPECT_EQ(safe_relative_path("/etc/x").error().message(), "absolute path rejected");
  // Slashes become underscores, so a reject name cannot point into another directory. The "é"
  // takes two bytes in UTF-8 but gives a single underscore, and an empty path falls back to a
  // fixed name.
  EXPECT_EQ(reject_file_name("/etc/hosts"), "_etc_hosts");
  EXPECT_EQ(reject_file_name("é.txt"), "_.txt");
  EXPECT_EQ(reject_file_name(""), "workspace.patch");
  nlohmann::json no_patch = {{"text", "x"}};
  // With no patch in the result there is nothing to do, so a root that does not exist causes no
  // error.
  auto o = apply_result_patch(no_patch, "/nonexistent", kYes);
  EXPECT_EQ(o.applied + o.rejected, 0u);
  // Without a workspace the patch key is still removed, and no error code is set although this
  // patch lacks most of its fields.
  nlohmann::json dropped = {{"__workspacePatch", {{"version", 1}}}};
  auto d = apply_result_patch_if_workspace(dropped, std::nullopt, kYes);
  EXPECT_FALSE(dropped.contains("__workspacePatch"));
  EXPECT_FALSE(d.code);
}

TEST(ChatWorkspacePatch, ConcurrentAppliesToOneRootDoNotInterleave) {
  test::TempDir tmp;
  const fs::path root = tmp / "proj";
  fs::create_directories(root);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  // Counts how many confirmations run at the same moment and keeps the peak. The 50 ms pause gives
  // the other threads ample time to overlap if they could; a peak of 1 shows that the confirmation
  // is itself part of what is serialised for a root.
  PatchConfirm slow = [&](const fs::path&, const std::vector<std::string>&) {
    const int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    --inside;
    return true;
  };
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it; the rest is shared by
  // reference and outlives the threads, which are joined below. Each thread writes its own file,
  // so no patch conflicts with another.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      nlohmann::json r =
          result_holding(signed_patch_of({upsert_change("f" + std::to_string(i), "x")}));
      apply_result_patch(r, root, slow);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(root / ("f" + std::to_string(i))));
}
