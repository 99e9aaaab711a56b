/*
 * Keeps a list of account bindings in memory and writes it through to a JSON file. Loading builds
 * one shared state, and copies of a store use that state and its mutex. Reads hand out copies
 * taken under the lock; a change edits the first matching record and saves the whole list before
 * it lets go of the lock. The file is read only at load, so edits made to it by others are not
 * seen and the next save replaces them.
 */
#include "enrollment/store.h"

#include <algorithm>
#include <mutex>

#include "codec/codec.h"
#include "core/files.h"

namespace zelk::enrollment::store {

using codec::field;
namespace fs = std::filesystem;

ZELK_DEFINE_WORDS(TrustTier, "TrustTier", {TrustTier::identity, "identity"},
                  {TrustTier::execution, "execution"}, {TrustTier::credential, "credential"});

ZELK_DEFINE_WORDS(EnrollmentStatus, "EnrollmentStatus", {EnrollmentStatus::active, "active"},
                  {EnrollmentStatus::revoked, "revoked"},
                  {EnrollmentStatus::suspended, "suspended"});

ZELK_DEFINE_STRUCT(EnrollmentRecord, "EnrollmentRecord",
                   field("platform", &EnrollmentRecord::platform),
                   field("external_id", &EnrollmentRecord::external_id),
                   field("external_display", &EnrollmentRecord::external_display).write_null(),
                   field("peer_id", &EnrollmentRecord::peer_id),
                   field("owner_id", &EnrollmentRecord::owner_id),
                   field("trust_tier", &EnrollmentRecord::trust_tier),
                   field("created_at_ms", &EnrollmentRecord::created_at_ms),
                   field("last_seen_ms", &EnrollmentRecord::last_seen_ms),
                   field("status", &EnrollmentRecord::status),
                   field("revocation_reason", &EnrollmentRecord::revocation_reason).write_null());

struct EnrollmentStore::State {
  fs::path path;
  // The path needs no lock, as it is set during load and not changed afterwards.
  mutable std::mutex mutex;  // guards records; held across a change and its save
  std::vector<EnrollmentRecord> records;
};

namespace {

Error io_error(const Error& e) {
  return Error("io: " + e.message(), e.code());
}

}  // namespace

Result<EnrollmentStore> EnrollmentStore::load(const fs::path& path) {
  auto state = std::make_shared<State>();
  state->path = path;
  auto text = read_file(path);
  if (!text) {
    // Only a missing file counts as empty. Taking another read error for an empty list would let
    // the next change overwrite the bindings that are still on disk.
    if (text.error().code() == Errc::not_found) return EnrollmentStore(std::move(state));
    return io_error(text.error());
  }
  if (!text->empty()) {
    auto records = codec::from_json<std::vector<EnrollmentRecord>>(*text);
    if (!records)
      return Error("decode JSON at " + path.string() + ": " + records.error().message(),
                   Errc::invalid_data);
    state->records = std::move(*records);
  }
  return EnrollmentStore(std::move(state));
}

const fs::path& EnrollmentStore::path() const {
  return state_->path;
}

std::vector<EnrollmentRecord> EnrollmentStore::list() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::optional<EnrollmentRecord> EnrollmentStore::get(std::string_view platform,
                                                     std::string_view external_id) const {
  std::lock_guard lock(state_->mutex);
  // With duplicates of a pair the earliest one wins, here as in change_first, so a change shows up
  // in the next get.
  for (const auto& r : state_->records)
    if (r.platform == platform && r.external_id == external_id) return r;
  return std::nullopt;
}

// Finds the record, edits it and saves, all under one lock. The change runs with the mutex held
// and the mutex is not recursive, so it must not call list() or get().
template <class Change>
Result<void> EnrollmentStore::change_first(std::string_view platform, std::string_view external_id,
                                           Change change) {
  std::lock_guard lock(state_->mutex);
  auto& records = state_->records;
  auto it = std::find_if(records.begin(), records.end(), [&](const EnrollmentRecord& r) {
    return r.platform == platform && r.external_id == external_id;
  });
  if (it == records.end())
    return Error("no binding for platform=" + std::string(platform) +
                     " external_id=" + std::string(external_id),
                 Errc::not_found);
  change(*it);
  // A failed save keeps the change in memory; the file stays as it was.
  return save(records);
}

Result<void> EnrollmentStore::revoke(std::string_view platform, std::string_view external_id,
                                     std::optional<std::string> reason) {
  return change_first(platform, external_id, [&](EnrollmentRecord& r) {
    r.status = EnrollmentStatus::revoked;
    // The change runs at most once, so the reason can be moved from. A call without a reason
    // clears an earlier one.
    r.revocation_reason = std::move(reason);
  });
}

Result<void> EnrollmentStore::set_tier(std::string_view platform, std::string_view external_id,
                                       TrustTier tier) {
  // The status is not looked at, so the tier of a revoked binding can change too.
  return change_first(platform, external_id, [&](EnrollmentRecord& r) { r.trust_tier = tier; });
}

// Takes no lock: change_first calls it with the mutex held, and locking again would deadlock. It
// writes the list it is given and leaves the one in memory alone.
Result<void> EnrollmentStore::save(const std::vector<EnrollmentRecord>& records) const {
  const std::string text = codec::to_json_pretty(records);
  // The last extension is replaced, so enrollments.json is written through enrollments.json.tmp.
  // Both lie in one directory, which keeps the rename within one file system.
  const fs::path tmp = fs::path(state_->path).replace_extension("json.tmp");
  // A bare file name has no parent directory to create. One that exists already is not an error.
  if (tmp.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(tmp.parent_path(), ec);
    if (ec) return io_error(os_error(ec.value()));
  }
  auto written = write_file_atomic(state_->path, text, FileMode::normal, tmp);
  if (!written) return io_error(written.error());
  return ok();
}

}  // namespace zelk::enrollment::store
