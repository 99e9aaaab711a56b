#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "agent/filters.h"
#include "core/sharded_map.h"
#include "protocol/attachment.h"

// Attachments received with call results that wait, under a token, until the local API saves
// them; entries older than the time-to-live are swept away.
namespace zelk::agent::pending_attachments {

struct PendingAttachment {
  protocol::Attachment attachment;
  std::string peer_id;  // where it came from
  filters::MonoInstant stored_at = std::chrono::steady_clock::now();
  std::string request_id;  // the call that returned it (the save directory's name)
};

class PendingAttachments {
 public:
  explicit PendingAttachments(filters::Ttl ttl) : ttl_(ttl) {}

  void store(std::string token, PendingAttachment entry);
  std::optional<PendingAttachment> take(const std::string& token);
  std::size_t size() const { return entries_.size(); }
  std::uint64_t stored_total() const { return stored_.load(); }
  std::uint64_t evicted_total() const { return evicted_.load(); }

  // Removes the entries that outlived the time-to-live at one instant of the monotonic clock.
  void evict_expired(filters::MonoInstant now = std::chrono::steady_clock::now());

 private:
  filters::Ttl ttl_;
  ShardedMap<std::string, PendingAttachment> entries_;
  std::atomic<std::uint64_t> stored_{0};
  std::atomic<std::uint64_t> evicted_{0};
};

}  // namespace zelk::agent::pending_attachments
