// The encrypted backup: the file format against an independent reader and writer
// (Debian's python3 with python3-cryptography), and the export and import commands run as
// the real binary with temporary HOMEs.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cmds/backup.h"
#include "codec/codec.h"
#include "core/files.h"
#include "daemon_support.h"
#include "identity/mnemonic.h"
#include "p2p/keys.h"
#include "p2p/peer_id.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zelk::backup_test {

namespace fs = std::filesystem;
namespace backup = cli::cmds::backup;
using daemon_test::run_zelk;
using daemon_test::slurp;
using test::ProcessOutput;

// Found from the path of this source file, so the tests can run from another working directory;
// the source tree must still be where it was when this was compiled.
const fs::path kData = fs::path(__FILE__).parent_path() / "data";
constexpr const char* kPython = "/usr/bin/python3";
// One text serves both causes, a wrong passphrase and altered bytes. Some tests compare it whole,
// so a change of wording in the command has to be made here too.
constexpr const char* kDecryptFailed =
    "解密失败 (decrypt failed): wrong passphrase or file was tampered with";

// Importing the module in a child process proves more than finding the interpreter. The existence
// check comes first, so no process is started for a path that is not there.
bool have_python_crypto() {
  return fs::exists(kPython) &&
         test::run_process(kPython, {"-c", "import cryptography"}).exit_code == 0;
}

// Creates missing parent directories, so a test can put a file into a .zelk that does not exist
// yet. The stream is a temporary, so the file is flushed and closed when the statement ends,
// before a child process reads it.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Gives the permission bits without the file type. A failed stat gives 0, which equals none of the
// modes expected in these tests, so a missing file fails the comparison.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A passphrase file outside HOME.
fs::path pass_file(const test::TempDir& dir, const std::string& text) {
  // The name is fixed, so a second call with the same directory replaces the earlier passphrase.
  fs::path p = dir / "pass.txt";
  // The newline is not part of the passphrase: an export made with such a file is opened further
  // down with the bare text.
  write(p, text + "\n");
  return p;
}

// Exports the home of a live daemon, has Python open the result, and compares each carried file
// with its source in the state directory. A mistake shared by the program's own sealing and
// opening code would not show in a round trip, but it does here.
TEST(BackupFile, ExportOfADaemonHomeOpensWithAnIndependentReader) {
  if (!have_python_crypto()) GTEST_SKIP() << "/usr/bin/python3 with python3-cryptography missing";
  daemon_test::Daemon daemon;
  fs::path state = daemon.state_dir();
  // The archive must carry trust.json and leave out notes.txt, which the name checks near the end
  // look for.
  write(state / "trust.json", R"({"owners":[],"peers":[]})");
  write(state / "notes.txt", "not carried");
  test::TempDir work;
  // The directory sub does not exist at this point, so the command has to create the parent of its
  // output path.
  fs::path out = work / "sub" / "b.bin";
  ProcessOutput r =
      run_zelk(daemon.home(), {"backup-export", "--out", out.string(), "--passphrase-file",
                               pass_file(work, "horse battery staple").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("[export] encrypting (scrypt N=2^17, ~1s)...\n"), std::string::npos);
  EXPECT_NE(r.out.find("✓ backup written to " + out.string() + "\n"), std::string::npos);
  EXPECT_EQ(r.out.find("horse"), std::string::npos) << "the passphrase must never be printed";
  EXPECT_EQ(mode_of(out), 0600u);

  ProcessOutput py = test::run_process(
      kPython, {(kData / "backup_tool.py").string(), "open", out.string(), "horse battery staple"});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  auto env = nlohmann::json::parse(py.out);
  // Checked on the raw text because nlohmann::json sorts members when it parses, which would hide
  // their order. With position 0, rfind can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(py.out.rfind("{\"version\":1,\"exportedAt\":", 0), 0u) << py.out.substr(0, 80);
  EXPECT_TRUE(env["exportedAt"].get<std::string>().ends_with("+00:00"));
  EXPECT_FALSE(env["hostname"].get<std::string>().empty());
  std::vector<std::string> names;
  for (auto& [name, content] : env["files"].items()) {
    names.push_back(name);
    EXPECT_EQ(content.get<std::string>(), slurp(state / name)) << name;
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "trust.json"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "notes.txt"), names.end());
  EXPECT_NE(r.out.find("  size: " + std::to_string(fs::file_size(out)) + " bytes\n"),
            std::string::npos);
}

