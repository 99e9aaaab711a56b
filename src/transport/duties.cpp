/*
 * Carries out the task's timed upkeep: renewing relay reservations and redialling lost bootstrap
 * and sticky peers. The ticks decide from the task's tables and spawn the dials and listens, so
 * the loop does not wait for the network. A listen's outcome comes back through the inbox and
 * on_listen_done applies it in the loop, whereas a dial's failure is just logged.
 */
#include <boost/asio/co_spawn.hpp>

#include "transport/detail/diagnostics.h"
#include "transport/detail/reply.h"
#include "transport/detail/task.h"

namespace zelk::transport::node::detail {

namespace asio = boost::asio;

namespace {

// The arguments are taken by value because the spawned coroutine outlives its caller. `ended` gets
// ok after a failed dial too: it tells that the dial is over, not that it succeeded.
asio::awaitable<void> dial_and_log(p2p::Host host, p2p::Multiaddr addr, std::string failure_prefix,
                                   Reply<void> ended) {
  auto op = host.dial(addr);
  auto r = co_await std::move(op);
  if (!r) warn(failure_prefix + r.error().message());
  ended.send(ok());
}

asio::awaitable<void> listen_and_report(p2p::Host host, std::shared_ptr<Inbox> inbox,
                                        loop_input::ListenDone done) {
  auto op = host.listen(done.addr);
  done.result = co_await std::move(op);
  LoopInput in = std::move(done);
  (void)co_await inbox->send(std::move(in));
}

}  // namespace

void Task::dial_logged(p2p::Multiaddr addr, std::string failure_prefix, Reply<void> ended) {
  spawn(dial_and_log(swarm_.host, std::move(addr), std::move(failure_prefix), std::move(ended)));
}

void Task::listen_on(p2p::Multiaddr addr, ListenerId id, std::optional<p2p::PeerId> relay,
                     Reply<void> reply) {
  // The error only fills the field until listen_and_report overwrites it with the real outcome.
  loop_input::ListenDone done{id, std::move(addr), std::move(relay), Error("listen not started"),
                              std::move(reply)};
  spawn(listen_and_report(swarm_.host, inbox_, std::move(done)));
}

void Task::on_listen_done(loop_input::ListenDone& done) {
  auto now = Clock::now();
  if (done.result) {
    if (done.relay) verbose("[relay-supervisor] listen issued for " + short_id(*done.relay));
    auto& rec = swarm_.listeners.emplace_back(ListenerRecord{done.listener, {}});
    for (auto& a : *done.result) {
      // Listener ids start at 1, so 0 means that no listener holds this address yet.
      if (listener_of(a, false) == 0) rec.addrs.push_back(a);
    }
    // With no new address the record just appended goes again; it is still the last one.
    if (rec.addrs.empty()) swarm_.listeners.pop_back();
    if (done.reply) {
      verbose("[relay] requested listen on " + done.addr.to_string());
      done.reply.send(ok());
    }
    return;
  }
  const Error& e = done.result.error();
  if (done.relay) {
    warn("[relay-supervisor] listen failed for " + short_id(*done.relay) + ": " + e.message());
    relays_.listen_refused(*done.relay, done.listener, e.message(), now);
  }
  if (done.reply) {
    std::string text = "listen_on " + done.addr.to_string() + " failed: " + e.message();
    warn("[transport] " + text);
    done.reply.send(Error(text));
  }
}

void Task::relay_tick() {
  auto now = Clock::now();
  auto stale = relays_.stale(now);
  for (const auto& relay : stale) relays_.relay_backoff(relay, "listen timeout", now);
  if (!stale.empty())
    verbose("[relay-supervisor] " + std::to_string(stale.size()) +
            " stale listening reservation(s) moved to backoff");
  for (auto& [relay, addr] : relays_.due(now)) {
    p2p::Multiaddr circuit = addr;
    circuit.push(p2p::Protocol::p2p_circuit);
    ListenerId id = swarm_.next_listener_id++;
    // Held as listening while the request is out, so that the next tick does not ask again;
    // a refusal puts the entry back into backoff.
    relays_.listen_issued(relay, id, now);
    listen_on(std::move(circuit), id, relay, Reply<void>());
  }
}

void Task::bootstrap_tick() {
  for (const auto& [peer, addr] : bootstrap_) {
    if (is_connected(peer)) {
      lost_bootstrap_.erase(peer);
      continue;
    }
    // Without verbose output the notice appears once per loss: insert succeeds only the first
    // time, until a reconnect erases the peer. The redial below still happens on each tick.
    if (verbose_enabled()) {
      verbose("[transport] bootstrap " + short_id(peer) + " 失联，redial");
    } else if (lost_bootstrap_.insert(peer).second) {
      always("⚠ bootstrap 失联（重连中）");
    }
    dial_logged(addr, "[transport] bootstrap redial failed: ");
  }
}

asio::awaitable<void> Task::sticky_tick() {
  auto now = Clock::now();
  // With the default policy and a backoff starting at 1 second, an absent peer gets five redials
  // (1 to 16 seconds), three more at 30, then is declared offline.
  auto outcome = sticky_.tick(now, [this](const p2p::PeerId& p) { return is_connected(p); });
  for (const auto& peer : outcome.offline) {
    verbose("[transport] sticky peer " + short_id(peer) + " declared offline (backoff exhausted)");
    NodeEvent ev = node_event::PeerOffline{peer};
    co_await deliver(ev);
  }
  for (const auto& peer : outcome.redial) {
    // Each peer is tried through every bootstrap target as relay: two targets and three peers make
    // six dials.
    for (const auto& [relay, addr] : bootstrap_) {
      auto circuit =
          p2p::Multiaddr::parse(addr.to_string() + "/p2p-circuit/p2p/" + peer.to_string());
      if (!circuit) {
        warn("[transport] sticky relay addr build for " + short_id(peer) + ": " +
             circuit.error().message());
        continue;
      }
      dial_logged(std::move(*circuit), "[transport] sticky redial " + short_id(peer) + " failed: ");
    }
  }
}

}  // namespace zelk::transport::node::detail
