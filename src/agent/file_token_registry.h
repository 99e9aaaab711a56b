#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "core/encoding.h"
#include "core/result.h"
#include "core/sharded_map.h"
#include "protocol/file_fetch.h"

// One-shot file tokens for reference attachments: the encrypted payload of a large returned
// file waits here under a random token bound to the one peer that may fetch it, until it is
// fetched once or expires. The stored bytes count against a byte budget, and mints are
// limited per cap to 60 a minute.
namespace zelk::agent::file_token_registry {

struct FileTokenEntry {
  std::string file_id;  // lowercase hex SHA-256 of the payload
  Bytes bytes;
  std::uint64_t size = 0;
  std::string bound_peer;  // empty: any peer
  std::string cap_id;      // the cap whose reply carried the file
  std::chrono::steady_clock::time_point expires_at;
};

struct MintedToken {
  std::string token;
  std::string file_id;
  std::uint64_t size = 0;
};

class FileTokenRegistry {
 public:
  static constexpr std::size_t kMintLimit = 60;
  static constexpr std::chrono::seconds kMintWindow{60};

  // ZELK_FILE_TOKEN_TTL_SECS (300) and ZELK_FILE_TOKEN_MAX_BYTES (500 MiB) as the node reads
  // them.
  FileTokenRegistry(std::chrono::seconds ttl, std::uint64_t max_bytes);

  std::chrono::seconds ttl() const { return ttl_; }
  std::uint64_t max_bytes() const { return max_bytes_; }
  std::uint64_t bytes_in_use() const { return bytes_in_use_->load(); }

  // Stores the payload under a fresh token (9 random bytes, URL-safe base64 without padding)
  // bound to `bound_peer`, or fails with "E_RATE_LIMITED: ..." or "E_BYTES_BUDGET_EXCEEDED: ...".
  Result<MintedToken> mint(Bytes payload, std::string bound_peer, const std::string& cap_id);
  std::optional<FileTokenEntry> remove(const std::string& token);
  // Drops the expired tokens and their bytes.
  void evict_expired();

  // Checks a fetch: the token's entry, consumed, or why it was refused. An expired token is
  // removed; a token bound to another peer stays.
  std::variant<FileTokenEntry, protocol::FileTokenError> redeem(const std::string& token,
                                                                const std::string& requester);

 private:
  std::chrono::seconds ttl_;
  std::uint64_t max_bytes_;
  std::shared_ptr<ShardedMap<std::string, FileTokenEntry>> tokens_;
  std::shared_ptr<ShardedMap<std::string, std::deque<std::chrono::steady_clock::time_point>>>
      mints_;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_in_use_;
  std::shared_ptr<std::mutex> budget_mutex_;
};

}  // namespace zelk::agent::file_token_registry