// Restores a stored archive into an empty home and then uses the restored files through whoami, so
// files that were written but cannot be used would show up. Afterwards it imports over them, first
// without --force and then with it.
TEST(BackupFile, APythonSealedVectorRestoresIntoAFreshHome) {
  test::TempDir home, work;
  fs::path pass = pass_file(work, "vector passphrase 1");
  ProcessOutput r = run_zelk(home.path(), {"backup-import", (kData / "backup-vector.bin").string(),
                                           "--passphrase-file", pass.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Backup metadata:\n  exportedAt: 2026-01-02T03:04:05+00:00\n  hostname:   "
                       "vector-host\n  files:      agent.json, config.json, owner.json\n"),
            std::string::npos)
      << r.out;
  fs::path state = home / ".zelk";
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(mode_of(state / "agent.json"), 0600u);
  EXPECT_EQ(mode_of(state / "owner.json"), 0600u);
  // agent.json and owner.json are private to the user while config.json may be read by others, so
  // the mode depends on which file is restored.
  EXPECT_EQ(mode_of(state / "config.json"), 0644u);

  // config.json points whoami at port 1, where nothing answers.
  ProcessOutput who = run_zelk(home.path(), {"whoami"});
  EXPECT_EQ(who.exit_code, 0);
  // The output is compared whole. The peer id is derived from the restored agent.json, so a key
  // that was changed on the way would give another text.
  EXPECT_EQ(who.out,
            "zelk whoami\n\n"
            "  agent peerId:  12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYf  (derived from "
            "~/.zelk/agent.json — daemon offline)\n"
            "  owner:         zelk13cirLW8r84NtuhGdkxUpDh2D4bzj\n"
            "  derivation:    m/44'/9999'/0'/0'/0'\n"
            "  multiaddrs:    — daemon offline; no listening address\n");

  // A second import without --force and without a terminal refuses to overwrite.
  r = run_zelk(home.path(), {"backup-import", (kData / "backup-vector.bin").string(),
                             "--passphrase-file", pass.string()});
  // With no terminal there is nobody to ask about overwriting, so the command fails instead of
  // waiting for an answer.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("already has files: agent.json, config.json, owner.json\n"),
            std::string::npos)
      << r.err;
  // --force rewrites and restores the modes whatever they were.
  fs::permissions(state / "owner.json", fs::perms::all);
  // Uses the nested spelling of the command, so that both spellings are run through the real
  // binary.
  r = run_zelk(home.path(), {"backup", "all", "import", (kData / "backup-vector.bin").string(),
                             "--passphrase-file", pass.string(), "--force"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(mode_of(state / "owner.json"), 0600u);
}

TEST(BackupFile, DamageAndWrongPassphrasesAreRefusedWithTheirTexts) {
  std::string good = slurp(kData / "backup-vector.bin");
  // The cases below cut the file at 67 bytes and change bytes 4, 7 and 60, so the file must be
  // longer than that. More than 68 bytes also means that the ciphertext is not empty.
  ASSERT_GT(good.size(), 68u);
  struct Case {
    std::string name;
    std::string bytes;
    std::string pass;
    std::string message;
  };
  std::string flipped = good, magic = good, version = good, tag = good;
  // Each copy differs from the good file in one place. The two XORs change a bit whatever the file
  // holds there. Byte 7 is set to 2, and the expected message names version 2, so these two values
  // have to change together.
  flipped[60] ^= 1;
  magic[4] = 'x';
  version[7] = 2;
  tag.back() ^= 0x80;
  // A length of 67 is the longest that must be refused as too short, because a sealed empty text
  // takes 68 bytes. A file of 68 bytes gets as far as decryption, as the next test shows.
  std::vector<Case> cases = {
      {"wrong passphrase", good, "vector passphrase 2", kDecryptFailed},
      {"flipped ciphertext byte", flipped, "vector passphrase 1", kDecryptFailed},
      {"flipped tag byte", tag, "vector passphrase 1", kDecryptFailed},
      {"67 bytes", good.substr(0, 67), "vector passphrase 1",
       "backup file is too short or truncated"},
      {"magic", magic, "vector passphrase 1", "not a zelk backup file (magic mismatch)"},
      {"version", version, "vector passphrase 1",
       "unsupported backup format version: 2 (this CLI supports 1)"},
  };
  for (const Case& c : cases) {
    // A new home for each case means that an agent.json found afterwards can only have come from
    // that case.
    test::TempDir home, work;
    write(work / "b.bin", c.bytes);
    ProcessOutput r =
        run_zelk(home.path(), {"backup-import", (work / "b.bin").string(), "--passphrase-file",
                               pass_file(work, c.pass).string()});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    // Compared whole, so the command may write nothing else to stderr, not even a progress line.
    EXPECT_EQ(r.err, "Error: " + c.message + "\n") << c.name;
    EXPECT_FALSE(fs::exists(home / ".zelk" / "agent.json")) << c.name;
  }
}

// Calls the sealing and opening functions directly, without the binary. The reader accepts the
// extra member "later" but refuses an envelope that lacks hostname.
TEST(BackupFile, SealingTwiceDiffersAndTheEnvelopeReaderIsStrictWhereItMatters) {
  std::string text =
      R"({"version":1,"exportedAt":"t","hostname":"h","files":{"a.json":"x"},"later":true})";
  auto one = backup::seal_backup("passphrase!", text);
  auto two = backup::seal_backup("passphrase!", text);
  ASSERT_TRUE(one && two);
  // The same passphrase and text must not give the same bytes, which requires that each sealing
  // draws something new.
  EXPECT_NE(*one, *two);
  // Sealing adds a fixed 68 bytes and leaves the length of the text as it is: 100 bytes of JSON
  // would make a file of 168 bytes.
  EXPECT_EQ(one->size(), 68 + text.size());
  auto opened = backup::open_backup("passphrase!", *two);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->files.at("a.json"), "x");

  auto no_host = backup::seal_backup("passphrase!", R"({"version":1,"exportedAt":"t","files":{}})");
  ASSERT_TRUE(no_host);
  auto refused = backup::open_backup("passphrase!", *no_host);
  ASSERT_FALSE(refused);
  // Only the start of the message is fixed, so the JSON reader may add details such as a position
  // after it.
  EXPECT_TRUE(
      refused.error().message().starts_with("parse envelope JSON: missing field `hostname`"))
      << refused.error().message();

  // An empty ciphertext reaches the tag check.
  Bytes empty(one->begin(), one->begin() + 68);
  // Exactly 68 bytes passes the length check, so the refusal comes from decryption and carries its
  // text.
  auto tagless = backup::open_backup("passphrase!", empty);
  ASSERT_FALSE(tagless);
  EXPECT_EQ(tagless.error().message(), kDecryptFailed);
}

