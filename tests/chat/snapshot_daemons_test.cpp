// The chat's workspace snapshot end to end: `zelk chat --script` on daemon A with `/files on`
// sends the snapshot through A's /call to a stand-in cap on daemon B, which lists what it
// received; and B itself drops what a snapshot may not carry, whoever sends it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zelk;
using namespace zelk::daemon_test;
using nlohmann::json;

namespace {

using zelk::test::write_file;

// B's cap prints the paths and one file of the snapshot it was handed.
constexpr const char* kLister = R"(#!/usr/bin/env python3
import base64, json, sys
inp = json.load(sys.stdin)
snap = inp.get("__zelkWorkspaceSnapshot")
if snap is None:
    print("no snapshot")
    sys.exit(0)
files = {f["path"]: base64.b64decode(f["data"]).decode("utf-8", "replace") for f in snap["files"]}
print("seen: " + " ".join(sorted(files)) + " | a.txt=" + files.get("a.txt", "-").strip() +
      " | total=" + str(snap["totalBytes"]))
)";

// `zelk chat --script` on A with `/files on ws` and one line to B's lister.
test::ProcessOutput chat_with_workspace(Daemon& a, Daemon& b, const fs::path& ws) {
  // The first script line switches the workspace on and the second is the message that carries the
  // snapshot, so their order matters.
  const fs::path script = a.home() / "script.txt";
  write_file(script, "/files on " + ws.string() + "\nwhat do you see\n");
  // A chat that hangs is terminated after 120 seconds and killed 5 seconds later, which shows up
  // as a non-zero exit code instead of a blocked test run.
  std::vector<std::string> args = {"/usr/bin/timeout",
                                   "-k",
                                   "5",
                                   "120",
                                   test::zelk_binary(),
                                   "chat",
                                   "--api",
                                   a.url(""),
                                   "--script",
                                   script.string(),
                                   "--peer",
                                   b.dial_addr(),
                                   "--cap",
                                   "lister"};
  // The entries of base_env go to env as arguments ahead of the command. Everything is put in
  // single quotes, so no value or path may contain one.
  std::string cmd = "exec /usr/bin/env";
  for (const auto& e : base_env(a.home())) cmd += " '" + e + "'";
  for (const auto& x : args) cmd += " '" + x + "'";
  // Standard input is closed off so that the chat can't wait for, or consume, the input of the
  // test run.
  return test::run_process("/bin/sh", {"-c", cmd + " </dev/null"});
}

// Two daemons for each test: B serves the lister and A, joined to it, serves the chat. B is
// prepared and started first because A needs its address.
class SnapshotDaemons : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path bhome = tmp.path() / "b";
    write_file(tmp.path() / "bin" / "lister.py", kLister, true);
    const json caps = json::array({{{"id", "lister"},
                                    {"cmd", (tmp.path() / "bin" / "lister.py").string()},
                                    {"shortDescription", "lists the caller's workspace"},
                                    {"mode", "stdin-json"}}});
    // Written before B starts, which is why B is given a home chosen here, while A's home is asked
    // for after its construction.
    write_file(bhome / ".zelk" / "caps.json", caps.dump());
    b.emplace(std::vector<std::string>{}, std::vector<std::string>{"ZELK_CGROUP_DISABLE=1"}, bhome);
    a.emplace(std::vector<std::string>{"--bootstrap", b->dial_addr()});
    write_file(a->home() / ".zelk" / "owner.json", "{}");
    // A started daemon needn't list its cap yet. The wait ends as soon as the name appears and
    // fails the test after 20 seconds, before its body runs.
    ASSERT_TRUE(wait_until(
        [&] { return curl({b->url("/capabilities")}).out.find("lister") != std::string::npos; },
        20s));
  }
  // Members are destroyed in reverse order: first A, then B, and the directory with B's home and
  // the script last, when no daemon uses it any more.
  test::TempDir tmp;
  std::optional<Daemon> b;
  std::optional<Daemon> a;
};

TEST_F(SnapshotDaemons, TheRemoteCapSeesTheWorkspaceFilesAndNothingElse) {
  const fs::path ws = tmp.path() / "ws";
  write_file(ws / "a.txt", "alpha\n");
  write_file(ws / "src" / "b.txt", "beta\n");
  write_file(ws / ".env", "SECRET=1\n");
  write_file(ws / ".hidden", "h\n");
  write_file(ws / "node_modules" / "m.js", "m\n");
  write_file(tmp.path() / "outside" / "secret.txt", "outside secret\n");
  // Both link targets exist and hold readable data, so their absence from the result means the
  // links were left out and not that they were broken.
  fs::create_symlink(tmp.path() / "outside" / "secret.txt", ws / "link.txt");
  fs::create_symlink(tmp.path() / "outside", ws / "linkdir");

  auto r = chat_with_workspace(*a, *b, ws);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The total is 6 bytes of "alpha\n" plus 5 of "beta\n"; any extra file would change it, even if
  // its name went unnoticed.
  EXPECT_NE(r.out.find("seen: a.txt src/b.txt | a.txt=alpha | total=11"), std::string::npos)
      << r.out << r.err;
  // The list has file contents as well as names, so data that arrived under another path would
  // also be noticed if printed.
  for (const char* absent :
       {".env", ".hidden", "node_modules", "link.txt", "linkdir", "SECRET", "outside secret"})
    EXPECT_EQ(r.out.find(absent), std::string::npos) << absent << "\n" << r.out;
}

