#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>
#include "agent/filters.h"
#include "core/sharded_map.h"

#include "protocol/attachment.h"

// Attachments received with call results that wait, under a token, until the local API saves
// them; entries older than the time-to-live are swept away.
namespace zelk::agent::pending_attachments {

struct PendingAttachment {
  protocol::Attachment attachment;
  std::string request_id;  // the request that brought it
  filters::MonoInstant stored_at = std::chrono::steady_clock::now();
};

class PendingAttachments {
 public:
  explicit PendingAttachments(filters::Ttl ttl) : ttl_(ttl) {}

  void store(std::string token, PendingAttachment entry);
  // Stores the attachment under a fresh token (six random bytes, URL-safe base64) received
  // now; its summary.
  nlohmann::json insert(protocol::Attachment attachment, std::string request_id);
  std::optional<PendingAttachment> take(const std::string& token);
  // A copy of the entry, left in place.
  std::optional<PendingAttachment> get(const std::string& token) const;
  // Copies of every entry with its token, shard by shard (no order).
  std::vector<std::pair<std::string, PendingAttachment>> entries() const;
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

// What listings show of a pending attachment: {kind, mimeType, name, requestId, size, token}.
// The size of an inline attachment is its decoded length (0 when its data is not base64).
nlohmann::json summary(const std::string& token, const PendingAttachment& entry);

}  // namespace zelk::agent::pending_attachments
