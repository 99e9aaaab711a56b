/*
 * Turns events from the host, pubsub and mDNS into updates of the task's own tables and into
 * NodeEvents for the node's user. Each handler first brings the shared state up to date
 * (connection counts, sticky peers, pipes, relays, listeners) and then awaits deliver(), so a
 * receiver sees an event after its bookkeeping is done. Events arrive by reference and are read
 * across suspensions, so the caller must keep them alive until the handler finishes.
 */
#include "transport/detail/diagnostics.h"
#include "transport/detail/reply.h"
#include "transport/detail/task.h"
#include "transport/version_check.h"

// g++ 12 reports a mismatched delete inside coroutine frames that hold variants (a false
// positive, as elsewhere in the stack).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelk::transport::node::detail {

namespace asio = boost::asio;

namespace {

std::string listener_id_text(ListenerId id) {
  return "ListenerId(" + std::to_string(id) + ")";
}

// Quotes inside an item are not escaped, so the result is for logs and not for parsing.
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + items[i] + "\"";
  }
  return out + "]";
}

std::string cause_text(const std::string& cause) {
  return cause.empty() ? "None" : "Some(" + cause + ")";
}

}  // namespace

// Finds the listener that holds an address, or returns 0 when none does. With `forget` the address
// is removed too, and the listener goes with its last address: one with two addresses survives the
// first removal.
ListenerId Task::listener_of(const p2p::Multiaddr& addr, bool forget) {
  for (auto it = swarm_.listeners.begin(); it != swarm_.listeners.end(); ++it) {
    auto a = std::find(it->addrs.begin(), it->addrs.end(), addr);
    if (a == it->addrs.end()) continue;
    // Copied first, because the erases below can destroy the element.
    ListenerId id = it->id;
    if (forget) {
      it->addrs.erase(a);
      if (it->addrs.empty()) swarm_.listeners.erase(it);
    }
    return id;
  }
  return 0;
}

asio::awaitable<void> Task::on_host_event(p2p::HostEvent& event) {
  auto now = Clock::now();
  if (auto* e = std::get_if<p2p::ConnectionEstablished>(&event)) {
    const p2p::PeerId& peer = e->connection.peer;
    verbose("[transport] connected " + short_id(peer));
    // A peer can hold several connections at once. connected_peers_ hears of the first to open and
    // the last to close: with two connections the count runs 1, 2, 1, 0, and opened() and closed()
    // are called once each.
    if (++connections_[peer] == 1) connected_peers_.opened(peer);
    swarm_.behaviour.floodsub->add_peer(peer);
    sticky_.on_connected(peer, now);
    pipes_->set_phase(peer, pipe_phase::PipePhase::connected);
    NodeEvent ev = node_event::PeerConnected{peer};
    co_await deliver(ev);
  } else if (auto* e = std::get_if<p2p::ConnectionClosed>(&event)) {
    const p2p::PeerId& peer = e->connection.peer;
    verbose("[transport] disconnected " + short_id(peer) + " cause=" + cause_text(e->cause));
    // The lookup guards the decrement, so a close for a peer without a count cannot create an
    // entry or take one below zero.
    if (auto it = connections_.find(peer); it != connections_.end() && --it->second == 0) {
      connections_.erase(it);
      connected_peers_.closed(peer);
    }
    sticky_.on_closed(peer, now);
    pipes_->set_phase(peer, pipe_phase::PipePhase::closed);
    NodeEvent ev = node_event::PeerDisconnected{peer};
    co_await deliver(ev);
  } else if (auto* e = std::get_if<p2p::IncomingConnectionError>(&event)) {
    verbose("[transport] inbound dial err: " + e->error.message());
  } else if (auto* e = std::get_if<p2p::OutgoingConnectionError>(&event)) {
    verbose("[transport] dial fail to " + (e->peer ? short_id(*e->peer) : std::string("?")) + ": " +
            e->error.message());
    // A dial that failed before the peer was known has no pipe to inform and is just logged.
    if (e->peer) pipes_->on_failure(*e->peer, e->error.message());
  } else if (auto* e = std::get_if<p2p::NewListenAddr>(&event)) {
    verbose("[transport] listen " + e->addr.to_string());
    info("[transport] listening on " + e->addr.to_string());
    // The id is settled in three steps: the listener already holding the address, then the pending
    // request of the relay named in a circuit address, then a fresh number. Taking over the
    // pending id makes the swarm's list and the relay's entry name the same listener, which the
    // closing path relies on.
    ListenerId id = listener_of(e->addr, false);
    if (id == 0 && e->addr.has(p2p::Protocol::p2p_circuit)) {
      // A reservation confirmed before its listen request reported back.
      if (auto relay = first_peer_id(e->addr)) {
        auto it = relays_.table().find(*relay);
        if (it != relays_.table().end())
          if (auto* l = std::get_if<relay_state::Listening>(&it->second.state)) id = l->listener;
      }
    }
    if (id == 0) id = swarm_.next_listener_id++;
    // Asked again because `id` may have come from the relay table while the address is still
    // unlisted. An address announced twice is not added twice.
    if (listener_of(e->addr, false) == 0) swarm_.listeners.push_back({id, {e->addr}});
    // Runs for plain addresses too; those without p2p-circuit return nothing and leave the relay
    // table alone.
    if (auto relay = relays_.on_new_listen_addr(e->addr, id, now))
      verbose("[relay-supervisor] reservation active via " + short_id(*relay));
    NodeEvent ev = node_event::NewListenAddr{e->addr};
    co_await deliver(ev);
  } else if (auto* e = std::get_if<p2p::ListenerClosed>(&event)) {
    // Looks up and removes in one call, so the id has to be kept from here: a second lookup of the
    // address could no longer find it.
    ListenerId id = listener_of(e->addr, true);
    verbose("[transport] listener closed id=" + listener_id_text(id) +
            " addrs=" + debug_list({e->addr.to_string()}) +
            " reason=" + (e->cause.empty() ? std::string("Ok(())") : "Err(" + e->cause + ")"));
    // An address no listener held gives 0, and the relay table is then left untouched.
    if (id != 0) {
      std::string reason = e->cause.empty() ? "Ok(())" : "Err(" + e->cause + ")";
      if (auto relay = relays_.on_listener_lost(id, reason, now))
        verbose("[relay-supervisor] reservation lost for " + short_id(*relay) + " → backoff");
    }
  } else if (auto* e = std::get_if<p2p::IdentifyReceived>(&event)) {
    const auto& inf = e->info;
    verbose("[identify] recv from=" + short_id(e->peer) +
            " protos=" + std::to_string(inf.protocols.size()) +
            " addrs=" + std::to_string(inf.listen_addrs.size()) + " agent=" + inf.agent_version);
    // Agents of other software do not parse and skip the version check, but their addresses are
    // still recorded below.
    if (auto pv = version_check::parse_user_agent(inf.agent_version)) {
      if (auto warning = version_check::version_check(short_id(e->peer), *pv))
        always("⚠ " + *warning);
    }
    for (const auto& a : inf.listen_addrs) swarm_.behaviour.kad->add_address(e->peer, a);
    swarm_.behaviour.floodsub->add_peer(e->peer);
  } else if (auto* e = std::get_if<p2p::InboundRequest>(&event)) {
    co_await on_inbound_request(*e);
  } else if (auto* e = std::get_if<p2p::RelayServerEvent>(&event)) {
    verbose("[relay-server] " + e->what + " peer=" + e->peer.to_string());
  } else if (auto* e = std::get_if<p2p::RelayClientEvent>(&event)) {
    verbose("[relay-client] " + e->what + " relay=" + e->relay.to_string());
  } else if (auto* e = std::get_if<p2p::HolePunchEvent>(&event)) {
    verbose("[dcutr] remote_peer_id=" + e->peer.to_string() + " result=" +
            (e->outcome ? "Ok(ConnectionId(" + std::to_string(*e->outcome) + "))"
                        : "Err(" + e->outcome.error().message() + ")"));
  }
  // identify failures, pings and inbound request failures: nothing.
}

