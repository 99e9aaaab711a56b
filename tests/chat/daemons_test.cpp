// `zelk chat --script` against two real daemons on loopback: A (the chat's own) and B with
// stand-in caps that stream slowly, answer with terminal escapes, take turns in a
// roundtable, and return workspace patches signed with B's node key.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/daemon_key.h"
#include "cli/daemon_support.h"
#include "codec/codec.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "protocol/workspace_patch.h"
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

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
std::string sha_hex(const std::string& s) {
  return crypto::sha256_hex(as_bytes(s));
}
// A start of npos finds nothing, so a search that begins at the result of a failed search also
// reports npos.
std::size_t pos_of(const std::string& hay, const std::string& needle, std::size_t from = 0) {
  return hay.find(needle, from);
}

// Builds one file entry of a patch. The content travels as base64, but new_sha256 is taken over
// the raw bytes. old names the hash of the content that the patch expects to replace, and nullopt
// states that no earlier content is expected.
protocol::WorkspacePatchFile upsert_file(std::string path, const std::string& content,
                                         std::optional<std::string> old) {
  protocol::WorkspacePatchFile f;
  f.path = std::move(path);
  f.op = protocol::PatchOp::upsert;
  f.data = base64_encode(as_bytes(content));
  f.new_sha256 = sha_hex(content);
  f.old_sha256 = std::move(old);
  return f;
}

// B's caps: small scripts that read the call input on standard input.
struct StandIns {
  fs::path home;
  fs::path patches;
  p2p::Keypair key;
  // The process id makes the cap names and descriptions differ between test processes running at
  // the same time, so discovery cannot mistake another run's caps for these.
  std::string token = "zq" + std::to_string(::getpid());

  // All members, answers included, are initialised before the body runs, so save_all can already
  // sign with key and fill answers. The whole home must be ready before B is started on it.
  explicit StandIns(const fs::path& dir)
      : home(dir / "b"), patches(dir / "patches"), key(make_key(dir / "b")) {
    const fs::path bin = dir / "bin";
    // The pauses spread the answer over about two seconds, so it arrives in pieces. Reading
    // standard input to its end first consumes the call input.
    write_file(bin / "slow.sh",
               "#!/bin/sh\ncat >/dev/null\necho 'part one'\nsleep 1\necho 'part two'\nsleep 1\n"
               "echo 'last part'\n",
               true);
    // The doubled backslashes reach the shell as octal escapes, and its printf turns them into
    // real control bytes: a clear-screen sequence and a clipboard sequence closed by a bell.
    write_file(
        bin / "ansi.sh",
        "#!/bin/sh\ncat >/dev/null\nprintf 'safe \\033[2J text \\033]52;c;aGk=\\007 end\\n'\n",
        true);
    write_file(bin / "alpha.sh", "#!/bin/sh\ncat >/dev/null\necho 'alpha speaks'\n", true);
    // The spaces around the marker are deliberate: the roundtable has to recognise a skip in spite
    // of them.
    write_file(bin / "beta.sh", "#!/bin/sh\ncat >/dev/null\necho ' [SKIP] '\n", true);
    // The patch cap answers with the prepared patch named by the message; the patches are
    // made (and signed) before B starts.
    save_all();
    // The answers are dumped twice. The first dump gives JSON text, the second wraps that text in
    // a quoted and escaped literal that Python reads as a string and json.loads parses again. The
    // script then uses the call's message as the key, so a chat line "good" returns the answer
    // saved under "good".
    write_file(bin / "patch.py",
               "#!/usr/bin/env python3\nimport json, sys\nanswers = json.loads(" +
                   json(answers.dump()).dump() +
                   ")\nprint(json.dumps(answers[json.load(sys.stdin)['message']]))\n",
               true);
    json caps = json::array();
    // With this mode the command gets the call as JSON on standard input, which patch.py relies on
    // when it reads the message.
    auto cap = [&](const std::string& id, const std::string& cmd, const std::string& desc) {
      caps.push_back({{"id", id},
                      {"cmd", (bin / cmd).string()},
                      {"shortDescription", desc},
                      {"mode", "stdin-json"}});
    };
    // The token is in the description as well as in the id, because the search in the discovery
    // test is made of description words.
    cap("slowpoke-" + token, "slow.sh", "slow streaming helper " + token);
    cap("ansi", "ansi.sh", "answers with escapes");
    cap("alpha-" + token, "alpha.sh", "roundtable member " + token);
    cap("beta-" + token, "beta.sh", "roundtable member " + token);
    cap("patcher", "patch.py", "returns workspace patches");
    write_file(home / ".zelk" / "caps.json", caps.dump());
  }
  // Static, as it runs in the initialiser list before the object is complete. The directory must
  // exist before the key file is created in it, and B later runs from the same home, so patches
  // signed here carry B's key.
  static p2p::Keypair make_key(const fs::path& home) {
    fs::create_directories(home / ".zelk");
    return *zelk::daemon::create_key_file(home / ".zelk" / "node-key.json");
  }
  // Maps a chat message to the complete answer of the patch cap.
  json answers = json::object();
  // The patches of the patch test: against a workspace with a.txt "one\n", c.txt "mine\n".
  void save_all();
  // A patch of the files signed with B's node key, the answer to the message <name>.
  void save(const std::string& name, std::vector<protocol::WorkspacePatchFile> files,
            bool sign = true) {
    protocol::WorkspacePatch p;
    p.version = 1;
    p.root_name = "ws";
    p.files = std::move(files);
    if (sign) {
      // The signed text is computed while the signature field is still empty, so the signature
      // does not cover itself.
      const auto sig = key.sign(as_bytes(protocol::workspace_patch_signed_text(p)));
      p.signature = protocol::WorkspacePatchSignature{"ed25519", base64_encode(sig),
                                                      base64_encode(key.public_key().bytes())};
    }
    // The patch sits beside the ordinary text of the answer, under its own key.
    answers[name] = {{"text", "patch " + name}, {"__workspacePatch", codec::to_value(p)}};
  }
};

