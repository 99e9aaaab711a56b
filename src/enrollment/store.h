#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/declare.h"
#include "core/result.h"

// Bindings between accounts on outside platforms and identities of this network, kept in
// one JSON file (enrollments.json) that every change rewrites atomically.
namespace zelk::enrollment::store {

enum class TrustTier { identity, execution, credential };
ZELK_CODEC(TrustTier);

enum class EnrollmentStatus { active, revoked, suspended };
ZELK_CODEC(EnrollmentStatus);

// One binding, identified by (platform, external_id).
struct EnrollmentRecord {
  std::string platform;
  std::string external_id;
  std::optional<std::string> external_display;
  std::string peer_id;
  std::string owner_id;
  TrustTier trust_tier = TrustTier::identity;
  std::uint64_t created_at_ms = 0;
  std::uint64_t last_seen_ms = 0;
  EnrollmentStatus status = EnrollmentStatus::active;
  std::optional<std::string> revocation_reason;

  friend bool operator==(const EnrollmentRecord&, const EnrollmentRecord&) = default;
};
ZELK_CODEC(EnrollmentRecord);

// The file's bindings in file order. Copies are handles to the same list; one lock orders
// the changes, and each change saves the whole list while it holds the lock. Blocking file
// work: callers on the asynchronous runtime run these on its blocking pool.
//
// Failures: "io: <error>" (Errc of the error), "decode JSON at <path>: <error>"
// (Errc::invalid_data), "no binding for platform=<p> external_id=<id>" (Errc::not_found).
class EnrollmentStore {
 public:
  // A missing or empty file is an empty store.
  static Result<EnrollmentStore> load(const std::filesystem::path& path);

  std::vector<EnrollmentRecord> list() const;
  // The first binding of the pair, if any.
  std::optional<EnrollmentRecord> get(std::string_view platform,
                                      std::string_view external_id) const;
  // Marks the first binding of the pair revoked with the reason (replacing an earlier one).
  Result<void> revoke(std::string_view platform, std::string_view external_id,
                      std::optional<std::string> reason);
  // Changes the trust tier of the first binding of the pair.
  Result<void> set_tier(std::string_view platform, std::string_view external_id, TrustTier tier);
  // Writes the bindings to the store's file (through "<name>.json.tmp" and a rename).
  Result<void> save(const std::vector<EnrollmentRecord>& records) const;

  const std::filesystem::path& path() const;

 private:
  struct State;
  explicit EnrollmentStore(std::shared_ptr<State> state) : state_(std::move(state)) {}
  template <class Change>
  Result<void> change_first(std::string_view platform, std::string_view external_id, Change change);
  std::shared_ptr<State> state_;
};

}  // namespace zelk::enrollment::store
