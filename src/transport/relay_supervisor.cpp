/*
 * Keeps one entry per relay and moves it between NotStarted, Listening, Active and Backoff as
 * listen requests and listener events are reported. It starts no listens and reads no clock:
 * callers pass the time, ask due() which relays to try, and report what happened through
 * listen_issued, listen_refused, on_new_listen_addr and on_listener_lost. Listener ids tie a late
 * answer to the request it belongs to. The retry count travels from Backoff into Listening and
 * back, so repeated refusals lengthen the wait. No lock is taken here, so calls must not overlap.
 */
#include "transport/detail/relay_supervisor.h"

#include <algorithm>
#include <limits>

#include "core/log.h"
#include "transport/detail/diagnostics.h"

namespace zelk::transport::node::detail {

namespace {

constexpr auto kStaleAfter = std::chrono::seconds(74);  // more than 74 whole seconds

// Zero and negative spans give 0, so a moment already past does not turn into a huge unsigned
// number. Fractions are cut: 1.9 ms gives 1.
std::uint64_t whole_ms(Clock::duration d) {
  if (d <= Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Doubles from one second: retries 1, 2, 3 and 6 give 1, 2, 4 and 32 s. For 7 and more, and for 0,
// the 64 is capped to 60 s. The range test also keeps the shift between 0 and 5, whatever the
// count.
std::chrono::seconds relay_backoff_delay(std::uint32_t retries) {
  std::int64_t secs = (retries >= 1 && retries <= 6) ? (std::int64_t{1} << (retries - 1)) : 64;
  return std::chrono::seconds(std::min<std::int64_t>(secs, 60));
}

// The first p2p component decides. In a circuit address the relay's id precedes p2p-circuit and
// the target's follows it, so the answer is the relay. An id that does not parse ends the search,
// since a later component could name a different peer.
std::optional<p2p::PeerId> first_peer_id(const p2p::Multiaddr& addr) {
  for (const auto& c : addr.components()) {
    if (c.protocol != p2p::Protocol::p2p) continue;
    auto id = p2p::PeerId::from_bytes(c.value);
    if (id) return std::move(*id);
    return std::nullopt;
  }
  return std::nullopt;
}

RelaySupervisor::RelaySupervisor(const std::vector<p2p::Multiaddr>& relay_list) {
  for (const auto& addr : relay_list) {
    auto relay = first_peer_id(addr);
    if (!relay) {
      warn("[relay-supervisor] skipping bootstrap addr without /p2p/<peer> tail: " +
           addr.to_string());
      continue;
    }
    // The first address listed for a relay stays its bootstrap address; later ones for the same
    // peer are dropped.
    if (table_.contains(*relay)) continue;
    table_.emplace(std::move(*relay), RelayEntry{addr, relay_state::NotStarted{}});
  }
}

// Counts consecutive failures: a relay already in Backoff goes one step further, one in another
// state starts at 1. With retries at 3, the next failure stores 4 and sets the next attempt 8 s
// after `now`.
void RelaySupervisor::relay_backoff(const p2p::PeerId& relay, std::string error,
                                    Clock::time_point now) {
  auto it = table_.find(relay);
  if (it == table_.end()) return;
  std::uint32_t retries = 1;
  // The count stops at its maximum, because wrapping round would bring back the short delays.
  if (auto* b = std::get_if<relay_state::Backoff>(&it->second.state))
    retries = b->retries == std::numeric_limits<std::uint32_t>::max() ? b->retries : b->retries + 1;
  it->second.state =
      relay_state::Backoff{std::move(error), now + relay_backoff_delay(retries), retries};
}

std::vector<RelayStatusEntry> RelaySupervisor::relay_status_snapshot(Clock::time_point now) const {
  std::vector<RelayStatusEntry> out;
  for (const auto& [relay, entry] : table_) {
    RelayStatusEntry e{relay.to_string(), entry.bootstrap_addr.to_string(), {}};
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, relay_state::NotStarted>) {
            e.status = relay_status::NotStarted{};
          } else if constexpr (std::is_same_v<S, relay_state::Listening>) {
            e.status = relay_status::Listening{whole_ms(now - s.since), kRelayListenTimeoutMs};
          } else if constexpr (std::is_same_v<S, relay_state::Active>) {
            e.status = relay_status::Active{s.addr.to_string(), whole_ms(now - s.since)};
          } else {
            // What remains is Backoff. An overdue attempt shows 0 ms left.
            e.status =
                relay_status::Backoff{s.retries, s.last_error, whole_ms(s.next_attempt - now)};
          }
        },
        entry.state);
    out.push_back(std::move(e));
  }
  return out;
}

// Lists relays whose listen request has gone unanswered too long. It changes no state, so a relay
// is listed again on later calls until its state is changed.
std::vector<p2p::PeerId> RelaySupervisor::stale(Clock::time_point now) const {
  std::vector<p2p::PeerId> out;
  for (const auto& [relay, entry] : table_) {
    const auto* l = std::get_if<relay_state::Listening>(&entry.state);
    // A start later than `now` counts as fresh.
    if (!l || l->since > now) continue;
    // The cast cuts fractions before comparing: 74.9 s is not stale yet, 75 s is.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - l->since) > kStaleAfter)
      out.push_back(relay);
  }
  return out;
}

// Listening and Active relays are not due. Since nothing is marked here, the caller has to report
// listen_issued, or the next call returns the same relays.
std::vector<std::pair<p2p::PeerId, p2p::Multiaddr>> RelaySupervisor::due(
    Clock::time_point now) const {
  std::vector<std::pair<p2p::PeerId, p2p::Multiaddr>> out;
  for (const auto& [relay, entry] : table_) {
    bool is_due = std::holds_alternative<relay_state::NotStarted>(entry.state);
    if (const auto* b = std::get_if<relay_state::Backoff>(&entry.state))
      is_due = b->next_attempt <= now;
    if (is_due) out.emplace_back(relay, entry.bootstrap_addr);
  }
  return out;
}

void RelaySupervisor::listen_issued(const p2p::PeerId& relay, ListenerId listener,
                                    Clock::time_point now) {
  auto it = table_.find(relay);
  if (it == table_.end()) return;
  std::uint32_t prior = 0;
  // The count is saved before the state is overwritten, so that a refusal can continue it. Coming
  // from another state it is 0.
  if (const auto* b = std::get_if<relay_state::Backoff>(&it->second.state)) prior = b->retries;
  it->second.state = relay_state::Listening{listener, now, prior};
}

void RelaySupervisor::listen_refused(const p2p::PeerId& relay, ListenerId listener,
                                     std::string error, Clock::time_point now) {
  auto it = table_.find(relay);
  if (it == table_.end()) return;
  const auto* l = std::get_if<relay_state::Listening>(&it->second.state);
  if (!l || l->listener != listener) return;  // superseded by a later request or confirmed
  std::uint32_t prior = l->prior_retries;
  // Puts the earlier Backoff back so that relay_backoff counts on from it: prior 3 becomes 4. Left
  // in Listening, the relay would start again at 1. `prior` is a copy because this assignment
  // destroys what `l` points to.
  if (prior > 0) it->second.state = relay_state::Backoff{{}, now, prior};
  relay_backoff(relay, std::move(error), now);
}

// The relay's id is returned even when the table has no entry for it, so a result does not prove
// that a state changed. Becoming Active drops the retry count.
std::optional<p2p::PeerId> RelaySupervisor::on_new_listen_addr(const p2p::Multiaddr& addr,
                                                               ListenerId listener,
                                                               Clock::time_point now) {
  if (!addr.has(p2p::Protocol::p2p_circuit)) return std::nullopt;
  auto relay = first_peer_id(addr);
  if (!relay) return std::nullopt;
  auto it = table_.find(*relay);
  if (it != table_.end()) it->second.state = relay_state::Active{listener, addr, now};
  return relay;
}

std::optional<p2p::PeerId> RelaySupervisor::on_listener_lost(ListenerId listener,
                                                             std::string reason,
                                                             Clock::time_point now) {
  for (auto& [relay, entry] : table_) {
    // 0 means no listener, as in Task::listener_of, so NotStarted and Backoff entries cannot
    // match.
    ListenerId id = 0;
    if (const auto* l = std::get_if<relay_state::Listening>(&entry.state)) id = l->listener;
    if (const auto* a = std::get_if<relay_state::Active>(&entry.state)) id = a->listener;
    if (id == 0 || id != listener) continue;
    p2p::PeerId found = relay;
    relay_backoff(found, std::move(reason), now);
    return found;
  }
  return std::nullopt;
}

}  // namespace zelk::transport::node::detail
