/*
 * Manages taps, which are git checkouts below the zelk home with one manifest folder per kind, and
 * publishes manifests into a local one. The checkouts hold the content, while taps.json records
 * the name, source and time of each tap; adding and removing touch the directory first and the
 * registry second. Registry changes go through change_registry(), which keeps loading and saving
 * under one lock, and git runs as a child process through git(). Publishing takes the tap name
 * from the pointer file that init() writes, creates that tap when needed, writes the manifest as
 * TOML and commits it.
 */
#include "cli/cmds/tap.h"

#include <unistd.h>

#include <cstring>
#include <iomanip>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/caps_store_file.h"
#include "cli/cmds/embed_client.h"
#include "cli/cmds/embedded_tap.h"
#include "cli/std_streams.h"
#include "codec/codec.h"
#include "codec/toml.h"
#include "core/datetime.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"

namespace zelk::cli::cmds::tap {

namespace fs = std::filesystem;
using codec::field;
using core::ChildStream;

ZELK_DEFINE_STRUCT(TapEntry, "TapEntry", field("name", &TapEntry::name),
                   field("source", &TapEntry::source), field("addedAt", &TapEntry::added_at));

ZELK_DEFINE_STRUCT(TapRegistry, "TapRegistry", field("taps", &TapRegistry::taps).or_default());

namespace {

// The content of local-tap.json.
struct LocalTapPointer {
  std::string name;
};
ZELK_CODEC(LocalTapPointer);
ZELK_DEFINE_STRUCT(LocalTapPointer, "LocalTapPointer", field("name", &LocalTapPointer::name));

// The top-level domain `.invalid` is reserved and never resolves, so commits made with this
// address cannot point to a real mailbox.
constexpr std::string_view kPublishEmail = "publish@zelk.invalid";

std::string now_text() {
  return format_rfc3339(now_utc(), true);
}

// Callers join the name to a directory, and rm() deletes that directory recursively, so this check
// has to come before the path is used. `what` changes the error text alone; write_manifest()
// passes "manifest id".
Result<void> check_name(std::string_view name, std::string_view what = "tap name") {
  if (core::is_plain_name(name)) return ok();
  return Error("invalid " + std::string(what) + " `" + std::string(name) +
                   "`: it must be one plain path component",
               Errc::invalid_data);
}

// Git would read an argument with a leading "-" as an option. The empty test comes first because
// front() on an empty view is undefined; an empty URL passes this check.
Result<void> check_url(std::string_view url) {
  if (url.empty() || url.front() != '-') return ok();
  return Error("invalid git URL `" + std::string(url) + "`: it must not start with \"-\"",
               Errc::invalid_data);
}

bool registry_parses(std::string_view text) {
  return codec::from_json<TapRegistry>(text).has_value();
}

// Loads, changes and saves taps.json under its lock; `change` returns false when it left the
// entries as they were, and nothing is written then.
Result<void> change_registry(const std::function<bool(std::vector<TapEntry>&)>& change) {
  const fs::path file = registry_path();
  (void)core::ensure_zelk_home();
  // The lock is taken before the load and held until return. If the load came first, two commands
  // running at once could start from the same list, and the later save would lose the entry
  // written by the earlier one.
  auto lock = store_file::FileLock::acquire(file);
  if (!lock) return std::move(lock).error().context("write " + file.string());
  TapRegistry reg = load_registry();
  if (!change(reg.taps)) return ok();
  return store_file::replace(file, codec::to_json_pretty(reg), registry_parses, FileMode::normal);
}

// Removes all entries of that name, so a caller that pushes a new one right afterwards ends up
// with exactly one.
void remove_named(std::vector<TapEntry>& taps, std::string_view name) {
  std::erase_if(taps, [&](const TapEntry& e) { return e.name == name; });
}

// The Result and the exit status report different failures: an error means that git could not be
// run, while a git that ran and failed is a value whose success() is false. Callers have to test
// both. The clone callers pass an empty `cwd`, as the target is given as an argument.
Result<core::ChildExit> git(const fs::path& cwd, std::vector<std::string> args,
                            ChildStream out = ChildStream::inherit,
                            ChildStream err = ChildStream::inherit) {
  // A child with inherited streams writes straight to the terminal or pipe, so text still in our
  // buffers would otherwise appear after git's output.
  zelk::cli::out_stream().flush();
  zelk::cli::err_stream().flush();
  core::ChildCommand c;
  c.program = "git";
  c.args = std::move(args);
  c.cwd = cwd;
  c.out = out;
  c.err = err;
  return core::run_child(c);
}

// Pads to 16 bytes so that the columns line up: "embedded" has 8 and gets 8 spaces. Longer names
// are kept whole and push their row to the right.
std::string padded(std::string_view name) {
  std::string s(name);
  if (s.size() < 16) s.append(16 - s.size(), ' ');
  return s;
}

std::string readme_of(std::string_view name) {
  const std::string n(name);
  return "# " + n +
         "\n\nLocal zelk tap — manifests written by `zelk publish`.\nPush with `zelk tap push " +
         n + "`.\n";
}

// symlink_status does not follow links, so a dangling symlink counts as present and its name is
// not taken for a free one.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Refreshes the embedded tap from the official repository; on any failure the snapshot
// stays (rewritten from the program) and the reason is printed.
void refresh_embedded(const std::string& name, const fs::path& dir) {
  zelk::cli::out_stream() << "→ refreshing `" << name << "` from upstream … " << std::flush;
  fs::path parent = dir.parent_path();
  if (parent.empty()) parent = ".";
  const std::string pid = std::to_string(::getpid());
  // Staging lies beside the target so that the later rename stays within one directory; a rename
  // cannot cross file systems. The process id keeps concurrent refreshes apart, and the removal
  // below clears what an earlier process with the same id may have left.
  const fs::path staging = parent / (".embedded-refresh-" + pid);
  std::error_code ec;
  fs::remove_all(staging, ec);
  std::optional<std::string> reason;
  auto cloned =
      git({}, {"clone", "--depth", "1", "--", std::string(kOfficialTapUrl), staging.string()},
          ChildStream::discard, ChildStream::capture);
  if (!cloned) {
    reason = "spawn `git clone`";
  } else if (!cloned->success()) {
    fs::remove_all(staging, ec);
    reason = "git clone failed (exit " + core::exit_status_text(*cloned) + ")";
    // The snapshot is written again after a failed clone. If that fails too, its error replaces
    // the git reason, as the message has room for one.
    if (auto unpacked = embedded_tap::unpack(); !unpacked) reason = unpacked.error().message();
  } else {
    // Swap: the old tree moves aside first, so a failed rename can put it back.
    const fs::path old = parent / (".embedded-old-" + pid);
    fs::remove_all(old, ec);
    bool moved_old = false;
    if (path_exists(dir)) {
      // A directory cannot be renamed onto one that has content, so the old tree must be out of
      // the way before staging takes its place.
      fs::rename(dir, old, ec);
      moved_old = !ec;
    }
    if (ec) {
      reason = "rename " + dir.string() + " → " + old.string();
      fs::remove_all(staging, ec);
    } else {
      fs::rename(staging, dir, ec);
      if (ec) {
        reason = "rename " + staging.string() + " → " + dir.string();
        std::error_code back;
        // The old tree goes back only if it was moved. `back` is a separate code, and the reason
        // is already stored, so a failure while restoring does not change what is reported.
        if (moved_old) fs::rename(old, dir, back);
        fs::remove_all(staging, back);
      } else {
        fs::remove_all(old, ec);
      }
    }
  }
  if (reason)
    zelk::cli::out_stream() << "offline → kept bundled snapshot (" << *reason << ")\n";
  else
    zelk::cli::out_stream() << "ok\n";
}

}  // namespace

// Each line starts with "#" and is a comment in TOML, so the text can stand ahead of the
// serialized manifest without changing what a reader gets.
const std::string_view kPublishHeader =
    "# Generated by `zelk publish` — alpha.37 phase 3.\n"
    "# Edit by hand to tune; re-running `zelk publish` overwrites this file.\n"
    "# `meta.vector_f32` is the bge-m3 embedding of `meta.short` — used by\n"
    "# `zelk search` for cosine-ranked semantic discovery.\n\n";

fs::path taps_dir() {
  return core::zelk_home() / "taps";
}

// Joining an absolute path would discard the taps directory, and ".." would leave it. Names from
// arguments or from the registry therefore need check_name() or is_plain_name() before the path is
// used.
fs::path tap_dir(std::string_view name) {
  return taps_dir() / fs::path(name);
}

fs::path registry_path() {
  return core::zelk_home() / "taps.json";
}

// A missing file and one that does not decode both give an empty registry, so callers cannot tell
// them apart; ls() takes either for a first run.
TapRegistry load_registry() {
  auto text = read_file(registry_path());
  if (!text) return {};
  auto reg = codec::from_json<TapRegistry>(*text);
  if (!reg) return {};
  return std::move(*reg);
}

// Replaces the whole list and ignores what is stored, unlike the commands here, which change
// single entries of the freshly loaded list.
Result<void> save_registry(const std::vector<TapEntry>& taps) {
  return change_registry([&](std::vector<TapEntry>& current) {
    current = taps;
    return true;
  });
}

// The order must match the numeric values of protocol::ManifestKind, because kind_folder() uses
// the value as an index. The array in kind_name() has to keep the same order: value 1 is
// "workflows" here and "workflow" there. A new kind needs an entry in both, or the index runs past
// the end.
const std::vector<std::string>& kind_folders() {
  static const std::vector<std::string> folders{"llms", "workflows", "agents", "bridges", "tools"};
  return folders;
}

std::string_view kind_folder(protocol::ManifestKind kind) {
  // The view stays valid because the vector is a function-local static that is never changed.
  return kind_folders()[static_cast<std::size_t>(kind)];
}

std::string_view kind_name(protocol::ManifestKind kind) {
  static const char* names[] = {"llm", "workflow", "agent", "bridge", "tool"};
  return names[static_cast<std::size_t>(kind)];
}

std::size_t count_manifests(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& folder : kind_folders()) {
    std::error_code ec;
    fs::directory_iterator it(dir / folder, ec);
    // A tap need not have all the folders; one that cannot be opened counts as empty.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string file = it->path().filename().string();
      const auto dot = file.rfind('.');
      // Only the last extension counts, and a name must stand before it: "claude.toml" is counted,
      // "claude.toml.bak" and ".toml" are not.
      if (dot != std::string::npos && dot != 0 && file.substr(dot + 1) == "toml") ++n;
    }
  }
  return n;
}

