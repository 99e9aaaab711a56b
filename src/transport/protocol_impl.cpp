/*
 * Implements PeerTransport by forwarding each call to a shared NodeHandle: the coroutine builds
 * the handle's operation, awaits it and returns its Result unchanged.
 */
#include "transport/protocol_impl.h"

#include "transport/node_handle.h"

namespace zelk::transport::protocol_impl {

namespace asio = boost::asio;

namespace {

class HandleTransport final : public PeerTransport {
 public:
  explicit HandleTransport(std::shared_ptr<const node::NodeHandle> h) : handle_(std::move(h)) {}

  asio::awaitable<Result<protocol::AgentResponse>> send_agent_request(
      const p2p::PeerId& peer, protocol::AgentRequest request) override {
    // A reference of the coroutine's own keeps the node handle alive through the wait, even if
    // this object is destroyed meanwhile.
    auto handle = handle_;
    // The id is copied into the operation here, when the coroutine first runs, so the caller's
    // `peer` must live until then.
    auto op = handle->send_agent_request(peer, std::move(request));
    co_return co_await std::move(op);
  }
  asio::awaitable<Result<protocol::CapListReply>> request_cap_list(
      const p2p::PeerId& peer, protocol::CapListRequest request) override {
    auto handle = handle_;
    auto op = handle->send_cap_list_request(peer, std::move(request));
    co_return co_await std::move(op);
  }
  asio::awaitable<Result<std::unique_ptr<net::ByteStream>>> open_stream(
      const p2p::PeerId& peer) override {
    auto handle = handle_;
    auto op = handle->open_stream(peer);
    co_return co_await std::move(op);
  }

 private:
  std::shared_ptr<const node::NodeHandle> handle_;
};

}  // namespace

std::shared_ptr<PeerTransport> peer_transport(std::shared_ptr<const node::NodeHandle> handle) {
  return std::make_shared<HandleTransport>(std::move(handle));
}

}  // namespace zelk::transport::protocol_impl