void StandIns::save_all() {
  // The old hash fits the a.txt that the test writes, which makes this the one patch that may be
  // applied.
  save("good", {upsert_file("a.txt", "two\n", sha_hex("one\n"))});
  // The old hash belongs to "base\n" while the workspace holds "mine\n", so the file counts as
  // changed locally and the patch conflicts.
  save("conflict", {upsert_file("c.txt", "theirs\n", sha_hex("base\n"))});
  // This and the next two are properly signed but aim at forbidden places: above the workspace,
  // into the git hooks, and through a symbolic link.
  save("parent", {upsert_file("../x", "x", std::nullopt)});
  save("githook", {upsert_file(".git/hooks/pre-commit", "#!/bin/sh\n", std::nullopt)});
  save("symlink", {upsert_file("link/x", "x", std::nullopt)});
  // Harmless in content and path, so the missing signature is the sole reason to refuse it.
  save("unsigned", {upsert_file("u.txt", "u", std::nullopt)}, false);
}

struct ChatRun {
  int code;
  std::string out;
  std::string err;
};

// `zelk chat --script` with HOME = the chat's home and `answers` on standard input.
ChatRun run_chat(const fs::path& home, const std::string& api,
                 const std::vector<std::string>& lines,
                 const std::vector<std::string>& extra_args = {}, const std::string& answers = "",
                 const std::vector<std::string>& extra_env = {}) {
  // A test may call this several times with one home, hence a random part in the script's name.
  const fs::path script = home / ("script-" + std::to_string(::rand()) + ".txt");
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  write_file(script, text);
  // The answers are the format string of printf, so a typed \n becomes a line end there. They
  // stand between single quotes and must hold neither a quote nor a percent sign.
  std::string cmd = "printf '" + answers + "' | exec /usr/bin/env";
  auto env = base_env(home);
  // The extra variables come last because env lets a later assignment of the same name win.
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  for (const auto& e : env) cmd += " '" + e + "'";
  // A chat that hangs is stopped after 120 seconds and killed 5 seconds later if it is still
  // there, so the test fails with a nonzero code instead of waiting forever.
  cmd += " /usr/bin/timeout -k 5 120 " + test::zelk_binary() + " chat --api " + api + " --script " +
         script.string();
  for (const auto& a : extra_args) cmd += " '" + a + "'";
  auto r = test::run_process("/bin/sh", {"-c", cmd});
  return {r.exit_code, r.out, r.err};
}

