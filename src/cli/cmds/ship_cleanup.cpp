/*
 * Runs `cargo clean --profile dev` in a workspace once three probes show no sign of a build, and
 * reports the space freed. post_cleanup hands the compiled-in source directory to
 * post_cleanup_from, which runs cleanup_steps and turns an Error into a "skipped" line on stderr,
 * so the caller gets no result to handle. cleanup_steps asks lsof, then the package cache lock,
 * then pgrep, and the first one that finds something ends the work early. A probe that cannot be
 * carried out does not stop the cleaning. The sizes taken before and after serve the report alone.
 */
#include "cli/cmds/ship_cleanup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>

#include "agent/text_util.h"
#include "codec/text_forms.h"
#include "core/env.h"
#include "core/files.h"
#include "core/process.h"

#ifndef ZELK_CLI_SOURCE_DIR
// With this fallback the workspace search starts in the working directory of the process.
#define ZELK_CLI_SOURCE_DIR "."
#endif

namespace zelk::cli::cmds::ship {

namespace fs = std::filesystem;

namespace {

constexpr char kTag[] = "[ship post-cleanup] ";

void say_out(const std::string& line) {
  // The flush puts the line out at once, even when stdout is a pipe and would otherwise hold it
  // back.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}
void say_err(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The test against max - a cannot wrap itself, so a sum that would overflow stays at the maximum.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Whether the path (links followed) exists and its metadata can be read.
bool has_metadata(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Each line that parses as an unsigned 32-bit number (a leading "+" allowed).
std::optional<std::uint32_t> u32_of(std::string_view text) {
  auto n = parse_unsigned(text);
  // The range check must come before the cast, which would drop the high bits: 4294967297 would
  // turn into pid 1.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// The pieces are views into `text`, which must outlive them. "a\n\nb\n" gives "a", "" and "b": an
// empty line inside is kept, but no empty piece follows the last newline.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Runs an outside program with its output captured; none when it could not be run.
std::optional<core::ChildExit> run_captured(std::string program, std::vector<std::string> args) {
  core::ChildCommand c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.out = core::ChildStream::capture;
  c.err = core::ChildStream::discard;
  auto ran = core::run_child(c);
  // A non-zero exit still returns a ChildExit; the callers here read its output and not its
  // status.
  if (!ran) return std::nullopt;
  return std::move(*ran);
}

// A measurement on a worker thread; a failed one counts as 0.
std::uint64_t measured(const fs::path& dir) {
  // std::async throws when no thread can be started, and get() rethrows what the walk threw; both
  // end as 0.
  try {
    return std::async(std::launch::async, [dir] { return dir_size_walk(dir); }).get();
  } catch (...) {
    return 0;
  }
}

// The hook's steps from the root on; an error ends it with the "skipped" line.
Result<void> cleanup_steps(const ShipPlan& plan, const fs::path& start) {
  auto root = find_workspace_root(start);
  if (!root)
    return Error("post-cleanup: could not find a workspace Cargo.toml above " +
                 codec::debug_quoted(start.string()))
        .context("locate workspace root for target/debug cleanup");
  const fs::path build = *root / "target" / "debug";
  // A missing directory is a normal end, settled before any outside program is started.
  if (!has_metadata(build)) {
    say_out(std::string(kTag) + "target/debug missing; nothing to clean");
    return {};
  }

  // 1. Files open under the build directory.
  // "+D": every file below the directory; naming the directory alone would only find
  // processes that hold the directory itself open.
  if (auto lsof = run_captured("lsof", {"-Fp", "+D", build.string()})) {
    // When lsof could not be run at all, this check is passed over and the next one decides.
    auto pids = lsof_pids(agent::utf8_lossy(lsof->out));
    if (!pids.empty()) {
      std::string list;
      for (auto pid : pids) list += (list.empty() ? "" : ", ") + std::to_string(pid);
      say_err(std::string(kTag) + "SKIP: lsof reports " + std::to_string(pids.size()) +
              " open FD(s) under " + codec::debug_quoted(build.string()) + " (pids=[" + list +
              "]). leaving target/debug intact so a concurrent cargo run is not broken.");
      return {};
    }
  }

  // 2. The package cache's lock.
  std::optional<fs::path> cargo_home;
  // An empty CARGO_HOME counts as unset and HOME is used instead; with neither variable the lock
  // check is left out.
  if (const char* ch = std::getenv("CARGO_HOME"); ch && *ch)
    cargo_home = fs::path(ch);
  else if (const char* home = std::getenv("HOME"))
    cargo_home = fs::path(home) / ".cargo";
  if (cargo_home) {
    const fs::path cache = *cargo_home / ".package-cache";
    if (has_metadata(cache)) {
      bool locked = false;
      try {
        locked =
            std::async(std::launch::async, [cache] { return package_cache_locked(cache); }).get();
      } catch (...) {
        // A failed probe counts as not locked, and the pgrep check still follows.
        locked = false;
      }
      if (locked) {
        say_err(std::string(kTag) + "SKIP: " + cargo_home->string() +
                "/.package-cache is flock-held (concurrent cargo fetch/build). target/debug left "
                "alone.");
        return {};
      }
    }
  }

  // 3. Any other live cargo process.
  if (auto pgrep = run_captured("pgrep", {"-f", "cargo"})) {
    const std::string text = agent::utf8_lossy(pgrep->out);
    // `pgrep -f` matches whole command lines, so this process is listed too when its own arguments
    // contain "cargo"; without leaving out its pid it would block itself.
    const auto self = static_cast<std::uint64_t>(::getpid());
    for (auto line : lines_of(text)) {
      auto pid = u32_of(agent::trim_unicode(line));
      if (pid && *pid != self) {
        say_err(std::string(kTag) +
                "SKIP: pgrep cargo returned a live process. target/debug left alone — assume a "
                "concurrent sprint.");
        return {};
      }
    }
  }

  // The tree is measured only after the guards, so a skipped run does not pay for the walk.
  const std::uint64_t before = dir_size(build);
  say_out(std::string(kTag) + "guards clear; cleaning target/debug (currently " +
          format_size(before) + ")");
  core::ChildCommand clean;
  clean.program = "cargo";
  clean.args = {"clean", "--profile", "dev"};
  // Cargo looks for its manifest from the working directory, so this ties the clean to the
  // workspace that was found.
  clean.cwd = *root;
  auto cleaned = core::run_child(clean);
  // Failing to start cargo is an Error and ends in the "skipped" line, while a non-zero exit below
  // is reported there and counts as done.
  if (!cleaned) return std::move(cleaned).error().context("spawn cargo clean");
  if (!cleaned->success()) {
    say_err(std::string(kTag) + "cargo clean --profile dev exited non-zero (" +
            core::exit_status_text(*cleaned) + "); leaving target/debug as-is (ship still ok)");
    return {};
  }
  const std::uint64_t after = dir_size(build);
  // The directory may have grown in the meantime, and the unsigned subtraction would then wrap:
  // 100 before and 150 after must give 0.
  const std::uint64_t freed = after > before ? 0 : before - after;
  say_out(std::string(kTag) + "target/debug cleaned: freed " + format_size(freed) + " (" +
          format_size(before) + " → " + format_size(after) + ") — pkg=" + plan.pkg +
          " target=" + plan.target_version);
  return {};
}

}  // namespace

std::optional<fs::path> find_workspace_root(const fs::path& start) {
  fs::path dir = start;
  for (int i = 0; i < 6; ++i) {
    const fs::path manifest = dir / "Cargo.toml";
    if (has_metadata(manifest)) {
      auto text = read_file(manifest);
      // A member crate's manifest without this text is passed over and the climb goes on, so a
      // start in /w/crates/cli can end at /w. It is a plain text search, not a TOML parse.
      if (text && text->find("[workspace]") != std::string::npos) return dir;
    }
    // The filesystem root is its own parent, and a bare "." has none, so from "." only that one
    // directory is looked at.
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

std::uint64_t dir_size_walk(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // The link itself is examined, not its target, so a link back to a parent directory cannot
    // make the recursion endless.
    const fs::file_status st = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    if (fs::is_directory(st)) {
      total = add_saturating(total, dir_size_walk(it->path()));
      continue;
    }
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    // This adds the file length and not the disk blocks, and a file with two hard links in the
    // tree counts twice.
    total = add_saturating(total, static_cast<std::uint64_t>(info.st_size));
  }
  return total;
}

std::uint64_t dir_size(const fs::path& dir) {
  return measured(dir);
}

// Tries to take the exclusive lock itself: success means nobody held it, and it is given back at
// once. LOCK_NB makes a held lock fail immediately instead of waiting for its owner. A file that
// cannot be opened counts as not locked.
bool package_cache_locked(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
    ::flock(fd, LOCK_UN);
  else
    held = true;
  ::close(fd);
  return held;
}

std::vector<std::uint32_t> lsof_pids(std::string_view output) {
  std::vector<std::uint32_t> pids;
  for (auto line : lines_of(output)) {
    // Other fields of the output start with other letters: "p12\nf3\np40\n" gives 12 and 40.
    if (line.empty() || line.front() != 'p') continue;
    if (auto pid = u32_of(line.substr(1))) pids.push_back(*pid);
  }
  return pids;
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // 3145728 bytes start as 3072 KB and become "3.00 MB" after one more division. The bound on
  // `unit` keeps PB as the last unit, whose number then simply grows.
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %s", value, units[unit]);
  return buf;
}

void post_cleanup_from(const ShipPlan& plan, const fs::path& start) {
  say_out("");
  say_out(std::string(kTag) + "target/debug cleanup (§4.2 hook after BumpLatestTag)");
  auto done = cleanup_steps(plan, start);
  if (!done) say_err(std::string(kTag) + "skipped: " + done.error().message());
}

void post_cleanup(const ShipPlan& plan) {
  post_cleanup_from(plan, fs::path(ZELK_CLI_SOURCE_DIR));
}

}  // namespace zelk::cli::cmds::ship
