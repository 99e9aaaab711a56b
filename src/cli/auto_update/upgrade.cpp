// One upgrade attempt: registry check, verified download, backup, install, version check and
// the hand-over to the new program, with rollback on failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>

#include "agent/task_registry/timeout_overrides.h"
#include "cli/auto_update/auto_update.h"
#include "cli/auto_update/detail.h"
#include "cli/cmds/update.h"
#include "cli/daemon_fmt.h"
#include "cli/daemon_pid.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/version.h"
#include "http/client.h"

namespace zelk::cli::auto_update {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Guards invocation_exe and invocation_args together. remember_invocation writes both in one
// critical section, and own_executable and own_arguments take the same lock and return copies, so
// callers never hold a reference into shared state.
std::mutex invocation_mutex;
// The link text of /proc/self/exe as read at start; made a path only when asked for.
std::string invocation_exe;
// The arguments after argv[0], kept so that spawn_and_hand_over can start the new program the way
// this one was started.
std::vector<std::string> invocation_args;
std::mutex hooks_mutex;
// Guarded by hooks_mutex. Either hook may be unset, so spawn_and_hand_over tests release and
// resume before calling them.
HandoverHooks handover_hooks;

// A null pointer counts as blank, so an unset environment variable and one holding just white
// space are treated alike in npm_dist_tag.
bool blank(const char* v) {
  if (!v) return true;
  for (const char* p = v; *p; ++p)
    if (!std::isspace(static_cast<unsigned char>(*p))) return false;
  return true;
}

std::string strip_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// "http://host:port" of a URL: scheme, authority; none when it is not http(s).
std::optional<std::string> origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, scheme_end));
  // Only the scheme is lower-cased, so "HTTPS" equals "https" when origins are compared. The
  // authority stays as written: a different letter case in the host, or a port spelled out on one
  // side only, makes two origins differ.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  auto rest = url.substr(scheme_end + 3);
  // The authority ends at the first '/', '?' or '#'. With none of them slash is npos, and the
  // substr below takes the whole rest.
  auto slash = rest.find_first_of("/?#");
  return scheme + "://" + std::string(rest.substr(0, slash));
}

// Expects a string made by origin_of: the "://" is looked up without a check for its absence.
std::string host_of_origin(std::string_view origin) {
  auto authority = origin.substr(origin.find("://") + 3);
  // Drops user information such as "user:pw@" first. Otherwise the ':' inside it would be taken
  // for the start of the port, and "user" for the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  // An IPv6 literal has colons of its own, so it is cut at the bracket and not at the first ':'.
  // For "[::1]:4873" the ']' is at index 4, and 3 characters from index 1 give "::1".
  if (authority.starts_with("[")) return std::string(authority.substr(1, authority.find(']') - 1));
  return std::string(authority.substr(0, authority.find(':')));
}

// The characters that can continue a version number. version_output_matches uses them to tell a
// complete version from a piece of a longer one.
bool is_word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
         c == '_';
}

void clear_in_progress() {
  detail::change_status([](AutoUpdateStatus& s) { s.upgrade_in_progress = false; });
}

// A failed restore is logged and not returned: the callers are already on an error path and go on
// to report the error that led them here.
void restore_and_log(const fs::path& target, const fs::path& backup) {
  auto restored = restore_backup(target, backup);
  if (!restored)
    detail::log_line(log::Level::error,
                     daemon_fmt("[auto-update] restore backup {} -> {} failed: {}", backup.string(),
                                target.string(), restored.error().message()));
}

// The wait's error goes into ec and is dropped, so a cancelled timer ends the pause early instead
// of throwing into the hand-over.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// GET /info of the daemon on the port: its agentVersion when it answers 2xx JSON.
asio::awaitable<std::optional<std::string>> info_version(const http::Client& client,
                                                         std::uint16_t port) {
  auto getting = client.get(daemon_fmt("http://127.0.0.1:{}/info", port));
  auto res = co_await std::move(getting);
  // Every kind of failure gives nullopt, because a daemon that is still starting may refuse,
  // answer with an error or send something else. The caller just probes again.
  if (!res || res->status < 200 || res->status >= 300) co_return std::nullopt;
  // With exceptions turned off, bad JSON yields a discarded value, which the is_object test
  // rejects.
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  if (!body.is_object()) co_return std::nullopt;
  auto it = body.find("agentVersion");
  if (it == body.end() || !it->is_string()) co_return std::nullopt;
  co_return it->get<std::string>();
}

}  // namespace