class ChatDaemons : public ::testing::Test {
 protected:
  // The order matters: B needs its caps and key on disk before it starts, and A needs B's address
  // to bootstrap from.
  void SetUp() override {
    stand_ins.emplace(tmp.path());
    b.emplace(std::vector<std::string>{}, std::vector<std::string>{"ZELK_CGROUP_DISABLE=1"},
              stand_ins->home);
    a.emplace(std::vector<std::string>{"--bootstrap", b->dial_addr()});
    write_file(a->home() / ".zelk" / "owner.json", "{}");
    // Polls B for up to 20 seconds. The patcher is the last cap in the written list, so its
    // appearance is taken as the sign that B has loaded them.
    ASSERT_TRUE(wait_until(
        [&] {
          auto caps = curl({b->url("/capabilities")}).out;
          return caps.find("patcher") != std::string::npos;
        },
        20s));
  }
  test::TempDir tmp;
  // Optionals, because these are built in SetUp and a test may stop B early. Members are destroyed
  // in reverse order, so both daemons go before the directory they use.
  std::optional<StandIns> stand_ins;
  std::optional<Daemon> b;
  std::optional<Daemon> a;
};

TEST_F(ChatDaemons, FindPickStreamAndSessionReuse) {
  const std::string cap = "slowpoke-" + stand_ins->token;
  const std::string query = "/find slow streaming helper " + stand_ins->token;
  ChatRun r;
  // Discovery on one host can be slow to learn B's caps, and other daemons' caps may rank
  // first: list up to ten, then pick ours by its number.
  for (int attempt = 0; attempt < 10; ++attempt) {
    // The first run just lists. Its output tells which number our cap has, and that number goes
    // into the script of a second run.
    ChatRun list = run_chat(a->home(), a->url(""), {"/k 10", query});
    std::string number;
    std::istringstream lines(list.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(cap) == std::string::npos || line.find(".") == std::string::npos) continue;
      const auto dot = line.find(".\x1b[0m");
      if (dot == std::string::npos) continue;
      // Walks back over the digits in front of the dot. If the line holds "12" before the dot, the
      // last character that is no digit lies just ahead of the 1, and adding one gives the start
      // of "12".
      std::size_t start = line.find_last_not_of("0123456789", dot - 1) + 1;
      number = line.substr(start, dot - start);
      break;
    }
    if (!number.empty()) {
      // A new process has to search again before a number means anything. The ranking may have
      // changed in between, so the activation line is checked before the attempt counts.
      r = run_chat(a->home(), a->url(""),
                   {"/k 10", query, number, "hello there", "second message", "/session",
                    "/transcript export " + (a->home() / "t.md").string()});
      if (pos_of(r.out, "已激活：" + cap) != std::string::npos) break;
    }
    std::this_thread::sleep_for(2s);
  }
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_NE(pos_of(r.out, "已激活：" + cap), std::string::npos) << r.out << r.err;
  const auto first = pos_of(r.out, "part one");
  ASSERT_NE(first, std::string::npos) << r.out << r.err;
  EXPECT_LT(first, pos_of(r.out, "last part"));
  EXPECT_NE(pos_of(r.out, " for ", first), std::string::npos);  // the completion line
  // Searching from the echoed second message proves that the cap answered again, not that the
  // first answer is still on screen.
  EXPECT_NE(pos_of(r.out, "part one", pos_of(r.out, "second message")), std::string::npos);
  // One session for the one cap, kept across the two messages.
  const auto listing = pos_of(r.out, "|" + cap + " -> ");
  ASSERT_NE(listing, std::string::npos) << r.out;
  // The offset skips the matched text itself: one character for the bar, the cap's name and four
  // for the arrow with its spaces. Another arrow after it would mean a second session.
  EXPECT_EQ(pos_of(r.out, " -> ", listing + cap.size() + 5), std::string::npos);
  const std::string doc = read_file(a->home() / "t.md");
  EXPECT_EQ(doc.rfind("# Chat Transcript\n\n- Local Peer: `", 0), 0u) << doc;
  EXPECT_NE(pos_of(doc, "| " + cap + " | "), std::string::npos) << doc;
  // This text would mark a cap without a session, which cannot be right after two answered
  // messages.
  EXPECT_EQ(pos_of(doc, "not started"), std::string::npos) << doc;
}

