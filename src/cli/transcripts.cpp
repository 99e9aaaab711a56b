/*
 * Keeps each session as a directory under a root, holding manifest.json and a turns directory with
 * one JSON file per turn. create must come before append_turn, which writes the turn file first
 * and then updates the manifest through load_manifest and save_manifest. load reads the manifest,
 * then the turns in seq order, and checks that they run from 0 without a gap. Nothing is cached or
 * locked here: the state lives on disk, and failures come back as a TranscriptStoreError carrying
 * the session id.
 */
#include "cli/transcripts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "codec/codec.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"

namespace zelk::cli::transcripts {

namespace fs = std::filesystem;
using namespace protocol;

namespace {

TranscriptStoreError io_error(std::string_view sid, Error source) {
  return TranscriptIo{std::string(sid), std::move(source)};
}

// Only the numeric value is kept; on POSIX, filesystem calls report errno values, which is what
// os_error is given elsewhere too.
TranscriptStoreError io_error(std::string_view sid, const std::error_code& ec) {
  return io_error(sid, os_error(ec.value()));
}

// Run before an id is joined to the root, because the path helpers don't check it: joining an
// absolute path, for example, would discard the root altogether.
std::optional<TranscriptStoreError> refuse_unplain(std::string_view sid) {
  if (core::is_plain_name(sid)) return std::nullopt;
  return io_error(sid, Error("session id is not one plain name", Errc::invalid_data));
}

// Writes the whole text to an open descriptor, flushes it to the device and closes it.
Result<void> write_sync_close(int fd, std::string_view text) {
  // write may take only part of the text, so the loop goes on from `done`; a call interrupted by a
  // signal is simply repeated.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it. The descriptor is closed on each way
      // out, so the caller must not close it again.
      const int err = errno;
      ::close(fd);
      return os_error(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return os_error(err);
  }
  if (::close(fd) != 0) return os_error(errno);
  return ok();
}

// Turn files in seq order: numeric names sort by length first, so 10000.json follows
// 9999.json.
bool turn_file_before(const fs::path& a, const fs::path& b) {
  const auto sa = a.filename().string();
  const auto sb = b.filename().string();
  // Plain text order would put "10000.json" before "9999.json"; comparing lengths 10 and 9 first
  // puts 9999 ahead.
  if (sa.size() != sb.size()) return sa.size() < sb.size();
  return sa < sb;
}

}  // namespace

// Joins without checking: callers handling an id from outside run refuse_unplain first.
fs::path session_dir(const fs::path& root, std::string_view session_id) {
  return root / std::string(session_id);
}

fs::path manifest_path(const fs::path& root, std::string_view session_id) {
  return session_dir(root, session_id) / "manifest.json";
}

fs::path turns_dir(const fs::path& root, std::string_view session_id) {
  return session_dir(root, session_id) / "turns";
}

std::string turn_file_name(std::uint32_t seq) {
  char name[32];
  // Four digits are a minimum, not a limit: 7 gives "0007.json" and 10000 gives "10000.json",
  // which is why turn_file_before looks at the length first.
  std::snprintf(name, sizeof name, "%04u.json", static_cast<unsigned>(seq));
  return name;
}

StoreResult<> save_manifest(const fs::path& path, const TranscriptManifest& manifest) {
  const std::string& sid = manifest.session_id;
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return io_error(sid, ec);
  }
  // The temporary file sits beside the target, as manifest.tmp for manifest.json, so it is on the
  // same filesystem when it takes the target's place.
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  const std::string text = codec::to_json_pretty(manifest);
  auto written = write_file_atomic(path, text, FileMode::normal, tmp);
  if (!written) return io_error(sid, written.error());
  return done();
}

StoreResult<> create(const fs::path& root, const TranscriptManifest& manifest) {
  const std::string& sid = manifest.session_id;
  if (auto refused = refuse_unplain(sid)) return *refused;
  const fs::path dir = session_dir(root, sid);
  std::error_code ec;
  // A directory that does not exist sets `ec` and counts as free, and so does an existing empty
  // one; only a directory with entries gives TranscriptAlreadyExists.
  fs::directory_iterator listing(dir, ec);
  if (!ec && listing != fs::directory_iterator()) return TranscriptAlreadyExists{sid};
  fs::create_directories(turns_dir(root, sid), ec);
  if (ec) return io_error(sid, ec);
  auto saved = save_manifest(manifest_path(root, sid), manifest);
  if (!saved) return saved.error();
  ::chmod(dir.c_str(), 0700);
  return done();
}

StoreResult<TranscriptManifest> load_manifest(const fs::path& root, std::string_view session_id) {
  if (auto refused = refuse_unplain(session_id)) return *refused;
  const std::string sid(session_id);
  auto text = read_file(manifest_path(root, sid));
  if (!text) {
    // A missing manifest means the session is unknown, so callers can tell it from a read failure.
    if (text.error().code() == Errc::not_found) return TranscriptNotFound{sid};
    return io_error(sid, text.error());
  }
  auto manifest = codec::from_json<TranscriptManifest>(*text);
  if (!manifest) return TranscriptParse{sid, "manifest.json", manifest.error()};
  return std::move(*manifest);
}

