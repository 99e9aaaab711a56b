#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/sharded_map.h"
#include "identity/owner_cert.h"

namespace zelk::identity::revocation {
class RevocationStore;
}

// Who may send the node agent requests, and how many: the allow-lists (consulted when the
// node is not public) and the per-peer rate limit.
namespace zelk::agent::runtime {

struct AllowLists {
  std::optional<std::set<std::string>> allowed_peer_ids;  // absent when nothing is listed
  std::optional<identity::owner_cert::FingerprintSet> allowed_owners;
};

// Whether the caller passes the lists: listed by peer id, both lists absent, or a caller
// certificate accepted for the listed owners.
bool allow_lists_admit(const AllowLists& lists, std::string_view caller,
                       const identity::owner_cert::OwnershipCert* cert,
                       const identity::revocation::RevocationStore& revocations);

class RateLimiter {
 public:
  // limit 0 switches the check off; a window of 0 ms counts as 1 ms.
  RateLimiter(std::uint32_t limit, std::uint64_t window_ms)
      : limit_(limit), window_ms_(window_ms == 0 ? 1 : window_ms) {}

  std::uint32_t limit() const { return limit_; }
  std::uint64_t window_ms() const { return window_ms_; }

  // Counts the request in the peer's window: whether it is within the limit.
  bool check(const std::string& peer,
             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  std::size_t tracked_peers() const { return windows_.size(); }

 private:
  struct Window {
    std::chrono::steady_clock::time_point reset_at;
    std::uint32_t count = 0;
  };
  std::uint32_t limit_;
  std::uint64_t window_ms_;
  ShardedMap<std::string, Window> windows_;
};

}  // namespace zelk::agent::runtime