// Gossip and flood messages become the same GossipMessage event. A gossip message yields one
// event, for its first topic, while a flood message yields one per topic: three topics give three
// events with the same data, and none gives no event.
asio::awaitable<void> Task::on_pubsub_event(bool gossip, p2p::pubsub::Event& event) {
  const char* name = gossip ? "[gossipsub] " : "[floodsub] ";
  if (auto* m = std::get_if<p2p::pubsub::MessageReceived>(&event)) {
    // The author counts as the sender only when its signature was checked; an unsigned
    // message speaks for the peer that handed it to us.
    const p2p::PeerId& source =
        m->author && m->message.signature ? *m->author : m->propagation_source;
    const auto& msg = m->message;
    if (gossip) {
      // The log names the peer that handed the message over, while the event carries `source`. For
      // a signed message passed on by a third peer the two differ.
      verbose(std::string(name) + "recv from=" + short_id(m->propagation_source) +
              " topic=" + (msg.topics.empty() ? std::string() : msg.topics.front()) +
              " bytes=" + std::to_string(msg.data.size()));
      // Without a topic there is nothing to file the message under, and front() on an empty list
      // would be undefined.
      if (msg.topics.empty()) co_return;
      NodeEvent ev = node_event::GossipMessage{msg.topics.front(), msg.data, source};
      co_await deliver(ev);
    } else {
      verbose(std::string(name) + "recv from=" + short_id(source) +
              " topics=" + debug_list(msg.topics) + " bytes=" + std::to_string(msg.data.size()));
      for (const auto& topic : msg.topics) {
        NodeEvent ev = node_event::GossipMessage{topic, msg.data, source};
        co_await deliver(ev);
      }
    }
  } else if (auto* s = std::get_if<p2p::pubsub::PeerSubscribed>(&event)) {
    verbose(std::string(name) + "peer subscribed " + short_id(s->peer) + " topic=" + s->topic);
  }
}

// Events other than Discovered are ignored. Each peer and address pair gives its own
// PeerDiscovered, so a peer found at two addresses is reported twice.
asio::awaitable<void> Task::on_mdns_event(p2p::mdns::Event& event) {
  auto* d = std::get_if<p2p::mdns::Discovered>(&event);
  if (!d) co_return;
  for (const auto& [peer, addr] : d->peers) {
    swarm_.behaviour.kad->add_address(peer, addr);
    swarm_.behaviour.floodsub->add_peer(peer);
    NodeEvent ev = node_event::PeerDiscovered{peer, addr};
    co_await deliver(ev);
  }
}

}  // namespace zelk::transport::node::detail