StoreResult<> append_turn(const fs::path& root, std::string_view session_id,
                          const TranscriptTurn& turn) {
  if (auto refused = refuse_unplain(session_id)) return *refused;
  const std::string sid(session_id);
  std::error_code ec;
  const fs::path dir = turns_dir(root, sid);
  fs::create_directories(dir, ec);
  if (ec) return io_error(sid, ec);
  const std::string name = turn_file_name(turn.seq);
  const fs::path file = dir / name;
  // O_EXCL makes the existence check and the creation one step: of two writers with the same seq,
  // one gets the file and the other TranscriptDuplicateTurn, and a stored turn is not overwritten.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return TranscriptDuplicateTurn{sid, turn.seq};
    return io_error(sid, os_error(errno));
  }
  const std::string text = codec::to_json_pretty(turn);
  auto written = write_sync_close(fd, text);
  if (!written) return io_error(sid, written.error());

  // The turn is already flushed to disk here, so the manifest does not count a turn whose write
  // failed.
  auto manifest = load_manifest(root, sid);
  if (!manifest) return manifest.error();
  manifest->updated_at = turn.timestamp;
  // seq starts at 0, so the turn with seq 4 makes the count 5.
  manifest->turn_count = turn.seq + 1;
  manifest->latest_hash = turn.turn_id;
  return save_manifest(manifest_path(root, sid), *manifest);
}

// Returns the next .json path and leaves `it` after that entry, so repeated calls walk the
// directory once. The path is copied before the step because incrementing changes the entry.
std::optional<fs::path> next_json_file(fs::directory_iterator& it) {
  std::error_code ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    fs::path p = it->path();
    if (p.extension() == ".json") {
      it.increment(ec);
      if (ec) it = fs::directory_iterator();
      return p;
    }
  }
  return std::nullopt;
}

StoreResult<Loaded> load(const fs::path& root, std::string_view session_id) {
  auto manifest = load_manifest(root, session_id);
  if (!manifest) return manifest.error();
  const std::string sid(session_id);
  Loaded out{std::move(*manifest), {}};
  const fs::path dir = turns_dir(root, sid);
  std::error_code ec;
  // Without a turns directory the session loads with its manifest and no turns.
  if (!fs::exists(fs::symlink_status(dir, ec))) return out;
  fs::directory_iterator it(dir, ec);
  if (ec) return io_error(sid, ec);
  std::vector<fs::path> files;
  while (auto next = next_json_file(it)) files.push_back(std::move(*next));
  std::sort(files.begin(), files.end(), turn_file_before);
  for (std::uint32_t i = 0; i < files.size(); ++i) {
    auto text = read_file(files[i]);
    if (!text) return io_error(sid, text.error());
    auto turn = codec::from_json<TranscriptTurn>(*text);
    if (!turn) return TranscriptParse{sid, files[i].filename().string(), turn.error()};
    // The seq inside the file must equal its sorted position. With files 0000 and 0002, the second
    // has i = 1 but seq 2, giving TranscriptSeqGap with 1 and 2.
    if (turn->seq != i) return TranscriptSeqGap{sid, i, turn->seq};
    out.turns.push_back(std::move(*turn));
  }
  return out;
}

// Sums file sizes in bytes, descending into subdirectories. Links are measured themselves and not
// followed, so a link back to a parent cannot cause endless recursion. Entries that can't be
// examined add nothing.
std::uint64_t dir_size(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    const auto status = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(status)) {
      total += dir_size(it->path());
    } else {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

StoreResult<std::vector<Listed>> list_manifests(const fs::path& root) {
  std::vector<Listed> out;
  std::error_code ec;
  // A root that doesn't exist yet is an empty list, not an error.
  if (!fs::exists(root, ec)) return out;
  fs::directory_iterator it(root, ec);
  if (ec) return io_error("", ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (!it->is_directory(dec)) continue;
    const std::string sid = it->path().filename().string();
    auto manifest = load_manifest(root, sid);
    // One unreadable session is logged and skipped so that it doesn't hide the others.
    if (!manifest) {
      const std::string err = manifest.error().message();
      const log::Field fields[] = {{"sid", sid}, {"err", err}};
      log::emit({log::Level::warn, "zelk::transcripts", "[transcripts] skip unreadable manifest",
                 fields});
      continue;
    }
    out.push_back({std::move(*manifest), dir_size(it->path())});
  }
  // Most recently updated first; sessions with equal times keep the order in which the directory
  // listed them.
  std::stable_sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) {
    return a.manifest.updated_at > b.manifest.updated_at;
  });
  return out;
}

StoreResult<> remove(const fs::path& root, std::string_view session_id) {
  if (auto refused = refuse_unplain(session_id)) return *refused;
  const fs::path dir = session_dir(root, session_id);
  std::error_code ec;
  // Removing an absent session succeeds, so the call can be repeated. symlink_status looks at the
  // entry itself, so a dangling link still counts as present and is removed.
  if (!fs::exists(fs::symlink_status(dir, ec))) return done();
  fs::remove_all(dir, ec);
  if (ec) return io_error(session_id, ec);
  return done();
}

}  // namespace zelk::cli::transcripts
