/*
 * Runs the upgrade steps in a fixed order over one connection, the outbound side proposing
 * protocols and the inbound side answering. Each step needs the one before: the muxer is
 * negotiated over the stream that the Noise handshake returns, and the session then takes that
 * stream over. A failure at any step returns its error, and the stream held at that point is
 * destroyed with the coroutine.
 */
#include "p2p/detail/upgrade.h"

#include <string>

#include <boost/asio/this_coro.hpp>

#include "p2p/multistream.h"
#include "p2p/noise.h"

namespace zelk::p2p::detail {

namespace {

// Built once and kept for the process, so the reference stays valid while a negotiation is
// suspended.
const std::vector<std::string>& noise_protocols() {
  static const std::vector<std::string> p{std::string(noise::kProtocolId)};
  return p;
}
const std::vector<std::string>& yamux_protocols() {
  static const std::vector<std::string> p{std::string(yamux::kProtocolId)};
  return p;
}

}  // namespace

boost::asio::awaitable<Result<UpgradedConnection>> upgrade_outbound(
    std::unique_ptr<net::ByteStream> io, const Keypair& identity, std::optional<PeerId> expected,
    const yamux::Config& config) {
  auto sec = co_await multistream::select(*io, noise_protocols());
  if (!sec) co_return std::move(sec).error().context("security negotiation");
  // Ownership of the raw stream passes to the handshake here; from now on only channel->stream may
  // be used.
  auto channel = co_await noise::secure_outbound(std::move(io), identity, expected);
  if (!channel) co_return std::move(channel).error();
  auto mux = co_await multistream::select(*channel->stream, yamux_protocols());
  if (!mux) co_return std::move(mux).error().context("muxer negotiation");
  auto ex = co_await boost::asio::this_coro::executor;
  // Only the stream is moved out of channel, so the peer and key can still be read after it. The
  // dialler is the Yamux client and the accepting side the server: the roles keep the stream ids
  // each side opens apart.
  co_return UpgradedConnection{
      yamux::Session::start(ex, std::move(channel->stream), yamux::Mode::client, config),
      channel->remote_peer, channel->remote_key};
}

boost::asio::awaitable<Result<UpgradedConnection>> upgrade_inbound(
    std::unique_ptr<net::ByteStream> io, const Keypair& identity, const yamux::Config& config) {
  auto sec = co_await multistream::accept(*io, noise_protocols());
  if (!sec) co_return std::move(sec).error().context("security negotiation");
  // No expected peer can be given here; the caller learns who connected from the peer field of the
  // result.
  auto channel = co_await noise::secure_inbound(std::move(io), identity);
  if (!channel) co_return std::move(channel).error();
  auto mux = co_await multistream::accept(*channel->stream, yamux_protocols());
  if (!mux) co_return std::move(mux).error().context("muxer negotiation");
  auto ex = co_await boost::asio::this_coro::executor;
  co_return UpgradedConnection{
      yamux::Session::start(ex, std::move(channel->stream), yamux::Mode::server, config),
      channel->remote_peer, channel->remote_key};
}

}  // namespace zelk::p2p::detail
