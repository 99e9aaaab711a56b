#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "p2p/host.h"
#include "p2p/pubsub/events.h"

// Gossipsub (versions 1.0, 1.1 and 1.2): each topic keeps a mesh of a few peers that carry
// full messages, and the other subscribers learn of message ids by gossip and ask for what
// they missed. Messages we publish are signed with the host's key and flooded to every
// subscriber; received ones are validated permissively (see pubsub::validate). No peer
// scoring and no peer exchange.
namespace zelk::p2p::pubsub {

inline constexpr std::string_view kGossipsubV12 = "/meshsub/1.2.0";
inline constexpr std::string_view kGossipsubV11 = "/meshsub/1.1.0";
inline constexpr std::string_view kGossipsubV10 = "/meshsub/1.0.0";

struct GossipsubConfig {
  std::chrono::milliseconds heartbeat_interval{1000};
  std::chrono::milliseconds heartbeat_initial_delay{5000};
  std::size_t mesh_n = 6;             // D: the mesh size aimed at
  std::size_t mesh_n_low = 5;         // below: graft more
  std::size_t mesh_n_high = 12;       // above: prune back to D
  std::size_t mesh_outbound_min = 2;  // peers we dialled, kept in each mesh when possible
  std::size_t gossip_lazy = 6;        // peers told of message ids per topic, at least
  double gossip_factor = 0.25;        // ... or this share of the eligible ones
  std::size_t history_length = 5;     // heartbeats a message stays retrievable
  std::size_t history_gossip = 3;     // heartbeats whose messages are gossiped
  std::chrono::milliseconds duplicate_cache{60'000};
  std::chrono::milliseconds fanout_ttl{60'000};
  std::chrono::milliseconds prune_backoff{60'000};
  bool flood_publish = true;  // our messages go to every subscriber, not just the mesh
  std::size_t max_transmit_size = 1 << 20;    // one RPC frame, either way
  std::size_t idontwant_message_size = 1000;  // larger messages trigger IDONTWANT
  std::size_t max_ihave_length = 5000;        // ids asked for per peer and heartbeat
  std::size_t max_ihave_messages = 10;        // IHAVE messages heeded per peer and heartbeat
  std::size_t gossip_retransmission = 3;      // IWANT answers per message and peer
  std::size_t max_idontwant_ids = 10'000;     // remembered per peer
  std::size_t max_topics_per_peer = 1024;
  std::size_t event_capacity = 64;
};

// A handle; the router lives as long as the host's connections use it or a handle exists.
// The methods other than next_event must be called on the host's executor.
class Gossipsub {
 public:
  Gossipsub(Host host, GossipsubConfig config = {});
  ~Gossipsub();
  Gossipsub(const Gossipsub&) = delete;
  Gossipsub& operator=(const Gossipsub&) = delete;

  // Joins a topic (grafting a mesh); false when already subscribed.
  bool subscribe(const std::string& topic);
  // Publishes a signed message and returns its id. Fails with "InsufficientPeers" when no
  // peer takes the topic, "MessageTooLarge" past max_transmit_size, "Duplicate" when the
  // message was seen already.
  Result<std::string> publish(const std::string& topic, std::vector<std::uint8_t> data);

  // Messages and peers' subscription changes, in order; waits while none is there; fails
  // once the host has stopped.
  boost::asio::awaitable<Result<Event>> next_event();

  // For diagnostics and tests: the peers in our mesh for a topic, the subscribers known, and
  // those of them that our stream to is open.
  std::vector<PeerId> mesh_peers(const std::string& topic) const;
  std::vector<PeerId> topic_peers(const std::string& topic) const;
  std::vector<PeerId> reachable_peers(const std::string& topic) const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelk::p2p::pubsub
