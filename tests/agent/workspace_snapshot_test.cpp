/*
 * Feeds hand-built JSON inputs to the workspace snapshot check and looks at both of its results:
 * the returned summary and the input itself, which the check edits in place. Bad files are dropped
 * one by one while the rest of the snapshot survives, whereas a snapshot that cannot be read at
 * all is taken out of the input. The helpers build entries that are correct in every field, so
 * each test spoils just the field it is about.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/dispatch/inband_keys.h"
#include "agent/dispatch/workspace_snapshot.h"
#include "core/crypto.h"
#include "core/encoding.h"

namespace zelk::agent::dispatch {
namespace {

using nlohmann::json;

// Size and digest are those of the raw content, not of its base64 text.
json file(const std::string& path, const std::string& content) {
  return {{"path", path},
          {"data", base64_encode(as_bytes(content))},
          {"size", content.size()},
          {"sha256", crypto::sha256_hex(as_bytes(content))}};
}

// The total of 999 matches none of the file lists used here, so a correct total afterwards shows
// that the check computed it anew.
json input_with(json files, std::uint64_t version = 1) {
  return {{"message", "hi"},
          {inband::kWorkspaceSnapshot,
           {{"version", version},
            {"rootName", "ws"},
            {"files", std::move(files)},
            {"totalBytes", 999}}}};
}

std::vector<std::string> kept_paths(const json& input) {
  std::vector<std::string> out;
  for (const auto& f : input.at(inband::kWorkspaceSnapshot).at("files"))
    out.push_back(f.at("path").get<std::string>());
  return out;
}

TEST(WorkspaceSnapshotCheck, PathsMustStayInsideTheRootAndMissTheDenylist) {
  struct Case {
    std::string path;
    bool allowed;
  };
  // The accepted dotfiles are exceptions by name: .gitignore and .zelkignore pass, .hidden does
  // not. Denied directory names count at any depth, as pkg/node_modules/y shows, and paths that
  // are not in plain form are refused even if they would stay inside the root, such as ./a and
  // a//b.
  for (const Case& c : {Case{"a.txt", true},
                        Case{"src/lib/b.rs", true},
                        Case{".gitignore", true},
                        Case{"docs/.zelkignore", true},
                        Case{"../x", false},
                        Case{"a/../../x", false},
                        Case{"/etc/passwd", false},
                        Case{"./a", false},
                        Case{"a//b", false},
                        Case{"a/", false},
                        Case{"", false},
                        Case{"a\\..\\b", false},
                        Case{"a\nb", false},
                        Case{".env", false},
                        Case{"cfg/.env.local", false},
                        Case{".git/hooks/pre-commit", false},
                        Case{"node_modules/x.js", false},
                        Case{"pkg/node_modules/y", false},
                        Case{".hidden", false},
                        Case{"target/debug/app", false},
                        Case{"backup.tar.gz", false}}) {
    EXPECT_EQ(snapshot_path_allowed(c.path), c.allowed) << c.path;
  }
}

TEST(WorkspaceSnapshotCheck, DropsBadFilesAndSumsWhatItKeeps) {
  // The digest is well formed but belongs to another text, so only comparing it with the decoded
  // data reveals the mismatch.
  json bad_sha = file("sha.txt", "abc");
  bad_sha["sha256"] = crypto::sha256_hex(as_bytes(std::string("abd")));
  json bad_size = file("size.txt", "abc");
  bad_size["size"] = 2;
  json bad_data = file("data.txt", "abc");
  bad_data["data"] = "!!not base64!!";
  json upper = file("upper.txt", "xyz");
  std::string hex = upper["sha256"];
  // The cast to unsigned char is needed because toupper is undefined for negative values. An
  // upper-case digest has to be accepted as equal.
  for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper["sha256"] = hex;
  json with_mode = file("run.sh", "#!/bin/sh\n");
  // Octal, with the set-user-ID bit on top of 0755. The file is kept but the extra bit is cut off.
  with_mode["mode"] = 04755;
  // Ten entries, of which a.txt, upper.txt and run.sh stay. The seven dropped include the second
  // a.txt: for a repeated path the first one wins.
  json in = input_with({file("a.txt", "one\n"), file("../escape", "x"), file(".env", "SECRET=1"),
                        file("node_modules/m.js", "m"), bad_sha, bad_size, bad_data, upper,
                        file("a.txt", "again"), with_mode});
  const SnapshotCheck c = check_workspace_snapshot(in);
  EXPECT_TRUE(c.present);
  EXPECT_FALSE(c.removed);
  EXPECT_EQ(c.kept, 3u);
  EXPECT_EQ(c.dropped, 7u);
  // The reason is that of the first file dropped, not of the last.
  EXPECT_EQ(c.reason, "path not allowed: ../escape");
  EXPECT_EQ(kept_paths(in), (std::vector<std::string>{"a.txt", "upper.txt", "run.sh"}));
  const json& snap = in.at(inband::kWorkspaceSnapshot);
  EXPECT_EQ(snap.at("totalBytes"), 4u + 3u + 10u);
  EXPECT_EQ(snap.at("files").at(2).at("mode"), 0755);
  EXPECT_EQ(in.at("message"), "hi");
}

TEST(WorkspaceSnapshotCheck, BoundsCountFileSizeAndTotal) {
  // big.txt has 6 bytes against a limit of 5. The files a and b then fill the total of 8 exactly,
  // which is allowed, and c would exceed both the count and the total. The dropped big.txt uses up
  // neither.
  SnapshotBounds b{.max_files = 2, .max_file_bytes = 5, .max_bytes = 8};
  json in =
      input_with({file("big.txt", "123456"), file("a", "1234"), file("b", "1234"), file("c", "1")});
  const SnapshotCheck c = check_workspace_snapshot(in, b);
  EXPECT_EQ(kept_paths(in), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.dropped, 2u);
  EXPECT_EQ(c.reason, "file too large: big.txt");

  // Here b is within the count and, at 5 bytes, within the file limit; only the total of 9 against
  // 8 excludes it.
  json over = input_with({file("a", "1234"), file("b", "12345")});
  check_workspace_snapshot(over, b);
  EXPECT_EQ(kept_paths(over), (std::vector<std::string>{"a"}));
  EXPECT_EQ(over.at(inband::kWorkspaceSnapshot).at("totalBytes"), 4u);
}

TEST(WorkspaceSnapshotCheck, UnreadableSnapshotsAreRemovedAndOtherInputsLeftAlone) {
  json v2 = input_with({file("a", "1")}, 2);
  SnapshotCheck c = check_workspace_snapshot(v2);
  EXPECT_TRUE(c.removed);
  EXPECT_EQ(c.reason, "unsupported snapshot version 2");
  EXPECT_FALSE(v2.contains(inband::kWorkspaceSnapshot));
  EXPECT_EQ(v2.at("message"), "hi");

  // A snapshot of the wrong type is removed like one of an unknown version, leaving an empty
  // object and not null.
  json wrong = {{inband::kWorkspaceSnapshot, "all my files"}};
  c = check_workspace_snapshot(wrong);
  EXPECT_TRUE(c.removed);
  EXPECT_EQ(wrong, json::object());

  json plain = {{"message", "hi"}};
  EXPECT_FALSE(check_workspace_snapshot(plain).present);
  EXPECT_EQ(plain, (json{{"message", "hi"}}));
  // An input that is not an object counts as having no snapshot instead of causing an exception.
  json text = "just text";
  EXPECT_FALSE(check_workspace_snapshot(text).present);

  json odd_root = input_with({file("a", "1")});
  // A root name that could lead elsewhere is replaced by a fixed one; it does not cost the
  // snapshot its files.
  odd_root[inband::kWorkspaceSnapshot]["rootName"] = "../up";
  check_workspace_snapshot(odd_root);
  EXPECT_EQ(odd_root.at(inband::kWorkspaceSnapshot).at("rootName"), "workspace");
}

}  // namespace
}  // namespace zelk::agent::dispatch
