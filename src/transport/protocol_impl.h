#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "net/byte_stream.h"
#include "p2p/peer_id.h"
#include "protocol/agent_request.h"
#include "protocol/agent_response.h"
#include "protocol/cap_list.h"

namespace zelk::transport::node {
class NodeHandle;
}

// The peer-to-peer operations that checks and probes of other peers need, behind one
// interface so that another implementation can take the transport's place.
namespace zelk::transport::protocol_impl {

class PeerTransport {
 public:
  virtual ~PeerTransport() = default;
  virtual boost::asio::awaitable<Result<protocol::AgentResponse>> send_agent_request(
      const p2p::PeerId& peer, protocol::AgentRequest request) = 0;
  virtual boost::asio::awaitable<Result<protocol::CapListReply>> request_cap_list(
      const p2p::PeerId& peer, protocol::CapListRequest request) = 0;
  virtual boost::asio::awaitable<Result<std::unique_ptr<net::ByteStream>>> open_stream(
      const p2p::PeerId& peer) = 0;
};

// The transport's own implementation, on a shared NodeHandle.
std::shared_ptr<PeerTransport> peer_transport(std::shared_ptr<const node::NodeHandle> handle);

}  // namespace zelk::transport::protocol_impl
