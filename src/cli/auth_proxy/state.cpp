/*
 * Counts requests and tokens against limits, saves the counts, reuses a fetched credential for a
 * short time and holds session grants that expire. For usage, check() compares the tally with the
 * limits, tally() adds a request and returns a numbered copy, and persist() writes that copy to
 * disk. The tally and the write queue have separate locks, so counting can go on while a file is
 * being written. Request times use the wall clock, because they must still make sense after a
 * restart; credential and grant ages use the steady clock, which clock changes do not move.
 */
#include "cli/auth_proxy/state.h"

#include <algorithm>
#include <ctime>

#include "codec/codec.h"
#include "core/files.h"
#include "core/log.h"

namespace zelk::cli::auth_proxy::state {

namespace {

constexpr std::string_view kLogTarget = "zelk_auth_proxy";

std::tm utc_tm(std::int64_t ms) {
  // Rounds down for times before the epoch, where plain division would round towards zero: -1 ms
  // gives (-1 - 999) / 1000 = -1, the last second of 1969, not second 0.
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return tm;
}

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string utc_day_key(std::int64_t ms) {
  std::tm tm = utc_tm(ms);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string utc_month_key(std::int64_t ms) {
  std::tm tm = utc_tm(ms);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m", &tm);
  return buf;
}

UsageState::UsageState(std::filesystem::path file, UsageLimits limits, AuthProxyUsage loaded,
                       Clock clock)
    : file_(std::move(file)),
      limits_(limits),
      clock_(std::move(clock)),
      usage_(std::move(loaded)) {}

std::int64_t UsageState::now_ms() const {
  return clock_ ? clock_() : system_now_ms();
}

// Takes the time once, so that the request window and both calendar keys belong to the same
// instant. It must not lock mutex_ itself, since its callers already hold it and std::mutex is not
// recursive.
void UsageState::roll() {
  const std::int64_t now = now_ms();
  usage_.bring_up_to_date(now, utc_day_key(now), utc_month_key(now));
}

std::optional<std::string> UsageState::check() {
  std::lock_guard lock(mutex_);
  roll();
  const std::int64_t now = now_ms();
  std::uint64_t minute = 0;
  std::uint64_t hour = 0;
  for (std::int64_t at : usage_.requests) {
    // A request exactly 60,000 ms old is outside the minute. A time ahead of the clock gives a
    // negative age and counts in both windows.
    if (now - at < 60'000) ++minute;
    if (now - at < 3'600'000) ++hour;
  }
  // roll() has just dropped everything a day old or more, so the size is the count of the last 24
  // hours, not of the calendar day.
  const std::uint64_t day = usage_.requests.size();
  auto reason = [](std::string_view what, std::uint64_t n, std::uint64_t limit) {
    return std::string(what) + " " + std::to_string(n) + "/" + std::to_string(limit);
  };
  // The request being checked is not in the tally yet, hence >=: with a limit of 2 and 2 requests
  // counted, the third is refused with "requests/min 2/2". The limits are tried in a fixed order
  // and the first one reached is reported.
  if (minute >= limits_.requests_per_min)
    return reason("requests/min", minute, limits_.requests_per_min);
  if (hour >= limits_.requests_per_hour)
    return reason("requests/hour", hour, limits_.requests_per_hour);
  if (day >= limits_.requests_per_day) return reason("requests/day", day, limits_.requests_per_day);
  const auto& t = usage_.tokens;
  if (t.input_day + t.output_day >= limits_.tokens_per_day)
    return reason("tokens/day", t.input_day + t.output_day, limits_.tokens_per_day);
  if (t.input_month + t.output_month >= limits_.tokens_per_month)
    return reason("tokens/month", t.input_month + t.output_month, limits_.tokens_per_month);
  return std::nullopt;
}

UsageSnapshot UsageState::tally(std::uint64_t input, std::uint64_t output) {
  std::lock_guard lock(mutex_);
  roll();
  usage_.requests.push_back(now_ms());
  usage_.tokens.input_day += input;
  usage_.tokens.input_month += input;
  usage_.tokens.output_day += output;
  usage_.tokens.output_month += output;
  // Numbering under the same lock as the counting keeps the numbers in the order of the tallies.
  // The first copy gets 1, which leaves 0 for a snapshot without a number.
  return UsageSnapshot{usage_, ++generation_};
}

void UsageState::persist(const UsageSnapshot& snapshot) {
  // One writer at a time per listener; a request that finds a write under way leaves its
  // (newer) snapshot for that writer, which writes the newest one it finds before it stops.
  {
    std::lock_guard lock(write_mutex_);
    // If snapshot 7 is waiting, 6 is dropped and 8 takes its place. An unnumbered snapshot (0) is
    // accepted without comparison.
    if (!pending_ || snapshot.generation == 0 || snapshot.generation > pending_->generation)
      pending_ = snapshot;
    if (writing_) return;
    writing_ = true;
  }
  for (;;) {
    UsageSnapshot next;
    {
      std::lock_guard lock(write_mutex_);
      // A slow request can bring its copy after a newer one was written: with 8 on disk, 7 is
      // discarded here. writing_ is cleared under the same lock that found nothing to write, so a
      // snapshot queued at that moment either is seen by this loop or makes its caller the next
      // writer.
      if (!pending_ || (pending_->generation != 0 && pending_->generation <= written_generation_)) {
        pending_.reset();
        writing_ = false;
        return;
      }
      next = std::move(*pending_);
      // A moved-from optional still holds a value, so it has to be emptied explicitly or the loop
      // would find it again.
      pending_.reset();
    }
    write_file(next);
  }
}

void UsageState::write_file(const UsageSnapshot& snapshot) {
  std::error_code ec;
  if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ec);
  auto temp = file_;
  // Swaps the last extension, so "usage-x.json" becomes "usage-x.json.tmp" in the same directory.
  temp.replace_extension("json.tmp");
  auto written =
      write_file_atomic(file_, codec::to_json_pretty(snapshot.usage), FileMode::normal, temp);
  if (!written) {
    std::string line = "persist usage failed: " + written.error().message();
    log::warn(kLogTarget, line);
    return;
  }
  // Reached only after a successful write, so a failed copy never counts as being on disk. The
  // maximum keeps an unnumbered snapshot from setting the number back to 0.
  std::lock_guard lock(write_mutex_);
  written_generation_ = std::max(written_generation_, snapshot.generation);
}

AuthProxyUsage UsageState::snapshot() {
  std::lock_guard lock(mutex_);
  roll();
  return usage_;
}

CredentialCache::CredentialCache(std::shared_ptr<const CredentialSource> source,
                                 std::chrono::milliseconds reuse)
    : source_(std::move(source)), reuse_(reuse) {}

// The lock is released during the fetch, so a slow source does not hold up invalidate() or other
// callers. A failed fetch is returned but not cached, and the next call asks the source again.
Result<Credential> CredentialCache::get() {
  {
    std::lock_guard lock(mutex_);
    if (cached_) {
      auto now = std::chrono::steady_clock::now();
      auto age = now > cached_->second ? now - cached_->second
                                       : std::chrono::steady_clock::duration::zero();
      if (age < reuse_) return cached_->first;
    }
  }
  auto fetched = source_->fetch();
  if (!fetched) return std::move(fetched).error();
  std::lock_guard lock(mutex_);
  // The time is taken after the fetch, so its duration does not shorten the reuse period.
  cached_.emplace(*fetched, std::chrono::steady_clock::now());
  return std::move(*fetched);
}

void CredentialCache::invalidate() {
  std::lock_guard lock(mutex_);
  cached_.reset();
}

bool SessionTokens::live(const SessionGrant& g, std::chrono::steady_clock::time_point now) {
  // An issue time at or after `now` counts as live. The end is inclusive: a grant aged exactly 300
  // seconds still passes.
  if (g.issued >= now) return true;
  return now - g.issued <= kLifetime;
}

void SessionTokens::insert(std::string token, SessionGrant grant) {
  std::lock_guard lock(mutex_);
  grants_.insert_or_assign(std::move(token), std::move(grant));
}

// A live grant stays in the map, so its token can be presented again until it expires.
bool SessionTokens::take_live(const std::string& token) {
  std::lock_guard lock(mutex_);
  auto it = grants_.find(token);
  if (it == grants_.end()) return false;
  if (live(it->second, std::chrono::steady_clock::now())) return true;
  grants_.erase(it);
  return false;
}

// take_live() removes only the expired token it is asked about; tokens that are never presented
// again leave the map here.
void SessionTokens::sweep() {
  std::lock_guard lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  std::erase_if(grants_, [&](const auto& kv) { return !live(kv.second, now); });
}

std::size_t SessionTokens::size() const {
  std::lock_guard lock(mutex_);
  return grants_.size();
}

}  // namespace zelk::cli::auth_proxy::state