// ---- settings and versions ----

std::string default_registry() {
  return "https://registry.npmjs.org";
}
// Only an unset variable gives the default; a set one is used as it is. check_registry_url judges
// the value before try_upgrade sends any request to it.
std::string registry_from_env() {
  const char* v = std::getenv("ZELK_NPM_REGISTRY");
  return v ? std::string(v) : default_registry();
}
std::string package_name_from_env() {
  const char* v = std::getenv("ZELK_PACKAGE_NAME");
  return v ? std::string(v) : std::string("@tavirel/zelk");
}
// ZELK_NPM_TAG wins over ZELK_UPDATE_CHANNEL. A blank value falls through to the next name and
// finally to "latest"; a value that is not blank is returned untrimmed.
std::string npm_dist_tag() {
  for (const char* name : {"ZELK_NPM_TAG", "ZELK_UPDATE_CHANNEL"}) {
    const char* v = std::getenv(name);
    if (!blank(v)) return v;
  }
  return "latest";
}

// Puts exactly one slash at the joint, however many the base ends with: "base//" and "pkg/latest"
// give "base/pkg/latest". The rest must not start with a slash of its own.
std::string registry_url(std::string_view base, std::string_view rest) {
  return strip_trailing_slashes(base) + "/" + std::string(rest);
}

// Accepts https to any host, but plain http only to this machine. The host is compared as text or
// parsed as a numeric address; no name is resolved, so a name that merely points to loopback is
// refused.
Result<void> check_registry_url(std::string_view base) {
  auto origin = origin_of(base);
  if (!origin) return Error(daemon_fmt("registry {} is not an http(s) URL", base));
  if (origin->starts_with("https://")) return {};
  std::string host = host_of_origin(*origin);
  in_addr v4{};
  bool loopback_v4 =
      ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
  if (host == "localhost" || host == "::1" || loopback_v4) return {};
  return Error(daemon_fmt(
      "registry {} uses plain HTTP; only https registries (or http on loopback) are accepted",
      base));
}

bool is_newer(std::string_view latest, std::string_view current) {
  return zelk::cmds::update::version_gt(latest, current);
}

