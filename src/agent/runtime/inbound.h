#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/dispatch/concurrency.h"
#include "agent/node.h"
#include "protocol/agent_request.h"
#include "protocol/agent_response.h"
#include "protocol/cap_list.h"
#include "protocol/file_fetch.h"
#include "protocol/pex.h"
#include "transport/node.h"

// The serving side of the node: the loop that takes every event the transport hands up,
// admits agent requests (allow-lists, rate limit, concurrency slots) and hands each to its
// own handler task, answers the file, peer-exchange and cap-list protocols, and takes in the
// cap and revocation announcements received by gossip.
namespace zelk::agent::runtime {

inline constexpr const char* kCapabilityTopic = "/zelk/capability/1.0.0";
inline constexpr const char* kRevocationTopic = "/zelk/revocation/1.0.0";
inline constexpr const char* kAclRejected = "unauthorized: caller not in ACL whitelist";

// Runs until the transport's event channel closes.
boost::asio::awaitable<void> run_inbound_loop(std::shared_ptr<node::NodeState> node,
                                              transport::node::EventReceiver events);

// The admission of one agent request: none when admitted (with the caller's slot for a task
// request), otherwise the refusal text. Logs and counts refusals.
struct Admission {
  std::optional<std::string> refusal;
  std::optional<dispatch::ClientSlotGuard> slot;
};
Admission admit_agent_request(node::NodeState& node, const protocol::AgentRequest& request,
                              const p2p::PeerId& caller);

// The answer to one admitted agent request (task, status, cancel, probe, protocol check):
// served as handle_agent_request serves a peer's, the answer coming back here instead of
// going to the peer.
boost::asio::awaitable<protocol::AgentResponse> serve_inbound_request(
    std::shared_ptr<node::NodeState> node, protocol::AgentRequest request, p2p::PeerId caller);

// Serves one admitted agent request: its checks run at once (they take what they keep from
// `request`); then a task of its own on `ex` rewrites returned attachments, sends the answer
// and releases the slot (for a synchronous task, the task's run does that).
void handle_agent_request(const boost::asio::any_io_executor& ex,
                          std::shared_ptr<node::NodeState> node, protocol::AgentRequest& request,
                          transport::node::InboundRequestId request_id, p2p::PeerId caller,
                          std::optional<dispatch::ClientSlotGuard> slot);

// Peer exchange: peers of the live announcements, the first announcement of each, at most
// max(max, 1).
std::vector<protocol::PexPeer> pex_reply(const node::NodeState& node, std::uint32_t max);
// The cap list for `caller` (the node's addresses from the transport when it has one): the
// node's visibility, allow-lists and caps with their own requirements, judged by
// protocol::CapListResponder.
boost::asio::awaitable<protocol::CapListReply> cap_list_reply(std::shared_ptr<node::NodeState> node,
                                                              protocol::CapListRequest request,
                                                              std::string caller);
// A file by one-shot token or among the registered files.
protocol::FileResponse file_reply(node::NodeState& node, const protocol::FileRequest& request,
                                  const std::string& requester);

// One gossip message on the cap or revocation topic.
void handle_gossip(node::NodeState& node, const std::string& topic,
                   std::span<const std::uint8_t> data, const std::string& source);

// Accepts streams of "/zelk/stream/1.0.0" for the node's life and routes each by its id.
boost::asio::awaitable<void> accept_streams(transport::node::StreamControl streams,
                                            std::shared_ptr<StreamRegistry> registry);

}  // namespace zelk::agent::runtime