TEST_F(SnapshotDaemons, TheServingNodeDropsWhatASnapshotMayNotCarry) {
  // Builds an entry whose size and hash agree with its data, so the entries with bad paths can be
  // rejected for their path alone.
  auto file = [](const std::string& path, const std::string& content) {
    return json{{"path", path},
                {"data", base64_encode(as_bytes(content))},
                {"size", content.size()},
                {"sha256", crypto::sha256_hex(as_bytes(content))}};
  };
  // The path is fine here, but the data no longer matches the size and hash taken from "forged",
  // so the entry has to go for its content.
  json forged = file("b.txt", "forged");
  forged["data"] = base64_encode(as_bytes(std::string("other")));
  const json input = {
      {"message", "hi"},
      {"prompt", "hi"},
      {"__zelkWorkspaceSnapshot",
       {{"version", 1},
        {"rootName", "ws"},
        {"files",
         json::array({file("a.txt", "fine\n"), file("../up.txt", "x"), file(".env", "SECRET=1"),
                      file(".git/hooks/pre-commit", "x"), file("/etc/passwd", "x"), forged})},
        {"totalBytes", 1}}}};
  // Calls B directly, without A or the chat, so the filtering seen here can only be B's own.
  CallerNode caller(b->dial_addr());
  auto got = caller.call(b->peer_id(), "lister", input);
  ASSERT_TRUE(got) << got.error().message() << b->child().err();
  // The result may be a plain string or an object with a text field; otherwise the whole JSON is
  // used, which also makes a failure readable.
  const std::string text = got->result.is_string() ? got->result.get<std::string>()
                                                   : got->result.value("text", got->result.dump());
  // The total is 5, the length of "fine\n", although the request claimed 1: it is worked out again
  // from the files that were kept.
  EXPECT_NE(text.find("seen: a.txt | a.txt=fine | total=5"), std::string::npos) << text;
}

// A peer reads a request of at most 1 MiB. A snapshot that keeps the request within that
// reaches the cap; a larger one (still within the chat's and the local API's limits) fails
// the call with a text that says why, before anything is sent.
TEST_F(SnapshotDaemons, ASnapshotTooLargeForAPeerRequestFailsWithItsReason) {
  struct Case {
    std::size_t bytes;
    bool reaches_cap;
  };
  // Base64 adds a third: 600 KiB become 819200 characters and fit into 1048576, while 1 MiB
  // becomes 1398104 and doesn't.
  for (const Case& c : {Case{600 * 1024, true}, Case{1024 * 1024, false}}) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
    // Each size has its own directory, so the snapshot holds one file and the message can be
    // checked for "1 files".
    const fs::path ws = tmp.path() / ("ws" + std::to_string(c.bytes));
    write_file(ws / "big.txt", std::string(c.bytes, 'x'));
    auto r = chat_with_workspace(*a, *b, ws);
    // The chat exits with 0 in both cases, so a failed call shows in its text and not in the exit
    // code.
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string all = r.out + r.err;
    if (c.reaches_cap) {
      // The dash is the lister's placeholder for a missing a.txt; this workspace has just big.txt.
      EXPECT_NE(all.find("seen: big.txt | a.txt=- | total=" + std::to_string(c.bytes)),
                std::string::npos)
          << all;
      EXPECT_EQ(all.find("too large to send"), std::string::npos) << all;
    } else {
      EXPECT_NE(all.find("workspace snapshot too large to send: request of "), std::string::npos)
          << all;
      // The request's own size is left out of the match, as it depends on how the rest of the
      // request is encoded; the limit and the file total are fixed.
      EXPECT_NE(all.find(" bytes exceeds the peer request limit of 1048576 bytes (1 files, 1.0 "
                         "MB). Use /files dry-run . and .zelkignore to narrow it."),
                std::string::npos)
          << all;
      // The lister's output would start with this word, so its absence shows that the cap's answer
      // never came.
      EXPECT_EQ(all.find("seen:"), std::string::npos) << all;
    }
  }
}

}  // namespace