// Each case has to end before an archive is written or restored. The export cases share the output
// path x.bin, so one check after the loop covers them all.
TEST(BackupCommands, PassphraseRulesAndEarlyExits) {
  test::TempDir home, work;
  // Gives the home something to back up; without files the exports could end with the message
  // about an empty home, which is tested separately below.
  write(home / ".zelk" / "agent.json", "{}");
  write(home / ".zelk" / "peers.json", "[]");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  std::string short_pass = pass_file(work, "abc").string();
  // A missing passphrase without a terminal exits with 2, and the other refusals here exit with 1.
  // The last case gives no passphrase either but still exits with 1, which shows that the path is
  // checked before a passphrase is sought.
  std::vector<Case> cases = {
      // The length rule holds for every source.
      {{"backup-export", "--out", (work / "x.bin").string(), "--passphrase-file", short_pass},
       1,
       "[export] passphrase must be at least 8 characters\n"},
      {{"backup-export", "--out", (work / "x.bin").string(), "--passphrase", "abc"},
       1,
       "a passphrase on the command line"},
      // No terminal and no passphrase.
      {{"backup-export", "--out", (work / "x.bin").string()},
       2,
       "[export] non-interactive terminal — pass --passphrase explicitly\n"},
      {{"backup-import", (kData / "backup-vector.bin").string()},
       2,
       "[import] non-interactive terminal — pass --passphrase explicitly\n"},
      {{"backup-import", (work / "missing.bin").string()},
       1,
       "[import] file not found: " + (work / "missing.bin").string() + "\n"},
  };
  for (const Case& c : cases) {
    ProcessOutput r = run_zelk(home.path(), c.args);
    EXPECT_EQ(r.exit_code, c.status) << c.args[1];
    // Searched rather than compared whole: for the --passphrase case the expected piece is the
    // remark about the command line, and only the exit status shows that abc was refused.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(work / "x.bin"));

  test::TempDir empty_home;
  // This passphrase meets the length rule, so the lack of files is the only reason left to refuse.
  ProcessOutput r = run_zelk(empty_home.path(), {"backup-export", "--passphrase", "long enough"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(" is empty; nothing to back up.\n"), std::string::npos) << r.err;
}

TEST(BackupCommands, UnknownNamesInAnEnvelopeAreNeverWritten) {
  test::TempDir home, work;
  // The envelope is sealed properly, so the names are all there is to object to. Joined to the
  // state directory, ../escape.json would land in the home itself, at .zelk/../escape.json, and
  // that is where the check below looks for it.
  backup::BackupEnvelope env{
      1, "t", "h", {{"../escape.json", "x"}, {"evil.sh", "y"}, {"peers.json", "[]"}}};
  auto sealed = backup::seal_backup("passphrase!", codec::to_json(env));
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(write_file_atomic(work / "b.bin", *sealed));
  ProcessOutput r =
      run_zelk(home.path(), {"backup-import", (work / "b.bin").string(), "--passphrase-file",
                             pass_file(work, "passphrase!").string()});
  // Unknown names cost a warning and not the import: the command succeeds and the known peers.json
  // is still restored.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  ⚠ ignoring unknown file: ../escape.json\n"), std::string::npos);
  EXPECT_NE(r.out.find("  ⚠ ignoring unknown file: evil.sh\n  ✓ peers.json\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(home / "escape.json"));
  EXPECT_FALSE(fs::exists(home / ".zelk" / "evil.sh"));
  EXPECT_EQ(slurp(home / ".zelk" / "peers.json"), "[]");
}

// A terminal in a private tmux server, for the hidden prompts.
class Tmux {
 public:
  // The process id separates test programs that run at the same time, and the counter separates
  // terminals within one program. Process 4711 would use zelk-backup-4711-0 and then
  // zelk-backup-4711-1.
  Tmux()
      : socket_("zelk-backup-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++)) {}
  // Runs also when a failed ASSERT leaves the test early, so no server stays behind with its shell
  // and sleep.
  ~Tmux() { test::run_process("/usr/bin/tmux", {"-L", socket_, "kill-server"}); }
  // After the command the shell prints its status as EXIT=n, which the tests wait for. The sleep
  // then keeps the pane open for a minute; without it the session would end with the command, and
  // there would be no screen left to read.
  void start(const std::string& command) {
    test::run_process("/usr/bin/tmux", {"-L", socket_, "new-session", "-d", "-x", "200", "-y", "50",
                                        command + "; echo EXIT=$?; sleep 60"});
  }
  // The flag -l sends the text as it is, so a word that is also a key name is not turned into a
  // key press. The Enter key therefore needs a second call without that flag.
  void type(const std::string& text) {
    test::run_process("/usr/bin/tmux", {"-L", socket_, "send-keys", "-t", "0", "-l", text});
    test::run_process("/usr/bin/tmux", {"-L", socket_, "send-keys", "-t", "0", "Enter"});
  }
  // Starts 50 lines back in the scrollback, so text that has scrolled off the top of the window is
  // still found.
  std::string pane() const {
    return test::run_process("/usr/bin/tmux",
                             {"-L", socket_, "capture-pane", "-p", "-t", "0", "-S", "-50"})
        .out;
  }
  bool wait_for(const std::string& text) const { return wait_for_count(text, 1); }
  // Waits until `text` shows at least `count` times, as when a prompt is asked again.
  bool wait_for_count(const std::string& text, std::size_t count) const {
    return daemon_test::wait_until(
        [&] {
          // Each poll captures the pane anew and counts matches that do not overlap by resuming
          // after each hit. The text must not be empty, since the search would then stay at the
          // same position.
          const std::string p = pane();
          std::size_t seen = 0;
          for (auto at = p.find(text); at != std::string::npos; at = p.find(text, at + text.size()))
            ++seen;
          return seen >= count;
        },
        std::chrono::seconds(30));
  }

 private:
  static inline int counter_ = 0;
  std::string socket_;
};

// Builds a line for the shell in the pane. The parts are joined without quotes, so the home path
// and the arguments must not contain spaces or characters special to the shell. The variables
// apply to this one command only.
std::string in_home(const fs::path& home, const std::string& args) {
  return "env HOME=" + home.string() + " ZELK_NO_AUTO_UPDATE=1 ZELK_NO_DEFAULT_BOOTSTRAP=1 " +
         test::zelk_binary() + " " + args;
}

// Takes one home through four terminals: a refused short passphrase, a confirmed export, an import
// that is declined and an import that is accepted. Each step relies on the files left by the one
// before, so their order matters.
TEST(BackupPrompts, PassphrasesAreHiddenShortOnesRefusedAndOverwriteIsAsked) {
  if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
  test::TempDir home, work;
  write(home / ".zelk" / "owner.json", "{\"k\":1}");
  write(home / ".zelk" / "config.json", "{}");
  fs::path out = work / "b.bin";
  {
    Tmux t;
    t.start(in_home(home.path(), "backup-export --out " + out.string()));
    ASSERT_TRUE(t.wait_for("Set backup passphrase:")) << t.pane();
    t.type("short");
    // Only one answer was typed, so the length is checked before the confirmation is asked for.
    ASSERT_TRUE(t.wait_for("EXIT=1")) << t.pane();
    EXPECT_NE(t.pane().find("[export] passphrase must be at least 8 characters"),
              std::string::npos);
    // The refusal itself does not contain the word "short", so finding it on the screen would mean
    // that the typed text was shown.
    EXPECT_EQ(t.pane().find("short"), std::string::npos) << t.pane();
  }
  {
    Tmux t;
    t.start(in_home(home.path(), "backup-export --out " + out.string()));
    ASSERT_TRUE(t.wait_for("Set backup passphrase:")) << t.pane();
    t.type("  typed secret 42  ");
    ASSERT_TRUE(t.wait_for("Re-enter to confirm:")) << t.pane();
    // The first answer had two spaces at each end and this one has none, yet they must count as
    // equal, so the comparison is made on trimmed text.
    t.type("typed secret 42");
    ASSERT_TRUE(t.wait_for("EXIT=0")) << t.pane();
    EXPECT_EQ(t.pane().find("typed secret"), std::string::npos) << t.pane();
  }
  EXPECT_EQ(mode_of(out), 0600u);

  // The answer was trimmed: the untrimmed text does not open the file.
  test::TempDir other;
  // A passphrase read from a file keeps its outer spaces, unlike a typed one. The separate home
  // has no files yet, so the refusal to overwrite cannot come up instead.
  ProcessOutput r = run_zelk(other.path(), {"backup-import", out.string(), "--passphrase-file",
                                            pass_file(work, "  typed secret 42  ").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(kDecryptFailed), std::string::npos);

  // Changes both the content and the mode of the file, so that the accepted import at the end has
  // to put both back.
  write(home / ".zelk" / "owner.json", "changed");
  fs::permissions(home / ".zelk" / "owner.json", fs::perms::all);
  {
    Tmux t;
    t.start(in_home(home.path(), "backup-import " + out.string()));
    ASSERT_TRUE(t.wait_for("Backup passphrase:")) << t.pane();
    t.type("typed secret 42");
    ASSERT_TRUE(t.wait_for("Overwrite? [y/N]:")) << t.pane();
    EXPECT_NE(t.pane().find("Existing files: config.json, owner.json"), std::string::npos);
    t.type("n");
    // Declining is not an error: the command exits with 0, and owner.json must still hold the
    // changed text.
    ASSERT_TRUE(t.wait_for("EXIT=0")) << t.pane();
    EXPECT_NE(t.pane().find("Cancelled."), std::string::npos);
    EXPECT_EQ(t.pane().find("typed secret"), std::string::npos) << t.pane();
  }
  EXPECT_EQ(slurp(home / ".zelk" / "owner.json"), "changed");
  {
    Tmux t;
    t.start(in_home(home.path(), "backup-import " + out.string()));
    ASSERT_TRUE(t.wait_for("Backup passphrase:")) << t.pane();
    t.type("typed secret 42");
    ASSERT_TRUE(t.wait_for("Overwrite? [y/N]:")) << t.pane();
    // The answer may be a capital letter although the prompt shows a small y.
    t.type("Y");
    ASSERT_TRUE(t.wait_for("EXIT=0")) << t.pane();
    EXPECT_NE(t.pane().find("✓ restored to"), std::string::npos);
  }
  EXPECT_EQ(slurp(home / ".zelk" / "owner.json"), "{\"k\":1}");
  EXPECT_EQ(mode_of(home / ".zelk" / "owner.json"), 0600u);
  EXPECT_EQ(mode_of(home / ".zelk" / "config.json"), 0644u);
}

TEST(KeyImport, MnemonicIsReadHiddenAndAnExistingKeyNeedsForce) {
  if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
  const std::string phrase =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "about";
  // Derives the key in this process from the same phrase and the default path, so that the peer id
  // printed by the command can be compared with it.
  auto expected = identity::mnemonic::keypair_from_mnemonic(
      phrase, identity::mnemonic::kDefaultPath, std::nullopt);
  ASSERT_TRUE(expected);
  test::TempDir home;
  fs::path owner = home / ".zelk" / "owner.json";
  {
    Tmux t;
    t.start(in_home(home.path(), "import --target owner"));
    ASSERT_TRUE(t.wait_for("Paste your mnemonic (12–24 words):")) << t.pane();
    t.type("");  // an empty answer asks again
    // Type only once it asks again: echo is off only while a prompt waits for its answer.
    ASSERT_TRUE(t.wait_for_count("Paste your mnemonic (12–24 words):", 2)) << t.pane();
    t.type("  " + phrase + "  ");
    ASSERT_TRUE(t.wait_for("EXIT=0")) << t.pane();
    // The phrase was accepted by now, so this covers the whole run: neither the prompt nor the
    // report may show its words.
    EXPECT_EQ(t.pane().find("abandon"), std::string::npos) << t.pane();
    EXPECT_NE(t.pane().find("peerId        : " + expected->peer_id().to_string()),
              std::string::npos)
        << t.pane();
  }
  EXPECT_EQ(mode_of(owner), 0600u);
  std::string before = slurp(owner);

  // Without --force an existing key file is refused before anything is asked.
  ProcessOutput r = run_zelk(home.path(), {"backup", "id", "import", "--target", "owner"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("already exists; pass --force"), std::string::npos) << r.err;
  {
    Tmux t;
    t.start(in_home(home.path(), "import --target owner --force"));
    ASSERT_TRUE(t.wait_for("Paste your mnemonic")) << t.pane();
    // Twelve times "abandon" passes the word list but not the checksum, part of which sits in the
    // last word; the phrase above is valid only because it ends in "about".
    t.type(
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
        "abandon abandon");
    ASSERT_TRUE(t.wait_for("EXIT=1")) << t.pane();
    EXPECT_NE(t.pane().find("invalid mnemonic (misspelling or BIP-39 checksum failure)"),
              std::string::npos);
  }
  // Even with --force, a phrase that is refused must leave the old key file byte for byte as it
  // was, so it has to be checked before anything is written.
  EXPECT_EQ(slurp(owner), before);

  r = run_zelk(home.path(), {"export", "--path", owner.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("== keystore: " + owner.string() + " ==\n  version       : 2\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  derivationPath: m/44'/9999'/0'/0'/0'\n\nNote: the mnemonic"),
            std::string::npos);
  // The listing describes the key file but must not print its private key member.
  EXPECT_EQ(r.out.find("privateKey"), std::string::npos);
}

}  // namespace zelk::backup_test