TEST_F(ChatDaemons, BroadcastAndRoundtableAnswerInMemberOrder) {
  const std::string bid = b->peer_id();
  // The cap is addressed directly through --peer and once more through the invited peer id, which
  // gives the conversation two members before the mode changes.
  ChatRun r = run_chat(a->home(), a->url(""),
                       {"/invite " + bid, "/mode broadcast", "to everyone", "/mode roundtable",
                        "/round 2", "to the table", "/transcript"},
                       {"--peer", b->dial_addr(), "--cap", "alpha-" + stand_ins->token});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // Broadcast: both members (the same cap at two addresses) answer under their headers.
  const auto bcast = pos_of(r.out, "to everyone");
  ASSERT_NE(bcast, std::string::npos);
  // The search begins at the echoed message, so an earlier mention of the cap, such as the one
  // from its activation, cannot satisfy the check.
  const auto h1 = pos_of(r.out, "alpha-" + stand_ins->token, bcast);
  ASSERT_NE(h1, std::string::npos) << r.out << r.err;
  EXPECT_NE(pos_of(r.out, "alpha speaks", h1), std::string::npos) << r.out << r.err;
  // Roundtable: two rounds, in order.
  const auto r1 = pos_of(r.out, "[round 1/2]");
  const auto r2 = pos_of(r.out, "[round 2/2]");
  ASSERT_NE(r1, std::string::npos) << r.out << r.err;
  ASSERT_NE(r2, std::string::npos) << r.out;
  EXPECT_LT(r1, r2);
  EXPECT_NE(pos_of(r.out, "alpha speaks", r1), std::string::npos);
  EXPECT_NE(pos_of(r.out, "sid=", r1), std::string::npos);
  EXPECT_NE(pos_of(r.out, "alpha speaks", r2), std::string::npos);

  ChatRun skip =
      run_chat(a->home(), a->url(""), {"/mode roundtable", "who is there", "/transcript"},
               {"--peer", b->dial_addr(), "--cap", "beta-" + stand_ins->token});
  ASSERT_EQ(skip.code, 0) << skip.out << skip.err;
  // The live output does announce the skip, with the Chinese word for "skipped".
  EXPECT_NE(pos_of(skip.out, "] ─── 跳过"), std::string::npos) << skip.out << skip.err;
  // The skip is not part of the transcript: only the user's line is.
  EXPECT_NE(pos_of(skip.out, "─── [user] ───\nwho is there"), std::string::npos) << skip.out;
  // Cuts the output at the last echo of the command, which leaves the printed transcript. The live
  // lines before it may name the cap, so searching the whole output would fail wrongly.
  const std::string printed = skip.out.substr(skip.out.rfind("/transcript"));
  EXPECT_EQ(printed.find("[beta-"), std::string::npos) << skip.out;
}

