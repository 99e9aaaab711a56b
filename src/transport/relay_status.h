#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

// Where each configured relay reservation stands, as the GetRelayStatus command reports it.
namespace zelk::transport::node {

inline constexpr std::uint64_t kRelayListenTimeoutMs = 75'000;

namespace relay_status {
struct NotStarted {
  friend bool operator==(const NotStarted&, const NotStarted&) = default;
};
struct Listening {
  std::uint64_t listening_since_ms = 0;
  std::uint64_t listen_timeout_ms = kRelayListenTimeoutMs;
  friend bool operator==(const Listening&, const Listening&) = default;
};
struct Active {
  std::string addr;  // the circuit listen address
  std::uint64_t active_since_ms = 0;
  friend bool operator==(const Active&, const Active&) = default;
};
struct Backoff {
  std::uint32_t retries = 0;
  std::string last_error;
  std::uint64_t next_attempt_in_ms = 0;
  friend bool operator==(const Backoff&, const Backoff&) = default;
};
}  // namespace relay_status

using RelayStatus = std::variant<relay_status::NotStarted, relay_status::Listening,
                                 relay_status::Active, relay_status::Backoff>;

struct RelayStatusEntry {
  std::string peer_id;         // the relay's full peer id text
  std::string bootstrap_addr;  // the relay's configured address
  RelayStatus status;
  friend bool operator==(const RelayStatusEntry&, const RelayStatusEntry&) = default;
};

}  // namespace zelk::transport::node
