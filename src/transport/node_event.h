#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"
#include "protocol/agent_request.h"
#include "protocol/cap_list.h"
#include "protocol/file_fetch.h"
#include "protocol/pex.h"

// What the transport task tells the agent node, in the order it happened.
namespace zelk::transport::node {

// The key under which the transport task keeps an inbound request's answer channel; the
// agent node answers with the matching Send*Response command and this id.
using InboundRequestId = std::uint64_t;

namespace node_event {
struct NewListenAddr {
  p2p::Multiaddr addr;
};
struct PeerConnected {  // once per connection
  p2p::PeerId peer;
};
struct PeerDisconnected {  // once per closed connection
  p2p::PeerId peer;
};
struct PeerOffline {  // a sticky peer could not be reached again
  p2p::PeerId peer;
};
struct DhtRoutingUpdated {
  p2p::PeerId peer;
};
struct GossipMessage {  // from gossipsub or floodsub
  std::string topic;
  std::vector<std::uint8_t> data;
  p2p::PeerId source;
};
struct PeerDiscovered {  // local multicast discovery
  p2p::PeerId peer;
  p2p::Multiaddr addr;
};
struct InboundAgentRequest {
  protocol::AgentRequest request;
  InboundRequestId request_id = 0;
  p2p::PeerId peer;
};
struct InboundFileRequest {
  protocol::FileRequest request;
  InboundRequestId request_id = 0;
  p2p::PeerId peer;
};
struct InboundPexRequest {
  protocol::PexRequest request;
  InboundRequestId request_id = 0;
  p2p::PeerId peer;
};
struct InboundCapListRequest {
  protocol::CapListRequest request;
  InboundRequestId request_id = 0;
  p2p::PeerId peer;
};
}  // namespace node_event

using NodeEvent =
    std::variant<node_event::NewListenAddr, node_event::PeerConnected, node_event::PeerDisconnected,
                 node_event::PeerOffline, node_event::DhtRoutingUpdated, node_event::GossipMessage,
                 node_event::PeerDiscovered, node_event::InboundAgentRequest,
                 node_event::InboundFileRequest, node_event::InboundPexRequest,
                 node_event::InboundCapListRequest>;

}  // namespace zelk::transport::node