// Sends the prepared answers one after another and confirms each prompt, so a refusal has to come
// from the patch checks and not from the user.
TEST_F(ChatDaemons, SignedPatchesChangeOnlyWhatTheyMay) {
  const fs::path ws = tmp.path() / "ws";
  write_file(ws / "a.txt", "one\n");
  write_file(ws / "c.txt", "mine\n");
  // The hooks directory exists already, so a missing folder cannot be the reason that the hook is
  // not written.
  write_file(ws / ".git" / "hooks" / "README", "r");
  fs::create_directories(tmp.path() / "elsewhere");
  // Points outside the workspace, so a write to link/x that followed it would create elsewhere/x.
  fs::create_symlink(tmp.path() / "elsewhere", ws / "link");
  // Six confirmations are supplied for six patches. The dry-run comes last and therefore lists the
  // workspace as the patches left it.
  ChatRun r = run_chat(a->home(), a->url(""),
                       {"/files on " + ws.string(), "good", "conflict", "parent", "githook",
                        "symlink", "unsigned", "/files dry-run " + ws.string()},
                       {"--peer", b->dial_addr(), "--cap", "patcher"}, "y\\ny\\ny\\ny\\ny\\ny\\n");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(read_file(ws / "a.txt"), "two\n") << r.out << r.err;
  EXPECT_NE(pos_of(r.out, "workspace: applied 1 change(s), 0 conflict(s)"), std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(ws / "c.txt"), "mine\n");
  // From ws, the path ../x leads to this place.
  EXPECT_FALSE(fs::exists(tmp.path() / "x"));
  EXPECT_FALSE(fs::exists(ws / ".git" / "hooks" / "pre-commit"));
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere" / "x"));
  EXPECT_FALSE(fs::exists(ws / "u.txt"));
  EXPECT_NE(pos_of(r.out, "patch-signature-invalid"), std::string::npos) << r.out;
  // The conflict left exactly the three artifacts.
  std::vector<fs::path> rejects;
  for (auto& e : fs::directory_iterator(ws / ".zelk" / "patch-rejects"))
    rejects.push_back(e.path());
  // Six patches were sent and one was applied, so five rejects remain.
  EXPECT_EQ(rejects.size(), 5u);
  bool found_conflict = false;
  for (const auto& d : rejects) {
    // The names of the reject directories are not assumed: the conflict is recognised by the .rej
    // file it alone should contain.
    if (!fs::exists(d / "files" / "c.txt.rej")) continue;
    found_conflict = true;
    std::set<std::string> entries;
    for (auto& e : fs::recursive_directory_iterator(d))
      entries.insert(fs::relative(e.path(), d).string());
    // The recursive walk reports directories too, so "files" appears beside the three real files.
    EXPECT_EQ(entries,
              (std::set<std::string>{"files", "files/c.txt.rej", "patch.json", "recovery.txt"}));
    // The .rej file keeps the content the peer sent, while c.txt in the workspace keeps the
    // user's.
    EXPECT_EQ(read_file(d / "files" / "c.txt.rej"), "theirs\n");
  }
  EXPECT_TRUE(found_conflict);
  // The dry-run lists what a snapshot sends: no .git, no link.
  const auto dry = pos_of(r.out, "[workspace] dry-run:");
  ASSERT_NE(dry, std::string::npos);
  EXPECT_NE(pos_of(r.out, "  a.txt\n", dry), std::string::npos);
  EXPECT_EQ(pos_of(r.out, "  .git", dry), std::string::npos);
  EXPECT_EQ(pos_of(r.out, "  link", dry), std::string::npos);
}

// The 4096-byte file alone exceeds the limit of 1000, while the short message without it fits. The
// call must go through without the snapshot, and the user is told on standard error.
TEST_F(ChatDaemons, OversizeBodiesGoWithoutTheirSnapshot) {
  const fs::path ws = tmp.path() / "ws2";
  write_file(ws / "big.txt", std::string(4096, 'b'));
  ChatRun r = run_chat(a->home(), a->url(""), {"/files on " + ws.string(), "hello"},
                       {"--peer", b->dial_addr(), "--cap", "slowpoke-" + stand_ins->token}, "",
                       {"ZELK_CHAT_CALL_MAX_BODY_BYTES=1000"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(pos_of(r.err, "workspace snapshot skipped for this call: request "), std::string::npos)
      << r.err;
  // 4096 bytes are about 0.004 MB, which prints as 0.0 with one decimal.
  EXPECT_NE(pos_of(r.err, " exceeds limit 1000 B (1 files, 0.0 MB)"), std::string::npos) << r.err;
  EXPECT_NE(pos_of(r.out, "part one"), std::string::npos) << r.out;
}

TEST_F(ChatDaemons, PeerTextIsHarmlessAndAStoppedPeerFailsBothWays) {
  ChatRun r =
      run_chat(a->home(), a->url(""), {"show me"}, {"--peer", b->dial_addr(), "--cap", "ansi"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The escape and bell bytes are gone, but the printable rest of each sequence stays visible as
  // plain text.
  EXPECT_NE(pos_of(r.out, "safe [2J text ]52;c;aGk= end"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(pos_of(r.out, "\x1b[2J"), std::string::npos);
  EXPECT_EQ(pos_of(r.out, "\x1b]52"), std::string::npos);
  // Copied first, because b is empty after the reset and cannot be asked for its address.
  const std::string addr = b->dial_addr();
  b.reset();
  ChatRun down = run_chat(a->home(), a->url(""), {"anyone?"}, {"--peer", addr, "--cap", "ansi"});
  // A failed message does not fail the script: the chat still ends with code 0 and reports the
  // trouble on standard error.
  ASSERT_EQ(down.code, 0) << down.out << down.err;
  EXPECT_NE(pos_of(down.err, "stream failed: "), std::string::npos) << down.out << down.err;
  // Both failures are named, the streaming attempt and the fallback tried after it.
  EXPECT_NE(pos_of(down.err, "; fallback failed: "), std::string::npos) << down.out << down.err;
}

}  // namespace
