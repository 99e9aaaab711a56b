#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/declare.h"
#include "core/datetime.h"
#include "core/result.h"
#include "core/sharded_map.h"
#include "core/sqlite.h"
#include "protocol/reputation.h"

// The node's record of how the remote peers it calls behave: per peer the counts of calls
// that succeeded, failed or were turned away for lack of capacity, a decayed score, a trust
// level and a routing weight, and the blacklist. The store lives in memory and is saved in
// the background after every change, to SQLite (a path ending in ".db") or a JSON file.
namespace zelk::policy::reputation {

// One peer's counts as stored (reputation.json and the `reputation` table).
using protocol::ReputationRecord;

struct ReputationThresholds {
  std::uint32_t probation_min_success = 3;
  std::uint32_t established_min_success = 10;
  std::uint32_t trusted_min_success = 30;
  std::int64_t established_min_age_ms = 86'400'000;
  std::int64_t trusted_min_age_ms = 604'800'000;
  float blacklist_score = -3.0f;
};

struct ReputationConfig {
  std::optional<std::filesystem::path> path;  // none: in memory only
  std::optional<std::int64_t> half_life_ms;   // default 30 days
  std::optional<ReputationThresholds> thresholds;
};

enum class ReputationTier : std::uint8_t { unknown, probation, established, trusted, blacklisted };

// "Unknown", "Probation", "Established", "Trusted", "Blacklisted".
std::string_view tier_text(ReputationTier tier);
// 0.14, 0.35, 0.56, 0.7, 0.0.
float tier_weight(ReputationTier tier);

// Whether the path is kept in SQLite: its last component's extension is exactly "db".
bool uses_sqlite(const std::filesystem::path& path);
// The database at `path` with the table `reputation`, its index and the overload column.
Result<sqlite::Database> open_db(const std::filesystem::path& path);

class ReputationStore {
 public:
  // Loads what `config.path` holds; a load failure is logged and leaves the store empty
  // (the unreadable file is moved aside before anything is written over it).
  static std::shared_ptr<ReputationStore> create(ReputationConfig config);
  // Writes what is still unsaved.
  ~ReputationStore();
  ReputationStore(const ReputationStore&) = delete;
  ReputationStore& operator=(const ReputationStore&) = delete;

  std::optional<ReputationRecord> get(std::string_view peer_id) const;
  // Every entry, in no particular order.
  std::vector<ReputationRecord> all() const;

  // Outcomes of outbound calls.
  void add_success(std::string_view peer_id, std::uint64_t latency_ms);
  void add_failure(std::string_view peer_id, std::string_view reason);
  void add_overload(std::string_view peer_id);

  // The decayed score; -1.0 for an unknown peer.
  float score(std::string_view peer_id) const;
  ReputationTier tier(std::string_view peer_id) const;
  // The tier's weight plus 0.3 times the latency factor.
  float routing_score(std::string_view peer_id) const;

  // Starts a background save 500 ms from now unless one is already waiting; the saver copies
  // the entries when it wakes.
  void schedule_save();
  // Waits for running savers and writes the current entries now (the daemon's shutdown).
  void flush();

  // For tests and tools: the entry as given, replacing one of the same peer (no save).
  void put_for_tests(ReputationRecord record);

  struct Shared;

 private:
  explicit ReputationStore(ReputationConfig config);
  void load();

  std::shared_ptr<Shared> shared_;
  std::int64_t half_life_ms_;
  ReputationThresholds thresholds_;
};

struct VersionTriple {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend bool operator==(const VersionTriple&, const VersionTriple&) = default;
};

// "1.0.0", "v2.3.1-rc" and the like as major, minor and patch; whatever cannot be read gives
// 0 in its place (the dispatcher compares the majors of two protocol versions).
VersionTriple parse_version_triple(std::string_view text);

}  // namespace zelk::policy::reputation
