#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"
#include "transport/relay_status.h"

// The relay table of the transport task: one reservation per configured relay, issued,
// confirmed, lost and retried with a growing delay. Pure state: the task feeds it times and
// swarm outcomes and carries out the listens it asks for.
namespace zelk::transport::node::detail {

using Clock = std::chrono::steady_clock;
using ListenerId = std::uint64_t;

namespace relay_state {
struct NotStarted {};
struct Listening {
  ListenerId listener = 0;
  Clock::time_point since;
  std::uint32_t prior_retries = 0;  // of the backoff this listen request came from
};
struct Active {
  ListenerId listener = 0;
  p2p::Multiaddr addr;
  Clock::time_point since;
};
struct Backoff {
  std::string last_error;
  Clock::time_point next_attempt;
  std::uint32_t retries = 0;
};
}  // namespace relay_state

using RelayState = std::variant<relay_state::NotStarted, relay_state::Listening,
                                relay_state::Active, relay_state::Backoff>;

struct RelayEntry {
  p2p::Multiaddr bootstrap_addr;
  RelayState state;
};

// 1, 2, 4, 8, 16, 32, then 60 seconds.
std::chrono::seconds relay_backoff_delay(std::uint32_t retries);

class RelaySupervisor {
 public:
  // The relay list, in order: an address without a /p2p/ component is skipped with a warn
  // line; the first address of a relay wins.
  explicit RelaySupervisor(const std::vector<p2p::Multiaddr>& relay_list);

  bool empty() const { return table_.empty(); }
  const std::map<p2p::PeerId, RelayEntry>& table() const { return table_; }

  // Moves the relay to Backoff with the error; nothing for an unknown relay.
  void relay_backoff(const p2p::PeerId& relay, std::string error, Clock::time_point now);
  std::vector<RelayStatusEntry> relay_status_snapshot(Clock::time_point now) const;

  // Listening entries whose request is more than 74 whole seconds old.
  std::vector<p2p::PeerId> stale(Clock::time_point now) const;
  // Entries not started, or in Backoff whose next attempt has come: (relay, address).
  std::vector<std::pair<p2p::PeerId, p2p::Multiaddr>> due(Clock::time_point now) const;

  // The swarm took the listen request on the relay's circuit address.
  void listen_issued(const p2p::PeerId& relay, ListenerId listener, Clock::time_point now);
  // The listen request failed: a refusal, counted on top of the backoff it came from.
  void listen_refused(const p2p::PeerId& relay, ListenerId listener, std::string error,
                      Clock::time_point now);
  // A new listen address: the relay of a circuit address becomes Active. Returns the relay
  // (whether or not it is in the table) for a circuit address with a /p2p/ component.
  std::optional<p2p::PeerId> on_new_listen_addr(const p2p::Multiaddr& addr, ListenerId listener,
                                                Clock::time_point now);
  // A listener closed or failed: the first Listening or Active entry with that listener goes
  // to Backoff. Returns its relay.
  std::optional<p2p::PeerId> on_listener_lost(ListenerId listener, std::string reason,
                                              Clock::time_point now);

 private:
  std::map<p2p::PeerId, RelayEntry> table_;
};

// The relay of a circuit address: the peer of its first /p2p/ component.
std::optional<p2p::PeerId> first_peer_id(const p2p::Multiaddr& addr);

}  // namespace zelk::transport::node::detail
