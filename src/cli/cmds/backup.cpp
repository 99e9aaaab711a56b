#include "cli/cmds/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "codec/codec.h"
#include "codec/text_forms.h"
#include "core/crypto.h"
#include "core/datetime.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"

namespace zelk::cli::cmds::backup {

using codec::field;

ZELK_DEFINE_STRUCT(BackupEnvelope, "BackupEnvelope", field("version", &BackupEnvelope::version),
                   field("exportedAt", &BackupEnvelope::exported_at),
                   field("hostname", &BackupEnvelope::hostname),
                   field("files", &BackupEnvelope::files));

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSaltLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kHeaderLen = kBackupMagic.size() + 1 + kSaltLen + kNonceLen;  // 52
constexpr std::uint64_t kGcmMaxPlaintext = std::uint64_t{1} << 36;
constexpr std::size_t kMinPassphrase = 8;
constexpr const char* kDecryptFailed =
    "解密失败 (decrypt failed): wrong passphrase or file was tampered with";

void print_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}
void print_err(const std::string& text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

Result<Bytes> derive_key(std::string_view passphrase, std::span<const std::uint8_t> salt) {
  return crypto::scrypt(as_bytes(passphrase), salt, std::uint64_t{1} << 17, 8, 1, 32);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::vector<std::string> names_of(const BackupEnvelope& env) {
  std::vector<std::string> names;
  for (const auto& [name, content] : env.files) names.push_back(name);
  return names;
}

std::string hostname_text() {
  core::process::SpawnOptions o;
  o.program = "hostname";
  o.in = core::process::Stdio::null;
  auto ran = core::process::run(o);
  if (!ran || !codec::is_valid_utf8(ran->out)) return "unknown";
  std::string name = trim(ran->out);
  return name.empty() ? "unknown" : name;
}

std::string default_out_name() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M", &local);
  return std::string("zelk-backup-") + buf + ".bin";
}

// The passphrase from the command line, a file or standard input; none when it must be
// asked at the terminal.
Result<std::optional<std::string>> given_passphrase(const PassphraseSource& src,
                                                    std::string_view tag) {
  if (src.argv) {
    print_err("⚠ " + std::string(tag) +
              " a passphrase on the command line is visible to other users and kept in shell "
              "history; prefer --passphrase-file\n");
    return std::optional<std::string>(*src.argv);
  }
  if (!src.file) return std::optional<std::string>();
  std::string text;
  if (*src.file == "-") {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_error(errno).context("read passphrase from standard input");
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  } else {
    auto read = read_file(*src.file);
    if (!read) return read.error().context("read passphrase file " + *src.file);
    text = std::move(*read);
  }
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  return std::optional<std::string>(std::move(text));
}

class Wiped {
 public:
  explicit Wiped(std::string& s) : s_(s) {}
  ~Wiped() { crypto::wipe(s_); }

 private:
  std::string& s_;
};

}  // namespace

