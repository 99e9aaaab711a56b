/*
 * Ends sessions and saves the store from a background thread. Ending a session deletes its files,
 * drops its entry and saves at once on the calling thread, while schedule_persist only sets a due
 * time for the saver thread, which it starts on first use. saver_mutex_ guards the due time, the
 * stop flag and the starting of the thread, but is released during a save. The destructor lets a
 * pending save run before it joins the thread.
 */
#include "agent/session/session_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/paths.h"

namespace zelk::agent::session {

namespace fs = std::filesystem;

namespace {

// Counted from the latest change: with changes at 0 and 300 ms the saver wakes at 500, sees the
// due time moved to 800, and saves once then.
constexpr auto kSaveDelay = std::chrono::milliseconds(500);

void warn_purge(std::string_view message, std::string_view err, std::string_view sid,
                const fs::path& path) {
  const std::string shown = path.string();
  const log::Field fields[] = {{"err", err}, {"sid", sid}, {"path", shown}};
  log::emit({log::Level::warn, "zelk_agent::session", message, fields});
}

// The entries of a directory; none when it is missing or cannot be listed.
std::vector<fs::path> list_dir(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that fails midway keeps the entries found so far.
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

void remove_workspace(const fs::path& p, std::string_view sid) {
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return;  // follows a link: a link to a directory counts
  // For a link only the link is removed; the directory it points to keeps its contents.
  if (fs::is_symlink(fs::symlink_status(p, ec))) {
    if (::unlink(p.c_str()) != 0)
      warn_purge("[session-purge] failed to remove caller workspace", std::strerror(errno), sid, p);
    return;
  }
  fs::remove_all(p, ec);
  if (ec) warn_purge("[session-purge] failed to remove caller workspace", ec.message(), sid, p);
}

}  // namespace

void SessionStore::purge_session_files(std::string_view id) const {
  auto session = sessions_.get(id);  // held until the files are gone
  if (!session) return;
  const char* home = std::getenv("HOME");
  if (home == nullptr) return;
  // The id becomes part of paths that are deleted below: one such as "../x" would lead out of the
  // sessions directory.
  if (!core::is_plain_name(id)) {
    warn_purge("[session-purge] session id is not a plain name; files left alone", "", id, "");
    return;
  }
  const fs::path home_dir(home);
  // Every cap and caller directory is tried, not just those named in the session; where the
  // workspace is missing, remove_workspace does nothing.
  for (const fs::path& cap : list_dir(home_dir / ".zelk" / "agents"))
    for (const fs::path& caller : list_dir(cap / "callers"))
      remove_workspace(caller / "sessions" / fs::path(id), id);

  if (session->cap_cwd) {
    std::string project = *session->cap_cwd;
    // "/home/a/app" becomes the directory name "-home-a-app".
    std::replace(project.begin(), project.end(), '/', '-');
    // These names would resolve to the projects directory itself or to its parent.
    if (project.empty() || project == "." || project == "..") return;
    const fs::path transcript =
        home_dir / ".claude" / "projects" / project / (std::string(id) + ".jsonl");
    struct stat st {};
    // A transcript that does not exist is no error and gives no warning.
    if (::stat(transcript.c_str(), &st) != 0) return;
    if (::unlink(transcript.c_str()) != 0)
      warn_purge("[session-purge] failed to remove claude jsonl", std::strerror(errno), id,
                 transcript);
  }
}

void SessionStore::end_session(std::string_view id) {
  // Comes before the removal, because the purge reads cap_cwd from the entry and does nothing once
  // the entry is gone. Its guard on the entry ends when it returns.
  purge_session_files(id);
  sessions_.remove(id);
  save_all();
}

void SessionStore::schedule_persist() {
  if (!settings_.sessions_path) return;
  std::lock_guard lock(saver_mutex_);
  if (!saver_.joinable()) saver_ = std::thread([this] { saver_loop(); });
  // A saver that waits for an earlier due time wakes then and waits on for this one by
  // itself: only one with nothing due needs waking (one wake-up per quiet spell, not per call).
  const bool was_due = save_due_.has_value();
  save_due_ = std::chrono::steady_clock::now() + kSaveDelay;
  if (!was_due) saver_cv_.notify_one();
}

// Checks the due time before the stop flag, so the thread ends only when nothing is left to save.
void SessionStore::saver_loop() {
  std::unique_lock lock(saver_mutex_);
  for (;;) {
    if (!save_due_) {
      if (saver_stop_) return;
      saver_cv_.wait(lock);
      continue;
    }
    // A stop does not wait for the due time: the pending save runs right away.
    if (saver_stop_ || std::chrono::steady_clock::now() >= *save_due_) {
      // Cleared before the save, so a change made while save_all runs sets a new due time and gets
      // another pass. Clearing it afterwards would lose that change.
      save_due_.reset();
      lock.unlock();
      save_all();
      lock.lock();
      continue;
    }
    // Waking proves nothing, as the due time may have moved on; the loop tests it again.
    saver_cv_.wait_until(lock, *save_due_);
  }
}

SessionStore::~SessionStore() {
  {
    std::lock_guard lock(saver_mutex_);
    // Set under the mutex, so the saver cannot miss it between its test and its wait.
    saver_stop_ = true;
    saver_cv_.notify_one();
  }
  // Joined after the lock is released, since the saver needs the mutex to finish.
  if (saver_.joinable()) saver_.join();
}

}  // namespace zelk::agent::session
