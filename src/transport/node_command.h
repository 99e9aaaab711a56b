#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"
#include "protocol/agent_request.h"
#include "protocol/agent_response.h"
#include "protocol/cap_list.h"
#include "protocol/file_fetch.h"
#include "protocol/pex.h"
#include "transport/node_event.h"
#include "transport/relay_status.h"

// The commands the transport task carries out, each sent by one NodeHandle operation.
namespace zelk::transport::node {

namespace detail {
// How a Reply counts itself among the senders of the box it answers into, and hands its
// answer to it (the box's type is known where the reply is made: transport/detail/reply.h).
struct ReplySenderOps {
  void (*add)(void* box);
  void (*release)(void* box);
  void (*send)(void* box, void* value);  // value: the Result<T> to move from
};
}  // namespace detail

// The one-shot answer a command carries back to the operation that waits for it. Dropping
// it unanswered (its last copy) wakes the waiter with "reply dropped"; an answer nobody waits
// for any more is discarded. (send is defined in transport/detail/reply.h.)
template <class T>
class Reply {
 public:
  Reply() = default;
  // One sender of `box`, already counted there.
  Reply(std::shared_ptr<void> box, const detail::ReplySenderOps* ops)
      : box_(std::move(box)), ops_(ops) {}
  Reply(const Reply& o) : box_(o.box_), ops_(o.ops_) {
    if (box_) ops_->add(box_.get());
  }
  Reply(Reply&& o) noexcept : box_(std::move(o.box_)), ops_(o.ops_) {}
  Reply& operator=(Reply o) noexcept {
    drop();
    box_ = std::move(o.box_);
    ops_ = o.ops_;
    return *this;
  }
  ~Reply() { drop(); }

  void send(Result<T> value);
  explicit operator bool() const { return box_ != nullptr; }

 private:
  void drop() {
    if (box_) ops_->release(box_.get());
    box_.reset();
  }

  std::shared_ptr<void> box_;
  const detail::ReplySenderOps* ops_ = nullptr;
};

using Bytes = std::vector<std::uint8_t>;

namespace node_command {
struct Dial {
  p2p::Multiaddr addr;
  // Answered once the dial has ended (connected, or failed: the failure is only logged);
  // empty when nobody waits.
  Reply<void> ended;
};
struct MarkSticky {
  p2p::PeerId peer;
};
struct ListenOn {
  p2p::Multiaddr addr;
  Reply<void> reply;
};
struct AddExternalAddress {
  p2p::Multiaddr addr;
};
struct GetListenAddrs {
  Reply<std::vector<p2p::Multiaddr>> reply;
};
struct GetConnectedPeers {
  Reply<std::vector<p2p::PeerId>> reply;
};
struct Subscribe {
  std::string topic;
};
struct Publish {
  std::string topic;
  Bytes data;
};
struct DhtPutLocal {
  std::string key;
  Bytes value;
  Reply<void> reply;
};
struct DhtGetLocal {
  std::string key;
  Reply<std::optional<Bytes>> reply;
};
struct DhtPutDistributed {
  std::string key;
  Bytes value;
  Reply<void> reply;
};
struct DhtGetDistributed {
  std::string key;
  Reply<std::optional<Bytes>> reply;
};
struct SendAgentRequest {
  Bytes request;  // the request, encoded once by the sender
  p2p::PeerId peer;
  Reply<protocol::AgentResponse> reply;
  bool mark_sticky = false;  // marks the peer sticky once a response has arrived
};
struct SendAgentResponse {
  InboundRequestId request_id = 0;
  protocol::AgentResponse response;
};
struct SendFileRequest {
  protocol::FileRequest request;
  p2p::PeerId peer;
  Reply<protocol::FileResponse> reply;
};
struct SendFileResponse {
  InboundRequestId request_id = 0;
  protocol::FileResponse response;
};
struct SendPexRequest {
  p2p::PeerId peer;
  protocol::PexRequest request;
  Reply<std::vector<protocol::PexPeer>> reply;
};
struct SendPexResponse {
  InboundRequestId request_id = 0;
  std::vector<protocol::PexPeer> peers;
};
struct SendCapListRequest {
  protocol::CapListRequest request;
  p2p::PeerId peer;
  Reply<protocol::CapListReply> reply;
};
struct SendCapListResponse {
  InboundRequestId request_id = 0;
  protocol::CapListReply reply_body;
};
struct GetRelayStatus {
  Reply<std::vector<RelayStatusEntry>> reply;
};
struct Shutdown {};
}  // namespace node_command

using NodeCommand = std::variant<
    node_command::Dial, node_command::MarkSticky, node_command::ListenOn,
    node_command::AddExternalAddress, node_command::GetListenAddrs, node_command::GetConnectedPeers,
    node_command::Subscribe, node_command::Publish, node_command::DhtPutLocal,
    node_command::DhtGetLocal, node_command::DhtPutDistributed, node_command::DhtGetDistributed,
    node_command::SendAgentRequest, node_command::SendAgentResponse, node_command::SendFileRequest,
    node_command::SendFileResponse, node_command::SendPexRequest, node_command::SendPexResponse,
    node_command::SendCapListRequest, node_command::SendCapListResponse,
    node_command::GetRelayStatus, node_command::Shutdown>;

}  // namespace zelk::transport::node
