#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "p2p/dcutr.h"
#include "p2p/host.h"
#include "p2p/identify.h"
#include "p2p/kad/kademlia.h"
#include "p2p/mdns/mdns.h"
#include "p2p/ping.h"
#include "p2p/pubsub/floodsub.h"
#include "p2p/pubsub/gossipsub.h"
#include "p2p/relay/client.h"
#include "p2p/relay/server.h"
#include "p2p/request_response.h"
#include "transport/node_config.h"

// The node's swarm: the host and every protocol member the node runs on it. Owned by the
// transport task alone once it is spawned; everything here lives on the host's strand.
namespace zelk::transport::node::detail {

inline constexpr std::string_view kIdentifyProtocolVersion = "/zelk/1.0.0";
inline constexpr std::uint64_t kFileTimeoutSecs = 30;
inline constexpr std::uint64_t kPexTimeoutSecs = 10;
inline constexpr std::uint64_t kCapListTimeoutSecs = 10;

// The members, in the order the transport task receives their events. An absent optional
// member offers nothing and reports nothing.
struct Behaviour {
  std::unique_ptr<p2p::identify::Behaviour> identify;
  std::unique_ptr<p2p::ping::Behaviour> ping;
  std::unique_ptr<p2p::kad::Kademlia> kad;
  std::unique_ptr<p2p::pubsub::Floodsub> floodsub;
  std::unique_ptr<p2p::pubsub::Gossipsub> gossipsub;
  std::unique_ptr<p2p::mdns::Mdns> mdns;
  std::unique_ptr<p2p::relay::Server> relay_server;
  std::unique_ptr<p2p::relay::Client> relay_client;
  std::unique_ptr<p2p::dcutr::Behaviour> dcutr;
  std::unique_ptr<p2p::request_response::Behaviour> agent;
  std::unique_ptr<p2p::request_response::Behaviour> file;
  std::unique_ptr<p2p::request_response::Behaviour> pex;
  std::unique_ptr<p2p::request_response::Behaviour> cap_list;
};

// "zelk/1.0.0/0.1.0-alpha.83", then "/<suffix>" when the settings give one.
std::string agent_version(const NodeConfig& config);

// Puts the members together on the host (which carries the key pair); `relay_client` is the
// client half the start built, or none.
Behaviour build_behaviour(p2p::Host host, std::unique_ptr<p2p::relay::Client> relay_client,
                          const NodeConfig& config);

// A listener of the swarm: the id the task knows it by and its addresses.
using ListenerId = std::uint64_t;
struct ListenerRecord {
  ListenerId id = 0;
  std::vector<p2p::Multiaddr> addrs;
};

struct Swarm {
  p2p::Host host;
  Behaviour behaviour;
  std::vector<ListenerRecord> listeners;  // the start's listeners, in order
  ListenerId next_listener_id = 1;
};

}  // namespace zelk::transport::node::detail