// Reads the number after "alpha.": "v0.3.0-alpha.12" gives 12, and so does "0.3.0-alpha.12+b1",
// since reading stops at the first non-digit. A version without that part, or with no digit right
// after it, gives nullopt.
std::optional<std::uint32_t> alpha_number(std::string_view version) {
  std::string t(version);
  auto b = t.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::nullopt;
  t = t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
  while (!t.empty() && t.front() == 'v') t.erase(0, 1);
  auto at = t.find("alpha.");
  if (at == std::string::npos) return std::nullopt;
  std::string digits;
  for (char c : t.substr(at + 6)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    digits += c;
  }
  // UINT32_MAX has 10 digits, so longer runs are out of range anyway. The cap also keeps
  // std::stoull from throwing on overflow; 10-digit values above the limit are caught after the
  // conversion.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  auto n = std::stoull(digits);
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// Looks for the version as a whole word. For "1.2.3", the output "zelk 1.2.3" matches, while
// "1.2.30", "1.2.3-alpha.1" and "v1.2.3" do not, because a word character touches the match.
bool version_output_matches(std::string_view output, std::string_view version) {
  if (version.empty()) return false;
  // The search goes on one character after a rejected hit, so in "1.2.30 1.2.3" the second,
  // complete occurrence is still found.
  for (auto at = output.find(version); at != std::string_view::npos;
       at = output.find(version, at + 1)) {
    bool left_ok = at == 0 || !is_word_char(output[at - 1]);
    auto end = at + version.size();
    bool right_ok = end == output.size() || !is_word_char(output[end]);
    if (left_ok && right_ok) return true;
  }
  return false;
}

// ---- the verified package ----

asio::awaitable<Result<VerifiedTarball>> fetch_verified_tarball(std::string registry,
                                                                std::string package,
                                                                std::string version, fs::path dir) {
  // The same client fetches the small version document and the tarball, so the 300 seconds and the
  // 512 MiB body limit are sized for the tarball.
  auto made = http::Client::create(
      {.timeout = std::chrono::seconds(300), .body_limit = 512u * 1024 * 1024});
  if (!made) co_return std::move(made).error();
  std::string doc_url = registry_url(registry, package + "/" + version);
  auto getting = made->get(doc_url);
  auto doc = co_await std::move(getting);
  if (!doc) co_return std::move(doc).error();
  if (doc->status < 200 || doc->status >= 300)
    co_return Error(daemon_fmt("GET {}: HTTP {}", doc_url, doc->status));
  auto body = nlohmann::json::parse(doc->body, nullptr, false);
  const nlohmann::json* dist = nullptr;
  if (body.is_object())
    if (auto it = body.find("dist"); it != body.end() && it->is_object()) dist = &*it;
  if (!dist) co_return Error(daemon_fmt("{}@{}: version document has no dist", package, version));
  auto tar_it = dist->find("tarball");
  auto int_it = dist->find("integrity");
  if (tar_it == dist->end() || !tar_it->is_string())
    co_return Error(daemon_fmt("{}@{}: dist.tarball missing", package, version));
  if (int_it == dist->end() || !int_it->is_string())
    co_return Error(daemon_fmt("{}@{}: dist.integrity missing", package, version));
  std::string tarball = tar_it->get<std::string>();
  std::string integrity = int_it->get<std::string>();
  // The package comes from the registry that was asked, never from a host it points to.
  if (origin_of(tarball) != origin_of(registry))
    co_return Error(
        daemon_fmt("{}@{}: tarball {} is not on registry {}", package, version, tarball, registry));
  // dist.integrity may list several digests separated by spaces. Only the sha512 ones are kept,
  // without their 7-character prefix: "sha1-X sha512-Y" leaves just "Y". Empty items from doubled
  // spaces drop out too.
  std::vector<std::string> expected;
  for (std::size_t pos = 0; pos < integrity.size();) {
    auto end = integrity.find(' ', pos);
    std::string item = integrity.substr(pos, end == std::string::npos ? end : end - pos);
    if (item.starts_with("sha512-")) expected.push_back(item.substr(7));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  // Without a sha512 entry there is nothing to compare with, so the fetch fails here, before the
  // tarball is downloaded.
  if (expected.empty())
    co_return Error(daemon_fmt("{}@{}: dist.integrity has no sha512 digest", package, version));
  auto downloading = made->get(tarball);
  auto tar = co_await std::move(downloading);
  if (!tar) co_return std::move(tar).error();
  if (tar->status < 200 || tar->status >= 300)
    co_return Error(daemon_fmt("GET {}: HTTP {}", tarball, tar->status));
  // The digest is encoded in base64 because the integrity entries carry it in that form; the
  // comparison is then plain text equality, and one matching entry is enough.
  std::string digest = base64_encode(crypto::sha512(as_bytes(tar->body)));
  bool matches = false;
  for (const auto& e : expected) matches = matches || e == digest;
  if (!matches)
    co_return Error(daemon_fmt("{}@{}: integrity mismatch (dist.integrity {}, tarball sha512-{})",
                               package, version, integrity, digest));
  // The error code is not looked at: if the directory could not be made, the write below fails and
  // reports it.
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path file = dir / daemon_fmt("package-{}.tgz", ::getpid());
  if (auto saved = write_file_atomic(file, tar->body, FileMode::private_); !saved)
    co_return std::move(saved).error();
  co_return VerifiedTarball{file, version};
}

// The spec is the verified local file, but npm still needs a registry for the package's
// dependencies, so the one in use is passed along. With --ignore-scripts npm runs no install
// scripts of the packages.
std::vector<std::string> npm_install_args(const std::string& spec, const std::string& registry) {
  return {"install", "-g", spec, "--registry", registry, "--ignore-scripts"};
}

// ---- backup ----

fs::path backup_path_for(const fs::path& exe) {
  // Not beside the program: npm replaces the whole package directory the program sits in,
  // and a backup there would be gone exactly when it is needed.
  fs::path b = core::zelk_home() / exe.filename();
  // A program named "zelk" is backed up as "zelk.backup". The name is fixed, so each attempt
  // overwrites the backup of the one before.
  b.replace_extension("backup");
  return b;
}

// Builds a complete copy next to the target and then renames it over the target. The backup itself
// is only read, so it is still there after a restore, whether that worked or not.
Result<void> restore_backup(const fs::path& target, const fs::path& backup) {
  auto bytes = read_file(backup);
  if (!bytes) return std::move(bytes).error();
  struct stat st {};
  // The permission bits are taken from the backup; 0755 is the fallback that keeps the program
  // executable when they cannot be read.
  mode_t mode = 0755;
  if (::stat(backup.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // The temporary file sits in the target's own directory because rename works only within one
  // file system. The process id keeps two processes from using the same name.
  fs::path temp =
      target.parent_path() / daemon_fmt(".{}.restore.{}", target.filename().string(), ::getpid());
  ZELK_TRY(write_file_atomic(temp, *bytes, FileMode::normal));
  if (::chmod(temp.c_str(), mode) != 0) {
    // errno is saved first, since the unlink that follows may overwrite it.
    int e = errno;
    ::unlink(temp.c_str());
    return os_error(e);
  }
  // A rename also works while the installed program runs (a rewrite in place would fail
  // with "text file busy") and never leaves a half-written program behind.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return os_error(e);
  }
  return {};
}

// ---- the invocation and the hooks ----

namespace {
// The target of a symbolic link, read with one system call (a longer target than the buffer
// is read again into a larger one); empty when it cannot be read. Every process reads its own
// program's link at start, so this skips the status call and the path parsing of
// fs::read_symlink.
std::string link_target(const char* link) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link, text.data(), text.size());
    if (n < 0) return {};
    // readlink cuts a long target short without an error, so a completely filled buffer counts as
    // cut off. A target of exactly 256 bytes is therefore read again with 512; one of 255 fits at
    // once.
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}
}  // namespace

// Must run before an install replaces the program: on Linux the link text of a running program
// changes once its file is deleted or replaced, and the backup, restore and re-execution all need
// the original path.
void remember_invocation(int argc, char** argv) {
  std::lock_guard guard(invocation_mutex);
  invocation_exe = link_target("/proc/self/exe");
  // Fallback when the link cannot be read. argv[0] is resolved against the current directory of
  // this moment, so a later change of directory does not alter the result.
  if (invocation_exe.empty() && argc > 0) {
    std::error_code ec;
    invocation_exe = fs::absolute(argv[0], ec).string();
  }
  // With argc 0 the range is empty; otherwise it starts after the program name.
  invocation_args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}
fs::path own_executable() {
  std::lock_guard guard(invocation_mutex);
  if (!invocation_exe.empty()) return fs::path(invocation_exe);
  // Reached when remember_invocation has stored no path. The link is then read at the time of the
  // call, and a failure gives an empty path, which upgrade_steps treats as an error.
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}
std::vector<std::string> own_arguments() {
  std::lock_guard guard(invocation_mutex);
  return invocation_args;
}
// Replaces both hooks at once. A hand-over that has already copied the earlier hooks goes on using
// those.
void install_handover_hooks(HandoverHooks hooks) {
  std::lock_guard guard(hooks_mutex);
  handover_hooks = std::move(hooks);
}

// ---- the attempt ----

namespace {}  // namespace

// Types kept in coroutine frames of external linkage: not in the anonymous namespace.
namespace detail {

// State of one attempt, passed by reference through the steps. It lives in the frame of
// try_upgrade, which awaits them, so the reference stays valid across suspensions. An api_port of
// 0 means there is no API port: the /info checks and the port hooks are skipped. exe and backup
// stay empty until upgrade_steps fills them in.
struct Attempt {
  std::uint16_t api_port;
  std::string latest;
  fs::path exe;
  fs::path backup;
  bool backed_up = false;
};

}  // namespace detail

namespace {

using detail::Attempt;

Error upgrade_error(std::string text) {
  return Error(std::move(text));
}

// Re-executes the (now replaced) program with its original arguments in a session of its
// own, lets it take over the API port, and waits until that process itself answers /info with
// exactly the new version. Until then this process stays up; when the new one fails, it is
// killed and this one takes the port back.
asio::awaitable<Result<void>> spawn_and_hand_over(Attempt& a) {
  detail::log_line(
      log::Level::warn,
      "⚠️ supervisor-unsafe fallback path: launchctl/systemd ownership will not be "
      "recovered");
  core::process::SpawnOptions o;
  o.program = a.exe.string();
  o.args = own_arguments();
  o.new_session = true;
  auto spawned = core::process::Process::spawn(o);
  // The port has not been released at this point, so a failed spawn needs the program restored but
  // no resume hook.
  if (!spawned) {
    std::string why = spawned.error().message();
    detail::log_line(
        log::Level::error,
        daemon_fmt("[auto-update] spawn new daemon failed: {}; restoring backup", why));
    restore_and_log(a.exe, a.backup);
    clear_in_progress();
    co_return upgrade_error("spawn new daemon failed: " + why);
  }
  // Held through a pointer so that the success path can let go of the handle without running its
  // destructor.
  auto child = std::make_unique<core::process::Process>(std::move(*spawned));
  int child_pid = child->pid();

  HandoverHooks hooks;
  {
    // The hooks are copied under the lock and called outside it, so the mutex is not held across a
    // co_await.
    std::lock_guard guard(hooks_mutex);
    hooks = handover_hooks;
  }
  bool healthy = false;
  int probes = 0;
  if (a.api_port != 0) {
    // The port has to be free before the new program can answer on it, so the release is awaited
    // before the first probe.
    if (hooks.release) {
      auto releasing = hooks.release();
      co_await std::move(releasing);
    }
    auto client = http::Client::create({.timeout = std::chrono::seconds(5)});
    // One probe a second for as long as ZELK_DAEMON_READY_TIMEOUT_MS allows (45 s unless set).
    const auto ready_within =
        agent::task_registry::daemon_ready_timeout(std::chrono::milliseconds(45000));
    // Rounds up to whole seconds, with at least one probe: 45000 ms gives 45, 1500 ms gives (1500
    // + 999) / 1000 = 2, and 0 gives 1.
    const int max_probes = static_cast<int>(std::max<std::int64_t>(
        1, (std::chrono::duration_cast<std::chrono::milliseconds>(ready_within).count() + 999) /
               1000));
    // If the client could not be created the loop body never runs, healthy stays false and the
    // rollback below follows.
    for (probes = 1; client && probes <= max_probes; ++probes) {
      co_await pause(std::chrono::seconds(1));
      if (child->try_wait()) break;  // the new program ended
      auto pid = daemon::read_daemon_pid();
      // Before /info is asked, the recorded daemon pid must be that of the child. This keeps an
      // answer from some other process on the port from passing as the new daemon's.
      if (!pid || *pid != child_pid) continue;
      auto asking = info_version(*client, a.api_port);
      auto seen = co_await std::move(asking);
      if (seen && *seen == a.latest) {
        healthy = true;
        break;
      }
    }
  } else {
    // Without a port there is nothing to ask, so still running after two seconds counts as
    // healthy.
    co_await pause(std::chrono::seconds(2));
    healthy = !child->try_wait().has_value();
  }

  if (!healthy) {
    detail::log_line(log::Level::error,
                     "[auto-update] new daemon failed health check; killing child + restoring "
                     "backup");
    // The child leads its own session, so its process group can be killed without touching this
    // process. It must be gone, and waited for, before the port is taken back below, as it may be
    // holding it.
    child->signal_group(SIGKILL);
    child->wait();
    restore_and_log(a.exe, a.backup);
    clear_in_progress();
    if (a.api_port != 0 && hooks.resume) {
      auto resuming = hooks.resume();
      auto resumed = co_await std::move(resuming);
      if (!resumed)
        detail::log_line(log::Level::error, "[auto-update] could not take the API port back: " +
                                                resumed.error().message());
    }
    auto marking = set_restart_dispatch_state("verify_failed");
    co_await std::move(marking);
    co_return upgrade_error("new daemon did not become healthy");
  }
  // The time is derived from the one-second pauses: success on the third probe is logged as 3000
  // ms.
  if (a.api_port != 0)
    detail::log_line(log::Level::info,
                     daemon_fmt("[auto-update] new daemon healthy after {} ms", probes * 1000));
  // Both status writes are awaited before the SIGTERM below, so the target and the "dispatched"
  // state are handed to the status before this process begins to stop.
  auto targeting = set_pending_upgrade_target(a.latest);
  co_await std::move(targeting);
  auto marking = set_restart_dispatch_state("dispatched");
  co_await std::move(marking);
  detail::log_line(log::Level::info, "[auto-update] SIGTERM self; new daemon taking over");
  // The new daemon lives on in its own session: the handle is let go without killing it.
  (void)child.release();
  ::kill(::getpid(), SIGTERM);
  co_return Result<void>{};
}

// Steps from the /info check on; an error here is reported through the status.
asio::awaitable<Result<void>> upgrade_steps(Attempt& a, std::string registry, std::string package) {
  // Makes sure the current daemon answers before anything is downloaded or changed. Any 2xx will
  // do here; the body is not read.
  if (a.api_port != 0) {
    auto made = http::Client::create({.timeout = std::chrono::seconds(5)});
    if (!made) co_return std::move(made).error();
    auto getting = made->get(daemon_fmt("http://127.0.0.1:{}/info", a.api_port));
    auto res = co_await std::move(getting);
    if (!res || res->status < 200 || res->status >= 300)
      co_return upgrade_error("current daemon /info unreachable; aborting upgrade");
  }

  // The package is checked against its dist.integrity before any of it is installed or run.
  fs::path work = fs::temp_directory_path() / daemon_fmt("zelk-update-{}", ::getpid());
  // The work directory carries the process id, so separate processes do not share it. It is
  // removed once npm has run.
  auto fetching = fetch_verified_tarball(registry, package, a.latest, work);
  auto verified = co_await std::move(fetching);
  if (!verified)
    co_return upgrade_error("package verification failed: " + verified.error().message());

  a.exe = own_executable();
  if (a.exe.empty()) co_return upgrade_error("running executable path unknown");
  a.backup = backup_path_for(a.exe);
  std::error_code ec;
  // Up to and including the copy below, failures return without a restore: npm has not run yet, so
  // the installed program is unchanged. From the install on, each failure path puts the backup
  // back.
  if (auto made_dir = ensure_private_dir(a.backup.parent_path()); !made_dir)
    co_return upgrade_error("backup current binary failed: " + made_dir.error().message());
  fs::copy_file(a.exe, a.backup, fs::copy_options::overwrite_existing, ec);
  if (ec) co_return upgrade_error("backup current binary failed: " + ec.message());
  a.backed_up = true;
  detail::log_line(log::Level::info, daemon_fmt("[auto-update] backed up {} -> {}", a.exe.string(),
                                                a.backup.string()));

  // Counted before npm starts, so failed installs are included. The counter stops at its maximum
  // instead of wrapping to 0.
  auto counting = update_status([](AutoUpdateStatus& s) {
    if (s.install_attempts != UINT64_MAX) ++s.install_attempts;
    s.last_install_at_ms = detail::now_ms();
  });
  co_await std::move(counting);

  auto args = npm_install_args(verified->file.string(), registry);
  std::optional<std::string> install_error;
  // An error result and an exception both end up in install_error, so one rollback path below
  // serves them both.
  try {
    auto installing = detail::on_blocking_pool(
        [args] { return global_install(args, std::chrono::seconds(720)); });
    auto installed = co_await std::move(installing);
    if (!installed) install_error = installed.error().message();
  } catch (const std::exception& e) {
    install_error = daemon_fmt("npm install task panicked: {}", e.what());
  }
  // Runs after success and failure alike. Its error code is ignored: a leftover directory does not
  // fail the upgrade.
  fs::remove_all(work, ec);
  if (install_error) {
    detail::log_line(log::Level::error, daemon_fmt("[auto-update] npm install failed: {}; "
                                                   "restoring backup",
                                                   *install_error));
    restore_and_log(a.exe, a.backup);
    clear_in_progress();
    co_return upgrade_error("npm install failed: " + *install_error);
  }

  // The file that the hand-over will execute must report exactly the new version.
  std::string exe_text = a.exe.string();
  // Run on the blocking pool because it starts the program and waits for it. The path is copied
  // into the lambda, so the pool thread does not depend on this frame.
  auto probing = detail::on_blocking_pool([exe_text] { return version_probe(exe_text); });
  auto probed = co_await std::move(probing);
  std::optional<std::string> version_error;
  if (!probed)
    version_error = probed.error().message();
  else if (probed->status != 0)
    version_error = daemon_fmt("zelk --version exit {}", wait_status_text(probed->status));
  if (version_error) {
    detail::log_line(log::Level::error,
                     daemon_fmt("[auto-update] zelk --version failed after install: {}; "
                                "restoring backup",
                                *version_error));
    restore_and_log(a.exe, a.backup);
    clear_in_progress();
    co_return upgrade_error("post-install zelk --version failed: " + *version_error);
  }
  std::string reported = probed->out;
  while (!reported.empty() && std::isspace(static_cast<unsigned char>(reported.back())))
    reported.pop_back();
  // Output of nothing but white space is already empty here; the search then gives npos, and
  // erasing from an empty string is harmless. The empty text fails the match below and is rolled
  // back.
  reported.erase(0, reported.find_first_not_of(" \t\r\n"));
  if (!version_output_matches(reported, a.latest)) {
    detail::log_line(log::Level::error,
                     daemon_fmt("[auto-update] version mismatch after install: expected {} got "
                                "{}; restoring backup",
                                a.latest, reported));
    restore_and_log(a.exe, a.backup);
    clear_in_progress();
    co_return upgrade_error(
        daemon_fmt("post-install version mismatch: expected {} got {}", a.latest, reported));
  }
  detail::log_line(
      log::Level::info,
      daemon_fmt("[auto-update] install verified: zelk --version reports {}", reported));

  auto detecting = detail::on_blocking_pool([] { return detect_supervisor(); });
  DetectedSupervisor sup = co_await std::move(detecting);
  RestartStrategy strategy = choose_restart_strategy(sup);
  // The target, the "pending_dispatch" state and the attempt are recorded before any restart is
  // triggered, since a supervisor restart may end this process before it could write them.
  auto targeting = set_pending_upgrade_target(a.latest);
  co_await std::move(targeting);
  auto pending = set_restart_dispatch_state("pending_dispatch");
  co_await std::move(pending);
  auto noting = note_restart_attempt(strategy);
  co_await std::move(noting);

  if (std::holds_alternative<LaunchctlKickstart>(strategy) ||
      std::holds_alternative<SystemctlRestart>(strategy)) {
    // Success means only that the restart was dispatched. Unlike the spawn path, this process does
    // not wait for the new daemon's health, so the state becomes "dispatched" right away.
    auto dispatched = restart_via_supervisor(strategy);
    if (!dispatched) {
      std::string why = dispatched.error().message();
      detail::log_line(log::Level::error,
                       daemon_fmt("[auto-update] supervisor restart dispatch failed: {}; "
                                  "restoring backup",
                                  why));
      restore_and_log(a.exe, a.backup);
      clear_in_progress();
      auto failing = set_restart_dispatch_state("verify_failed");
      co_await std::move(failing);
      co_return upgrade_error("supervisor restart dispatch failed: " + why);
    }
    auto marking = set_restart_dispatch_state("dispatched");
    co_await std::move(marking);
    detail::log_line(log::Level::info,
                     "[auto-update] supervisor restart dispatched; old daemon will drain + new "
                     "daemon takes over");
  } else if (std::holds_alternative<SpawnDetachFallback>(strategy) ||
             std::holds_alternative<ManualOnly>(strategy)) {
    // Both strategies without a supervisor restart go through the direct hand-over. Its errors
    // have already been logged and rolled back there, so they are passed on unchanged.
    auto handing = spawn_and_hand_over(a);
    auto handed = co_await std::move(handing);
    if (!handed) co_return handed;
  } else if (std::holds_alternative<WinswRestart>(strategy)) {
    detail::log_line(log::Level::info,
                     "[auto-update] update available; Windows uses guided update (run `zelk "
                     "update`), background restart skipped");
  }
  detail::log_line(
      log::Level::info,
      daemon_fmt("[auto-update] upgrade to {} completed; self-restart in progress", a.latest));
  co_return Result<void>{};
}

}  // namespace

// Failures up to reading the latest version are returned as errors. Once the upgrade steps have
// started, a failure is logged and stored in last_error, and the call still returns success, so
// callers must read the status to learn how an upgrade ended.
asio::awaitable<Result<void>> try_upgrade(std::uint16_t api_port) {
  auto counting = update_status([](AutoUpdateStatus& s) {
    if (s.check_attempts != UINT64_MAX) ++s.check_attempts;
  });
  co_await std::move(counting);
  std::string registry = registry_from_env();
  std::string package = package_name_from_env();
  std::string tag = npm_dist_tag();
  if (auto allowed = check_registry_url(registry); !allowed) co_return std::move(allowed).error();
  auto made = http::Client::create({.timeout = std::chrono::seconds(30)});
  if (!made) co_return std::move(made).error();
  auto getting = made->get(registry_url(registry, package + "/" + tag));
  auto res = co_await std::move(getting);
  if (!res) co_return std::move(res).error();
  if (res->status < 200 || res->status >= 300) {
    std::string reason(http::reason_phrase(res->status));
    co_return Error(
        daemon_fmt("npm registry HTTP {}{}{}", res->status, reason.empty() ? "" : " ", reason));
  }
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  // Broken JSON and valid JSON without a string "version" get separate messages, so the log shows
  // which of the two the registry sent.
  if (body.is_discarded()) co_return Error("parse npm registry body: not JSON");
  if (!body.is_object() || !body.contains("version") || !body["version"].is_string())
    co_return Error("npm latest missing .version field");
  std::string latest = body["version"].get<std::string>();
  // Recorded before the versions are compared, so a check that finds nothing new still updates the
  // time and the version seen, and clears the error of an earlier attempt.
  auto seeing = update_status([latest](AutoUpdateStatus& s) {
    s.latest_seen = latest;
    s.last_check_at_ms = detail::now_ms();
    s.last_error.reset();
  });
  co_await std::move(seeing);

  // A latest version that is not newer than the running one ends the check as a success, with
  // nothing downloaded.
  if (!is_newer(latest, kVersion)) {
    detail::log_line(log::Level::info, daemon_fmt("[auto-update] no newer version (local={} "
                                                  "latest={})",
                                                  kVersion, latest));
    co_return Result<void>{};
  }
  detail::log_line(log::Level::info,
                   daemon_fmt("[auto-update] newer version detected: local={} latest={}; "
                              "starting upgrade",
                              kVersion, latest));
  // Set just before the steps begin. Failure paths inside them may already clear it after a
  // rollback; the block below clears it for every returned error, including those that come before
  // the install.
  auto starting = update_status([](AutoUpdateStatus& s) { s.upgrade_in_progress = true; });
  co_await std::move(starting);

  Attempt a{api_port, latest, {}, {}, false};
  auto steps = upgrade_steps(a, registry, package);
  auto done = co_await std::move(steps);
  if (!done) {
    std::string text = done.error().message();
    detail::log_line(log::Level::error, "[auto-update] upgrade failed: " + text);
    auto failing = update_status([text](AutoUpdateStatus& s) {
      s.last_error = "upgrade failed: " + text;
      s.upgrade_in_progress = false;
    });
    co_await std::move(failing);
  }
  co_return Result<void>{};
}

}  // namespace zelk::cli::auto_update
