#pragma once

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "net/byte_stream.h"
#include "p2p/keys.h"
#include "p2p/peer_id.h"
#include "p2p/yamux.h"

// Turning a raw connection into a secured, multiplexed one: multistream-select "/noise",
// the Noise handshake, multistream-select "/yamux/1.0.0", a Yamux session.
namespace zelk::p2p::detail {

struct UpgradedConnection {
  std::shared_ptr<yamux::Session> session;
  PeerId peer;
  PublicKey key;
};

boost::asio::awaitable<Result<UpgradedConnection>> upgrade_outbound(
    std::unique_ptr<net::ByteStream> io, const Keypair& identity, std::optional<PeerId> expected,
    const yamux::Config& config);

boost::asio::awaitable<Result<UpgradedConnection>> upgrade_inbound(
    std::unique_ptr<net::ByteStream> io, const Keypair& identity, const yamux::Config& config);

}  // namespace zelk::p2p::detail
