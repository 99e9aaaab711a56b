#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/peer_id.h"

// Two lazy filters over collections of other subsystems: the pending attachments that have
// outlived their time-to-live, and the texts of a list that are peer ids. Each call yields
// the next item that passes, in the walk's order; failing items are passed over silently.
namespace zelk::agent::filters {

using MonoInstant = std::chrono::steady_clock::time_point;

// A time-to-live in whole seconds and nanoseconds below one second.
struct Ttl {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
};

// Whether an entry stored at `stored_at` is older than the time-to-live at the sweep instant
// (an entry stored after the sweep instant has age zero).
bool outlived(MonoInstant stored_at, MonoInstant sweep, Ttl ttl);

// One entry of a walk over a token registry.
struct StampedToken {
  std::string_view token;
  MonoInstant stored_at;
};

// The next token of the walk whose entry outlived the time-to-live, as a copy; none once the
// walk is over. `walk()` yields std::optional<StampedToken>; the registry is not changed.
template <class Walk>
std::optional<std::string> next_expired_token(Walk& walk, MonoInstant sweep, Ttl ttl) {
  while (std::optional<StampedToken> e = walk()) {
    if (outlived(e->stored_at, sweep, ttl)) return std::string(e->token);
  }
  return std::nullopt;
}

// The peer id a text denotes: base58btc of exactly one multihash whose code is sha2-256, or
// identity with at most 42 digest bytes. The text is not trimmed.
std::optional<p2p::PeerId> parse_peer_id_text(std::string_view text);

// A consuming walk over texts that yields the peer ids among them, in order.
class ParsedPeerIds {
 public:
  explicit ParsedPeerIds(std::vector<std::string> texts) : texts_(std::move(texts)) {}
  std::optional<p2p::PeerId> next();

 private:
  std::vector<std::string> texts_;
  std::size_t next_ = 0;
};

}  // namespace zelk::agent::filters