Result<Bytes> seal_backup(std::string_view passphrase, std::string_view envelope_json) {
  if (envelope_json.size() > kGcmMaxPlaintext)
    return Error("aes-gcm encrypt: plaintext longer than the cipher allows");
  Bytes salt = crypto::random_bytes(kSaltLen);
  Bytes nonce = crypto::random_bytes(kNonceLen);
  auto key = derive_key(passphrase, salt);
  if (!key) return key.error();
  auto sealed =
      crypto::aead_seal(crypto::Aead::aes_256_gcm, *key, nonce, {}, as_bytes(envelope_json));
  crypto::wipe(*key);
  if (!sealed) return sealed.error().context("aes-gcm encrypt");
  Bytes out(kBackupMagic.begin(), kBackupMagic.end());
  out.push_back(kBackupVersion);
  out.insert(out.end(), salt.begin(), salt.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<BackupEnvelope> open_backup(std::string_view passphrase,
                                   std::span<const std::uint8_t> file) {
  if (file.size() < kHeaderLen + kTagLen)
    return Error("backup file is too short or truncated", Errc::invalid_data);
  if (!std::equal(kBackupMagic.begin(), kBackupMagic.end(), file.begin()))
    return Error("not a zelk backup file (magic mismatch)", Errc::invalid_data);
  if (file[7] != kBackupVersion)
    return Error("unsupported backup format version: " + std::to_string(file[7]) +
                     " (this CLI supports " + std::to_string(kBackupVersion) + ")",
                 Errc::unsupported);
  auto salt = file.subspan(8, kSaltLen);
  auto nonce = file.subspan(8 + kSaltLen, kNonceLen);
  auto key = derive_key(passphrase, salt);
  if (!key) return key.error();
  Result<Bytes> plain = Error(kDecryptFailed, Errc::invalid_data);
  if (file.size() <= kGcmMaxPlaintext + kHeaderLen + kTagLen + 16)
    plain = crypto::aead_open(crypto::Aead::aes_256_gcm, *key, nonce, {}, file.subspan(kHeaderLen));
  crypto::wipe(*key);
  if (!plain) return Error(kDecryptFailed, Errc::invalid_data);
  std::string text(plain->begin(), plain->end());
  crypto::wipe(*plain);
  auto env = codec::from_json<BackupEnvelope>(text);
  crypto::wipe(text);
  if (!env) return env.error().context("parse envelope JSON");
  return std::move(*env);
}

Result<std::string> read_password(std::string_view prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return os_error(errno).context("read password");
  std::string line;
  termios old{};
  bool restore = ::tcgetattr(fd, &old) == 0;
  if (restore) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  Error failure;
  bool failed = false;
  if (::write(fd, prompt.data(), prompt.size()) < 0) {
    failure = os_error(errno);
    failed = true;
  }
  while (!failed) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = os_error(errno);
      failed = true;
      break;
    }
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  if (restore) ::tcsetattr(fd, TCSAFLUSH, &old);
  ::close(fd);
  if (failed) {
    crypto::wipe(line);
    return failure.context("read password");
  }
  std::string answer = trim(line);
  crypto::wipe(line);
  return answer;
}

Result<int> export_(const ExportOptions& options) {
  fs::path home = core::zelk_home();
  BackupEnvelope env;
  std::error_code ec;
  (void)fs::status(home, ec);
  if (!ec) {
    for (std::string_view name : kBackupFiles) {
      fs::path p = home / name;
      if (!fs::exists(p, ec)) continue;
      auto text = read_file(p);
      if (!text || !codec::is_valid_utf8(*text)) continue;  // unreadable: left out
      env.files.emplace(std::string(name), std::move(*text));
    }
  }
  if (env.files.empty()) {
    print_err("[export] " + home.string() + " is empty; nothing to back up.\n");
    return 1;
  }
  std::string out = options.out ? *options.out : default_out_name();

  auto given = given_passphrase(options.passphrase, "[export]");
  if (!given) return given.error();
  std::string pass;
  Wiped wipe_pass(pass);
  if (*given) {
    pass = std::move(**given);
  } else {
    if (!::isatty(STDIN_FILENO)) {
      print_err("[export] non-interactive terminal — pass --passphrase explicitly\n");
      return 2;
    }
    auto first = read_password("Set backup passphrase: ");
    if (!first) return first.error();
    pass = std::move(*first);
    if (pass.size() >= kMinPassphrase) {
      auto again = read_password("Re-enter to confirm: ");
      if (!again) return again.error();
      bool same = *again == pass;
      crypto::wipe(*again);
      if (!same) {
        print_err("[export] passphrases do not match\n");
        return 1;
      }
    }
  }
  // The length rule holds whatever the source.
  if (pass.size() < kMinPassphrase) {
    print_err("[export] passphrase must be at least 8 characters\n");
    return 1;
  }

  print_out("[export] encrypting (scrypt N=2^17, ~1s)...\n");
  std::fflush(stdout);
  env.version = 1;
  env.exported_at = format_rfc3339(now_utc(), true);
  env.hostname = hostname_text();
  std::string plain = codec::to_json(env);
  auto sealed = seal_backup(pass, plain);
  crypto::wipe(plain);
  for (auto& [name, content] : env.files) crypto::wipe(content);
  if (!sealed) return sealed.error();

  fs::path out_path(out);
  if (out_path.has_parent_path()) {
    fs::create_directories(out_path.parent_path(), ec);
    if (ec) return os_error(ec.value()).context("create " + out_path.parent_path().string());
  }
  // The file holds the identity: private from the first byte, never half-written.
  ZELK_TRY(write_file_atomic(out_path, *sealed, FileMode::private_));
  print_out("\n✓ backup written to " + out + "\n  size: " + std::to_string(sealed->size()) +
            " bytes\n  files: " + join(names_of(env), ", ") +
            "\n\nTo restore: on the new machine, zelk backup-import <file> --passphrase-file "
            "<file with the passphrase>\n");
  return 0;
}

Result<int> import(const ImportOptions& options) {
  std::error_code ec;
  (void)fs::status(options.path, ec);
  if (ec) {
    print_err("[import] file not found: " + options.path + "\n");
    return 1;
  }
  auto bytes = read_file(options.path);
  if (!bytes) return bytes.error().context("read backup file");

  auto given = given_passphrase(options.passphrase, "[import]");
  if (!given) return given.error();
  std::string pass;
  Wiped wipe_pass(pass);
  if (*given) {
    pass = std::move(**given);
  } else {
    if (!::isatty(STDIN_FILENO)) {
      print_err("[import] non-interactive terminal — pass --passphrase explicitly\n");
      return 2;
    }
    auto asked = read_password("Backup passphrase: ");
    if (!asked) return asked.error();
    pass = std::move(*asked);
  }

  print_out("[import] decrypting (scrypt N=2^17, ~1s)...\n");
  std::fflush(stdout);
  auto env = open_backup(pass, as_bytes(*bytes));
  if (!env) return env.error();
  std::vector<std::string> names = names_of(*env);
  print_out("\nBackup metadata:\n  exportedAt: " + env->exported_at +
            "\n  hostname:   " + env->hostname + "\n  files:      " + join(names, ", ") + "\n\n");

  ZELK_TRY(core::ensure_zelk_home());
  fs::path home = core::zelk_home();
  std::vector<std::string> existing;
  for (const std::string& name : names)
    if (fs::exists(home / name, ec)) existing.push_back(name);
  if (!existing.empty() && !options.force) {
    if (!::isatty(STDIN_FILENO)) {
      print_err("[import] " + home.string() + " already has files: " + join(existing, ", ") +
                "\n       pass --force to overwrite (back up the current ~/.zelk/ first)\n");
      return 1;
    }
    print_out("Existing files: " + join(existing, ", ") + "\nDirectory:      " + home.string() +
              "\n");
    std::fflush(stdout);
    auto answer = read_password("Overwrite? [y/N]: ");
    std::string a = answer ? *answer : std::string();
    std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return std::tolower(c); });
    if (a != "y" && a != "yes") {
      print_out("Cancelled.\n");
      return 0;
    }
  }

  print_out("Restoring...\n");
  fs::create_directories(home, ec);
  if (ec) return os_error(ec.value()).context("create " + home.string());
  ::chmod(home.c_str(), 0700);
  for (auto& [name, content] : env->files) {
    auto known = std::find(kBackupFiles.begin(), kBackupFiles.end(), name);
    if (known == kBackupFiles.end()) {
      print_out("  ⚠ ignoring unknown file: " + name + "\n");
      continue;
    }
    bool secret = name == "agent.json" || name == "owner.json" || name == "trust.json";
    fs::path p = home / name;
    // Each file is replaced whole; key files are private from the first byte.
    ZELK_TRY(write_file_atomic(p, content, secret ? FileMode::private_ : FileMode::normal));
    ::chmod(p.c_str(), secret ? 0600 : 0644);
    crypto::wipe(content);
    print_out("  ✓ " + name + "\n");
  }
  print_out("\n✓ restored to " + home.string() +
            "\n  next: zelk whoami     check identity\n        zelk start      start the "
            "daemon\n");
  return 0;
}

}  // namespace zelk::cli::cmds::backup
