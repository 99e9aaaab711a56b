/*
 * Sets up the owner key in owner.json under the zelk directory. run() chooses the road: with `yes`
 * it generates a key at once; otherwise it needs a terminal, asks before replacing an existing key
 * and offers a menu to generate, restore or skip. Both roads that make a key start from a
 * mnemonic, and the code wipes its working copy of it when done. The prompts share standard input:
 * whole lines come through in_stream(), while the y/N key is read straight from descriptor 0.
 */
#include "cli/cmds/init.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "agent/text_util.h"
#include "cli/std_streams.h"
#include "core/crypto.h"
#include "identity/keystore.h"
#include "identity/mnemonic.h"
#include "identity/owner.h"
#include "identity/zelk_dir.h"

namespace zelk::cli::cmds::init {

namespace fs = std::filesystem;
// The key libraries, not the identity command of this program.
namespace identity = ::zelk::identity;

namespace {

// True only when the lookup itself succeeded and found something; run() asks about overwriting
// only then.
bool key_exists(const fs::path& path) {
  std::error_code ec;
  const bool there = fs::exists(path, ec);
  return !ec && there;
}

// A line of the terminal (standard input is one here); none at end of input.
std::optional<std::string> read_line() {
  std::string line;
  if (!std::getline(zelk::cli::in_stream(), line)) return std::nullopt;
  // A line ended by CR LF gives the same text as one ended by LF alone.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A text answer that is not empty; the question is asked again on an empty one.
Result<std::string> text_prompt(std::string_view question) {
  for (;;) {
    // The length is passed along because a string_view need not end in a null byte.
    std::printf("%.*s: ", static_cast<int>(question.size()), question.data());
    std::fflush(stdout);
    auto line = read_line();
    if (!line) return Error("input ended");
    // Only the test is trimmed; the line goes back as typed, so callers trim it again.
    if (!agent::trim_unicode(*line).empty()) return *line;
  }
}

// y/n by a single key, Enter for the default (no).
Result<bool> confirm(std::string_view question) {
  std::printf("%.*s [y/N] ", static_cast<int>(question.size()), question.data());
  std::fflush(stdout);
  termios old{};
  if (::tcgetattr(0, &old) != 0) return Error("not a terminal");
  termios raw = old;
  // Without ICANON a read returns at the first key instead of waiting for Enter; without ECHO the
  // key stays off the screen, since the answer is printed as a word further down.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  // With VMIN 1 and VTIME 0 the read blocks until one byte arrives, with no timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(0, TCSANOW, &raw);
  std::optional<bool> answer;
  while (!answer) {
    char c = 0;
    const ssize_t n = ::read(0, &c, 1);
    // End of input or a read error counts as "no", which also keeps the loop from spinning.
    if (n <= 0) {
      answer = false;
      break;
    }
    if (c == 'y' || c == 'Y') answer = true;
    // Enter is the default "no"; other keys leave the answer unset and the loop reads on.
    if (c == 'n' || c == 'N' || c == '\n' || c == '\r') answer = false;
  }
  ::tcsetattr(0, TCSANOW, &old);
  std::printf("%s\n", *answer ? "yes" : "no");
  return *answer;
}

// The menu entry chosen, 1-based; asked again until a valid number is typed.
Result<int> select(std::string_view title, const std::vector<std::string>& entries) {
  std::printf("%.*s:\n", static_cast<int>(title.size()), title.data());
  for (const auto& e : entries) std::printf("  %s\n", e.c_str());
  for (;;) {
    std::printf("> ");
    std::fflush(stdout);
    auto line = read_line();
    if (!line) return Error("input ended");
    const std::string_view t = agent::trim_unicode(*line);
    // Just one digit is accepted, so a menu may have nine entries at most. With three entries the
    // upper bound is '4': "3" returns 3, while "0", "4" and "12" bring the prompt back.
    if (t.size() == 1 && t[0] >= '1' && t[0] < '1' + static_cast<int>(entries.size()))
      return t[0] - '0';
  }
}

void print_fingerprint(const p2p::Keypair& key) {
  std::printf("   fingerprint: %s\n", identity::owner::fingerprint(key.public_key()).c_str());
}

Result<void> restore(const fs::path& path) {
  auto text = text_prompt("Paste your mnemonic (12–24 words)");
  if (!text) return std::move(text).error();
  // The trimmed copy is the one used from here on, so the pasted line can be wiped at once.
  std::string mnemonic(agent::trim_unicode(*text));
  crypto::wipe(*text);
  // Validated before anything is written (the derivation checks the words and checksum).
  auto seed = identity::mnemonic::seed_from_mnemonic(mnemonic, std::nullopt);
  if (!seed) {
    crypto::wipe(mnemonic);
    return Error("invalid mnemonic (misspelling or checksum failure)");
  }
  // The seed served only as the check; the import below starts again from the mnemonic.
  crypto::wipe(*seed);
  identity::keystore::ImportOptions options;
  options.path = path;
  options.quiet = true;
  auto imported = identity::keystore::import_from_mnemonic(mnemonic, options);
  // Wiped before the result is looked at, so success and failure both pass through it.
  crypto::wipe(mnemonic);
  if (!imported) return std::move(imported).error();
  std::printf("\n✅ Owner key restored from mnemonic to %s\n", path.string().c_str());
  print_fingerprint(imported->key);
  return {};
}

}  // namespace

Result<void> generate_owner_key(const fs::path& path, bool yes) {
  // 16 bytes are 128 bits; BIP-39 adds 4 checksum bits, and 132 bits at 11 per word make 12 words.
  Bytes entropy = crypto::random_bytes(16);
  auto made = identity::mnemonic::mnemonic_from_entropy(entropy);
  crypto::wipe(entropy);
  if (!made) return std::move(made).error();
  std::string mnemonic = std::move(*made);
  auto key = identity::mnemonic::keypair_from_mnemonic(mnemonic, identity::mnemonic::kDefaultPath,
                                                       std::nullopt);
  if (!key) {
    crypto::wipe(mnemonic);
    return std::move(key).error();
  }
  // The file is written before the words are shown, so nobody writes down a mnemonic whose key
  // could not be saved. The derivation path goes along with the key.
  if (auto saved = identity::keystore::save_key_file(
          *key, path, std::nullopt, std::string(identity::mnemonic::kDefaultPath), true);
      !saved) {
    crypto::wipe(mnemonic);
    return std::move(saved).error();
  }
  std::string rule;
  // The line character takes several bytes in UTF-8, so it is appended as a string rather than as
  // a repeated char.
  for (int i = 0; i < 66; ++i) rule += "─";
  std::printf("\n%s\n  ⚠  Mnemonic (BIP-39) — write it down NOW; this is shown only once\n%s\n",
              rule.c_str(), rule.c_str());
  std::printf("  %s\n%s\n\n", mnemonic.c_str(), rule.c_str());
  // Pushes the words out before the note on stderr or the first quiz question.
  std::fflush(stdout);
  if (yes) {
    std::fputs("[init --yes] transcription quiz skipped; capture the mnemonic above out-of-band.\n",
               stderr);
  } else {
    std::vector<std::string> words;
    {
      std::string cur;
      // The added space closes the last word; the test for an empty `cur` skips repeated spaces.
      for (char c : mnemonic + " ") {
        if (c == ' ') {
          if (!cur.empty()) words.push_back(std::move(cur));
          cur.clear();
        } else {
          cur.push_back(c);
        }
      }
    }
    std::vector<std::size_t> positions(words.size());
    std::iota(positions.begin(), positions.end(), 0);
    // Fisher-Yates shuffle: for 12 words `i` runs from 12 down to 2, and slot i-1 is swapped with
    // a random slot from 0 to i-1.
    for (std::size_t i = positions.size(); i > 1; --i) {
      const Bytes r = crypto::random_bytes(8);
      std::uint64_t v = 0;
      // Joins the eight bytes into one 64-bit number, first byte highest; its remainder by `i`
      // picks the slot.
      for (std::uint8_t b : r) v = (v << 8) | b;
      std::swap(positions[i - 1], positions[v % i]);
    }
    // The first three shuffled positions are a random choice without repeats; sorting them asks
    // the words in the order they were written down.
    positions.resize(std::min<std::size_t>(3, positions.size()));
    std::sort(positions.begin(), positions.end());
    std::printf("Transcription check: enter the word at the following positions\n");
    for (std::size_t pos : positions) {
      auto answer = text_prompt("Word #" + std::to_string(pos + 1));
      if (!answer) {
        crypto::wipe(mnemonic);
        return std::move(answer).error();
      }
      const std::string got(agent::trim_unicode(*answer));
      // Compared exactly after trimming, so a different letter case fails too.
      if (got != words[pos]) {
        std::fprintf(stderr, "Verification failed: word #%zu should be \"%s\"; got \"%s\"\n",
                     pos + 1, words[pos].c_str(), got.c_str());
        crypto::wipe(mnemonic);
        std::fflush(stdout);
        // Ends the process with its own status instead of returning an error; the key file saved
        // above stays in place.
        std::exit(3);
      }
    }
    for (auto& w : words) crypto::wipe(w);
  }
  crypto::wipe(mnemonic);
  std::printf("\n✅ Owner key written to %s\n", path.string().c_str());
  print_fingerprint(*key);
  return {};
}

Result<void> run(bool force, bool yes) {
  const fs::path path = identity::zelk_dir() / "owner.json";
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // An existing directory is not an error for create_directories, so `ec` is set only when it
  // really could not be made.
  if (ec) return Error(ec.message()).context("mkdir " + path.parent_path().string());
  if (yes) {
    if (key_exists(path) && !force) {
      std::fprintf(stderr,
                   "[init --yes] owner key already exists at %s; pass --force to overwrite\n",
                   path.string().c_str());
      // An existing key is left as it is and the status is 0, so a script that repeats `init
      // --yes` sees success.
      std::exit(0);
    }
    return generate_owner_key(path, true);
  }
  // Tested after the `yes` branch, which needs no keyboard; the questions below do.
  if (!::isatty(0)) {
    std::fputs(
        "[init] not running in an interactive TTY; cannot run the init wizard.\n"
        "       Use `zelk init --yes` to take all defaults non-interactively,\n"
        "       or drop ~/.zelk/owner.json manually via the SDK API.\n",
        stderr);
    std::exit(2);
  }
  std::printf("zelk init — configure owner identity\n\n");
  if (key_exists(path) && !force) {
    std::printf("Existing owner key detected: %s\n", path.string().c_str());
    auto overwrite =
        confirm("Overwrite it? Every existing ACL tied to the old owner is invalidated");
    if (!overwrite) return std::move(overwrite).error();
    // Declining is a normal outcome and returns success, unlike a failed prompt.
    if (!*overwrite) {
      std::printf("Cancelled.\n");
      return {};
    }
  }
  auto choice = select("Choose", {"1) Generate a fresh owner identity (recommended; prints a "
                                  "12-word mnemonic)",
                                  "2) Restore from an existing mnemonic",
                                  "3) Skip — run the agent only, without an owner"});
  if (!choice) return std::move(choice).error();
  // select() returns 1 to 3 for these entries; the default guards against a menu entry added
  // without its case.
  switch (*choice) {
    case 1:
      return generate_owner_key(path, false);
    case 2:
      return restore(path);
    case 3:
      std::printf(
          "Skipped. The agent still joins the network, but has no cross-peerId trust / ACL.\n");
      std::printf("To add an owner later, rerun: zelk init\n");
      return {};
    default:
      return Error("invalid choice");
  }
}

}  // namespace zelk::cli::cmds::init
