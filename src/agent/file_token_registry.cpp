/*
 * Keeps payloads in memory under random tokens, each redeemed at most once. mint first passes the
 * per-cap rate window, then reserves bytes in the shared counter, then stores the entry; remove
 * and evict_expired give those bytes back, and redeem consumes through remove. bytes_in_use_
 * therefore has to move with every insertion into and removal from tokens_. The maps, counter and
 * mutex sit behind shared pointers, so copies of a registry share one state.
 */
#include "agent/file_token_registry.h"

#include "core/crypto.h"
#include "core/log.h"

namespace zelk::agent::file_token_registry {

FileTokenRegistry::FileTokenRegistry(std::chrono::seconds ttl, std::uint64_t max_bytes)
    : ttl_(ttl),
      max_bytes_(max_bytes),
      tokens_(std::make_shared<ShardedMap<std::string, FileTokenEntry>>()),
      mints_(std::make_shared<
             ShardedMap<std::string, std::deque<std::chrono::steady_clock::time_point>>>()),
      bytes_in_use_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      budget_mutex_(std::make_shared<std::mutex>()) {}

Result<MintedToken> FileTokenRegistry::mint(Bytes payload, std::string bound_peer,
                                            const std::string& cap_id) {
  const auto now = std::chrono::steady_clock::now();
  {
    auto recent = mints_->entry(cap_id);
    // Instants not later than a minute ago leave the window.
    while (!recent->empty() && now - recent->front() >= kMintWindow) recent->pop_front();
    // With 60 instants still in the window the 61st mint is refused. Refused mints are not
    // recorded, so retrying does not prolong the wait.
    if (recent->size() >= kMintLimit) {
      return Error("E_RATE_LIMITED: cap '" + cap_id + "' minted " + std::to_string(recent->size()) +
                   " tokens in last 60s (cap=" + std::to_string(kMintLimit) + "/min)");
    }
    const std::uint64_t size = payload.size();
    {
      // The lock makes the comparison and the addition one step; without it two mints could both
      // see room for the same bytes. Releases skip the lock, since they only lower the count.
      std::lock_guard lock(*budget_mutex_);
      const std::uint64_t held = bytes_in_use_->load();
      if (held + size > max_bytes_) {
        return Error("E_BYTES_BUDGET_EXCEEDED: file_token_registry holds " + std::to_string(held) +
                     "B + this " + std::to_string(size) + "B > max " + std::to_string(max_bytes_) +
                     "B");
      }
      bytes_in_use_->fetch_add(size);
    }
    recent->push_back(now);
  }
  MintedToken minted;
  minted.file_id = crypto::sha256_hex(payload);
  minted.size = payload.size();
  minted.token = base64url_encode(crypto::random_bytes(9));
  tokens_->insert(minted.token, FileTokenEntry{minted.file_id, std::move(payload), minted.size,
                                               std::move(bound_peer), cap_id, now + ttl_});
  return minted;
}

std::optional<FileTokenEntry> FileTokenRegistry::remove(const std::string& token) {
  auto removed = tokens_->remove(token);
  if (!removed) return std::nullopt;
  // Only the caller that actually took the entry gets here, so its bytes are given back once.
  bytes_in_use_->fetch_sub(removed->second.size);
  return std::move(removed->second);
}

void FileTokenRegistry::evict_expired() {
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t freed = 0;
  const std::size_t n = tokens_->remove_if([&](const std::string&, const FileTokenEntry& e) {
    if (now <= e.expires_at) return false;
    freed += e.size;
    return true;
  });
  bytes_in_use_->fetch_sub(freed);
  if (n > 0)
    log::emit(
        {log::Level::debug, "zelk_agent::file_token_registry", "evicted expired file tokens"});
}

std::variant<FileTokenEntry, protocol::FileTokenError> FileTokenRegistry::redeem(
    const std::string& token, const std::string& requester) {
  using Kind = protocol::FileTokenError::Kind;
  std::optional<std::string> bound;
  bool expired = false;
  {
    auto entry = tokens_->get(token);
    if (!entry) return protocol::FileTokenError{Kind::unknown_token, {}, {}};
    expired = std::chrono::steady_clock::now() > entry->expires_at;
    // Copied out because the entry handle ends with this block, before remove runs on the same
    // map.
    bound = entry->bound_peer;
  }
  if (expired) {
    remove(token);
    return protocol::FileTokenError{Kind::expired, {}, {}};
  }
  if (!bound->empty() && *bound != requester)
    return protocol::FileTokenError{Kind::peer_mismatch, *bound, requester};
  auto taken = remove(token);
  // Between the look and the removal another fetch or a sweep may have taken the token; the loser
  // gets unknown_token.
  if (!taken) return protocol::FileTokenError{Kind::unknown_token, {}, {}};
  return std::move(*taken);
}

}  // namespace zelk::agent::file_token_registry