// Falls back to "local" when the pointer file is missing or does not decode. The name is returned
// unchecked; push() and ensure_local_tap() validate it before use.
std::string local_tap_name() {
  auto text = read_file(core::local_tap_path());
  if (!text) return "local";
  auto pointer = codec::from_json<LocalTapPointer>(*text);
  return pointer ? pointer->name : "local";
}

// Can be called again at any time: each step first tests whether its result exists, so a call that
// stopped halfway is completed by the next one. write_manifest() relies on this and calls it on
// each publish.
Result<fs::path> ensure_local_tap(std::string_view name) {
  ZELK_TRY(check_name(name));
  const fs::path dir = tap_dir(name);
  if (!path_exists(dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return os_error(ec.value()).context("mkdir " + dir.string());
  }
  if (!path_exists(dir / ".git")) {
    auto inited = git(dir, {"init", "-q"});
    if (!inited) return std::move(inited).error().context("spawn `git init` (is git installed?)");
    if (!inited->success()) return Error("git init failed in " + dir.string());
    // An existing README is kept, for example when the directory was filled by hand before it
    // became a repository. A failed write is ignored, since the tap works without the file.
    if (!path_exists(dir / "README.md"))
      (void)write_file_atomic(dir / "README.md", readme_of(name));
  }
  const std::string source = "local:" + dir.string();
  ZELK_TRY(change_registry([&](std::vector<TapEntry>& taps) {
    for (const auto& e : taps)
      if (e.name == name) return false;
    taps.push_back({std::string(name), source, now_text()});
    return true;
  }));
  return dir;
}

Result<void> ls() {
  TapRegistry reg = load_registry();
  if (reg.taps.empty()) {
    const std::string url(kOfficialTapUrl);
    const std::string name(kOfficialTapName);
    const fs::path dir = tap_dir(name);
    // A checkout that is already there is not cloned again; it is just entered in the registry
    // below.
    if (!path_exists(dir)) {
      zelk::cli::out_stream() << "→ first-run: auto-adding official tap `" << name << "` (" << url
                              << ") … " << std::flush;
      (void)core::ensure_zelk_home();
      std::error_code ec;
      fs::create_directories(taps_dir(), ec);
      auto cloned = git({}, {"clone", "--depth", "1", "--", url, dir.string()},
                        ChildStream::discard, ChildStream::discard);
      std::optional<std::string> skipped;
      if (!cloned)
        skipped = cloned.error().message();
      else if (!cloned->success())
        skipped = "git exit " + core::exit_status_text(*cloned);
      // A failed first clone is not an error, so listing works offline. Nothing has been
      // registered at this point, so a later call with an empty registry tries again unless the
      // directory exists by then.
      if (skipped) {
        zelk::cli::out_stream() << "skipped (" << *skipped
                                << ") — add manually later: zelk tap add " << url << "\n";
        zelk::cli::out_stream() << "(no taps installed)\n"
                                << "\n"
                                << "Add the official tap:\n"
                                << "  zelk tap add " << url << "    # name: " << name << "\n";
        return ok();
      }
      zelk::cli::out_stream() << "ok\n";
    }
    const TapEntry official{name, url, now_text()};
    ZELK_TRY(change_registry([&](std::vector<TapEntry>& taps) {
      remove_named(taps, name);
      taps.push_back(official);
      return true;
    }));
    reg = load_registry();
    // If the saved registry cannot be read back, the new entry is shown from memory instead of an
    // empty list.
    if (reg.taps.empty()) reg.taps.push_back(official);
  }
  zelk::cli::out_stream() << "Installed taps:\n";
  for (const auto& e : reg.taps) {
    zelk::cli::out_stream() << "  " << padded(e.name) << " " << e.source << "  [";
    const fs::path dir = tap_dir(e.name);
    // The name is tested before the disk is touched, so an entry whose name is not plain shows as
    // missing.
    if (core::is_plain_name(e.name) && path_exists(dir))
      zelk::cli::out_stream() << count_manifests(dir) << " manifest(s)";
    else
      zelk::cli::out_stream() << "(missing on disk)";
    zelk::cli::out_stream() << "]\n";
  }
  return ok();
}

std::string name_from_url(std::string_view url) {
  std::string s(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  while (s.size() >= 4 && s.compare(s.size() - 4, 4, ".git") == 0) s.resize(s.size() - 4);
  // The ":" covers the short SSH form. "host:team/tools.git/" loses its slash and ".git" and gives
  // "tools"; "host:tools" gives the same. A text that ends up empty, such as ".git", becomes
  // "tap". The result can still be something like "..", which add() rejects through check_name().
  const auto cut = s.find_last_of("/:");
  if (cut != std::string::npos) s = s.substr(cut + 1);
  return s.empty() ? "tap" : s;
}

Result<void> add(std::string url, std::optional<std::string> name_opt) {
  ZELK_TRY(check_url(url));
  const std::string name = name_opt ? *name_opt : name_from_url(url);
  ZELK_TRY(check_name(name));
  const fs::path dir = tap_dir(name);
  if (path_exists(dir))
    return Error("tap `" + name + "` already exists at " + dir.string() +
                 " — rm first or pick another --name");
  (void)core::ensure_zelk_home();
  std::error_code ec;
  fs::create_directories(taps_dir(), ec);
  zelk::cli::out_stream() << "→ cloning " << url << " → " << dir.string() << "\n";
  // Git inherits the streams here, so its progress and messages reach the user. A failure returns
  // before the registry is changed.
  auto cloned = git({}, {"clone", "--depth", "1", "--", url, dir.string()});
  if (!cloned) return std::move(cloned).error().context("spawn `git clone` (is git installed?)");
  if (!cloned->success())
    return Error("git clone failed (exit " + core::exit_status_text(*cloned) + ")");
  ZELK_TRY(change_registry([&](std::vector<TapEntry>& taps) {
    // An entry of this name can remain after its directory was deleted by hand; it is replaced,
    // not doubled.
    remove_named(taps, name);
    taps.push_back({name, url, now_text()});
    return true;
  }));
  zelk::cli::out_stream() << "✓ tap `" << name << "` added (" << count_manifests(dir)
                          << " manifest(s))\n"
                          << "  Browse: zelk search <query>\n"
                          << "  Install: zelk install <id> --from " << name << "\n";
  return ok();
}

Result<void> rm(std::string name) {
  ZELK_TRY(check_name(name));
  const fs::path dir = tap_dir(name);
  if (!path_exists(dir)) {
    // With the directory already gone, an entry in the registry is enough for success; the name is
    // unknown only when both are missing.
    bool found = false;
    for (const auto& e : load_registry().taps) found = found || e.name == name;
    if (!found) return Error("tap `" + name + "` not found (run `zelk tap ls`)");
    ZELK_TRY(change_registry([&](std::vector<TapEntry>& taps) {
      remove_named(taps, name);
      return true;
    }));
    zelk::cli::out_stream() << "✓ tap `" << name << "` (stale registry entry) cleared\n";
    return ok();
  }
  std::error_code ec;
  // Deleting the files first keeps the entry when the deletion fails, so the tap is still listed.
  // If the registry change fails instead, a repeated call takes the stale-entry path above.
  fs::remove_all(dir, ec);
  if (ec) return os_error(ec.value()).context("rm -rf " + dir.string());
  ZELK_TRY(change_registry([&](std::vector<TapEntry>& taps) {
    remove_named(taps, name);
    return true;
  }));
  zelk::cli::out_stream() << "✓ removed tap `" << name << "`\n";
  return ok();
}

Result<void> update(std::optional<std::string> name) {
  const TapRegistry reg = load_registry();
  if (reg.taps.empty()) {
    zelk::cli::out_stream() << "(no taps to update — run `zelk tap ls` first)\n";
    return ok();
  }
  std::vector<TapEntry> selected;
  for (const auto& e : reg.taps)
    if (!name || e.name == *name) selected.push_back(e);
  // The registry is not empty here, so nothing is selected only when a name was given; that makes
  // *name valid.
  if (selected.empty()) return Error("tap `" + *name + "` not found");
  for (const auto& e : selected) {
    if (!core::is_plain_name(e.name)) {
      zelk::cli::out_stream() << "⚠ " << padded(e.name) << " is not a plain name — skip\n";
      continue;
    }
    const fs::path dir = tap_dir(e.name);
    if (!path_exists(dir)) {
      zelk::cli::out_stream() << "⚠ " << padded(e.name)
                              << " missing on disk — skip (try `zelk tap add " << e.source
                              << "`)\n";
      continue;
    }
    // This tap is replaced by a fresh clone instead of being pulled.
    if (e.name == "embedded") {
      refresh_embedded(e.name, dir);
      continue;
    }
    zelk::cli::out_stream() << "→ pulling `" << e.name << "` … " << std::flush;
    // With --ff-only git refuses a diverged history instead of creating a merge commit. Such a
    // failure is printed and the loop goes on to the next tap, while a git that cannot be started
    // ends the update.
    auto pulled = git(dir, {"pull", "--ff-only"}, ChildStream::discard, ChildStream::capture);
    if (!pulled) return std::move(pulled).error().context("spawn `git pull`");
    if (!pulled->success())
      zelk::cli::out_stream() << "failed (git exit " << core::exit_status_text(*pulled) << ")\n";
    else
      zelk::cli::out_stream() << "ok\n";
  }
  return ok();
}

Result<void> init(std::string name) {
  auto dir = ensure_local_tap(name);
  if (!dir) return std::move(dir).error();
  (void)core::ensure_zelk_home();
  const fs::path pointer = core::local_tap_path();
  {
    // The pointer is written after the tap has been set up, so a failed setup leaves the previous
    // default in place. The block ends the lock's lifetime before the message is printed.
    auto lock = store_file::FileLock::acquire(pointer);
    if (!lock) return std::move(lock).error().context("write " + pointer.string());
    ZELK_TRY(store_file::replace(
        pointer, codec::to_json_pretty(LocalTapPointer{name}),
        [](std::string_view t) { return codec::from_json<LocalTapPointer>(t).has_value(); },
        FileMode::normal));
  }
  zelk::cli::out_stream()
      << "✓ local tap `" << name << "` ready at " << dir->string() << "\n"
      << "  Next:\n"
      << "    zelk publish llm claude            # writes llms/claude.toml into this tap\n"
      << "    zelk tap remote " << name << " <git-url>   # set upstream\n"
      << "    zelk tap push " << name << "               # push manifests upstream\n";
  return ok();
}

Result<void> remote(std::string name, std::string url) {
  ZELK_TRY(check_name(name));
  ZELK_TRY(check_url(url));
  const fs::path dir = tap_dir(name);
  if (!path_exists(dir))
    return Error("tap `" + name + "` not found — run `zelk tap init " + name + "` first");
  // set-url fails when the repository has no origin yet. That is normal for a new tap, so its
  // error output is discarded and `remote add` is tried next.
  auto set = git(dir, {"remote", "set-url", "--", "origin", url}, ChildStream::inherit,
                 ChildStream::discard);
  if (!set) return std::move(set).error().context("spawn git remote");
  if (!set->success()) {
    auto added = git(dir, {"remote", "add", "--", "origin", url});
    if (!added) return std::move(added).error().context("spawn git remote add");
    if (!added->success()) return Error("git remote add origin " + url + " failed");
  }
  zelk::cli::out_stream() << "✓ tap `" << name << "` remote origin set to " << url << "\n";
  return ok();
}

Result<void> push(std::optional<std::string> name_opt) {
  const std::string name = name_opt ? *name_opt : local_tap_name();
  ZELK_TRY(check_name(name));
  const fs::path dir = tap_dir(name);
  if (!path_exists(dir))
    return Error("tap `" + name + "` not found — run `zelk tap init " + name + "` first");
  // HEAD pushes the current branch under its own name, whatever it is called, and -u records the
  // upstream that a later `git pull` in update() needs.
  auto pushed = git(dir, {"push", "-u", "origin", "HEAD"});
  if (!pushed) return std::move(pushed).error().context("spawn git push");
  if (!pushed->success())
    return Error("git push failed (exit " + core::exit_status_text(*pushed) +
                 ") — did you `zelk tap remote " + name + " <url>` first?");
  zelk::cli::out_stream() << "✓ pushed tap `" << name << "`\n";
  return ok();
}

std::string encode_vector_f32(const std::vector<float>& vector) {
  Bytes bytes;
  bytes.reserve(vector.size() * 4);
  for (float f : vector) {
    std::uint32_t u = 0;
    std::memcpy(&u, &f, 4);
    // Shifting puts the lowest byte first on any host, so the text does not depend on the machine.
    // 1.0f has the bits 0x3F800000 and is stored as 00 00 80 3F; an empty vector adds no bytes.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  }
  return base64_encode(bytes);
}

// The id and manifest are taken by value because the coroutine can be suspended at the embedding
// call, when references to a caller's temporaries might no longer be valid. Once the file is
// written the call succeeds: a failed embedding or commit is reported as a warning, and the path
// is still returned.
boost::asio::awaitable<Result<fs::path>> write_manifest(protocol::ManifestKind kind, std::string id,
                                                        manifest::CapManifest manifest) {
  if (auto checked = check_name(id, "manifest id"); !checked) co_return checked.error();
  const std::string tap_name = local_tap_name();
  auto dir = ensure_local_tap(tap_name);
  if (!dir) co_return dir.error();
  const std::string folder(kind_folder(kind));
  const fs::path folder_path = *dir / folder;
  std::error_code ec;
  fs::create_directories(folder_path, ec);
  if (ec) co_return os_error(ec.value()).context("mkdir " + folder_path.string());
  const std::string file_name = id + ".toml";
  const fs::path file = folder_path / file_name;

  if (manifest.meta.short_label) {
    const std::string& label = *manifest.meta.short_label;
    // A label of nothing but whitespace is not sent for embedding.
    if (label.find_first_not_of(" \t\n\r\f\v") != std::string::npos) {
      const std::string text = label;
      auto embedding = embed_client::embed(text);
      Result<embed_client::EmbedResp> got = co_await std::move(embedding);
      if (got)
        manifest.meta.vector_f32 = encode_vector_f32(got->vector);
      else
        zelk::cli::err_stream()
            << "⚠ embed-server unreachable (" << got.error().message()
            << "); manifest written without `meta.vector_f32` — `zelk search` will fall "
               "back to substring for this entry.\n";
    }
  }
  auto toml = codec::to_toml(manifest);
  if (!toml) co_return std::move(toml).error().context("serialize manifest for `" + id + "`");
  std::string content(kPublishHeader);
  content += *toml;
  if (auto written = write_file_atomic(file, content); !written)
    co_return std::move(written).error().context("write " + file.string());

  // The path is relative because git runs inside the tap directory.
  const std::string rel = folder + "/" + file_name;
  (void)git(*dir, {"add", "--", rel});
  // Only this file is looked at and committed; whatever else the user staged stays staged.
  auto diff = git(*dir, {"diff", "--cached", "--quiet", "--", rel});
  // `git diff --quiet` exits with 0 when the staged file equals the last commit and with 1 when it
  // differs. Stopping at 0 matters because a commit without changes would fail and print a
  // warning.
  if (!diff || (diff->code && *diff->code == 0)) {
    zelk::cli::err_stream() << "  tap `" << tap_name << "` ← " << folder << "/" << id
                            << ".toml (unchanged)\n";
    co_return file;
  }
  const std::string message = "publish: " + std::string(kind_name(kind)) + "/" + id;
  // The -c options set the identity for this one commit, so it works without a configured git user
  // and leaves the configuration alone. Publishing the llm "claude" gives the message "publish:
  // llm/claude".
  auto committed =
      git(*dir, {"-c", "user.name=zelk publish", "-c", "user.email=" + std::string(kPublishEmail),
                 "commit", "-q", "-m", message, "--", rel});
  if (!committed)
    zelk::cli::err_stream() << "⚠ tap write succeeded but git commit not spawned: "
                            << committed.error().message() << "\n";
  else if (!committed->success())
    zelk::cli::err_stream() << "⚠ tap write succeeded but git commit failed (exit "
                            << core::exit_status_text(*committed) << ")\n";
  else
    zelk::cli::err_stream() << "  tap `" << tap_name << "` ← " << folder << "/" << id
                            << ".toml (committed)\n";
  co_return file;
}

}  // namespace zelk::cli::cmds::tap
