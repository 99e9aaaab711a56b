#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "net/byte_stream.h"
#include "p2p/events.h"
#include "p2p/keys.h"
#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"
#include "p2p/transport.h"
#include "p2p/yamux.h"

namespace zelk::p2p {

struct HostConfig {
  std::optional<Keypair> keypair;                       // none: a fresh random identity
  std::chrono::milliseconds idle_timeout{60'000};       // a connection without streams closes
  std::chrono::milliseconds connect_timeout{10'000};    // TCP connect plus upgrade, both ways
  std::chrono::milliseconds negotiate_timeout{10'000};  // agreeing on a stream's protocol
  std::size_t max_negotiating_inbound_streams = 128;    // per connection
  std::size_t max_connections = 1024;                   // inbound connections beyond are refused
  std::size_t command_capacity = 32;
  std::size_t event_capacity = 64;
  int listen_backlog = 1024;
  yamux::Config yamux;
};

// A stream whose protocol has been agreed on.
struct NegotiatedStream {
  std::unique_ptr<net::ByteStream> stream;
  std::string protocol;
  ConnectionId connection = 0;
};

// A stream a peer opened to us, after negotiation.
struct IncomingStream {
  std::unique_ptr<net::ByteStream> stream;
  std::string protocol;
  ConnectionInfo connection;
};

using StreamHandler = std::function<boost::asio::awaitable<void>(IncomingStream)>;

namespace detail {
struct Connection;
}

// One live connection, as handed to connection hooks.
class ConnectionHandle {
 public:
  explicit ConnectionHandle(std::shared_ptr<detail::Connection> conn);
  const ConnectionInfo& info() const;
  bool is_closed() const;
  // Opens a stream on this connection and negotiates one of the protocols. The list is read
  // while the stream is negotiated: it must outlive the awaitable (a list of the caller's frame,
  // or one its owner keeps).
  boost::asio::awaitable<Result<NegotiatedStream>> open_stream(
      std::span<const std::string> protocols, bool keep_alive = true) const;
  // Keeps the connection open while idle for as long as the returned token lives (a relay
  // reservation needs its connection).
  std::shared_ptr<void> hold_open() const;
  // Waits until the connection has closed.
  boost::asio::awaitable<void> wait_closed() const;

 private:
  std::shared_ptr<detail::Connection> conn_;
};

// Runs for each connection from its establishment; cancelled when the connection closes.
using ConnectionHook = std::function<boost::asio::awaitable<void>(ConnectionHandle)>;

// The swarm: listeners, connections (TCP, Noise, Yamux), stream negotiation and the event
// stream. It runs on the executor it was created with, and everything it hands out (streams,
// handles) must be used from that executor (in a multi-threaded runtime, give it a strand).
//
// Host is a handle: copies share one swarm, which runs until shutdown() or stop(). Protocol
// modules keep a WeakHost in the handlers they register, so that no cycle keeps it alive.
//
// The connection table belongs to the host's own command loop; the awaitable methods below
// are commands to it over a bounded channel. (open_stream to a peer with an open connection
// takes that connection at once when no command waits for the loop: the loop would answer the
// same.) Events come out on a bounded channel read with
// next_event(): when nobody reads, the tasks that report (connection, identify, ping,
// request) wait, which slows the network side instead of queueing without end.
class WeakHost;

class Host {
 public:
  struct Impl;

  Host(const boost::asio::any_io_executor& ex, HostConfig config);
  explicit Host(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  WeakHost weak() const;

  const PeerId& local_peer_id() const;
  const Keypair& keypair() const;
  boost::asio::any_io_executor executor() const;

  // -- set-up, before or between uses (runs on the host's executor, no command needed) --
  // Handles inbound streams negotiated to `protocol`. keep_alive false: such streams do not
  // keep an idle connection open.
  void set_stream_handler(std::string protocol, StreamHandler handler, bool keep_alive = true);
  void remove_stream_handler(const std::string& protocol);
  std::vector<std::string> protocols() const;
  void add_connection_hook(ConnectionHook hook);
  // Adds a transport for the addresses TCP does not handle (WebSocket, relay circuits).
  void add_transport(std::shared_ptr<Transport> transport);

  // -- commands --
  // Listens on a TCP multiaddr (or one an added transport handles); returns the bound addresses
  // (port 0 resolved, 0.0.0.0 expanded to the interface addresses).
  boost::asio::awaitable<Result<std::vector<Multiaddr>>> listen(Multiaddr addr);
  // Dials and waits until the connection is up; reuses a connection to the /p2p peer.
  boost::asio::awaitable<Result<PeerId>> dial(Multiaddr addr);
  // The same, giving the connection itself.
  boost::asio::awaitable<Result<ConnectionHandle>> dial_connection(Multiaddr addr);
  // Secures and multiplexes a connection made outside the host (a hole punch), as the
  // dialing side of the handshake or as the listening side, and adds it. `expected` is
  // checked in both roles.
  boost::asio::awaitable<Result<ConnectionHandle>> add_raw_connection(
      RawConnection raw, bool as_dialer, std::optional<PeerId> expected);
  // Opens a stream to a peer (dialling its known addresses when not connected). The list of
  // protocols must outlive the awaitable, as for ConnectionHandle::open_stream.
  boost::asio::awaitable<Result<NegotiatedStream>> open_stream(
      PeerId peer, std::span<const std::string> protocols, bool keep_alive = true);
  // The same without agreeing on the protocol (the stream's protocol is left empty), for a
  // caller that proposes its one protocol lazily: multistream::encode_proposal in front of its
  // first write, read_lazy_answer before its first read. The peer id is the caller's, read while
  // the stream opens, so it must outlive the awaitable (copied only for a dial).
  boost::asio::awaitable<Result<NegotiatedStream>> open_unnegotiated_stream_to_kept(
      const PeerId& peer);
  // Reads the peer's answer to a protocol proposed lazily on such a stream, within the
  // negotiation timeout, and fails as open_stream does when the peer refuses the protocol or
  // the time runs out ("open stream: ...").
  boost::asio::awaitable<Result<void>> read_lazy_answer(net::ByteStream& stream,
                                                        std::string_view protocol);
  boost::asio::awaitable<std::vector<PeerId>> connected_peers();
  boost::asio::awaitable<std::vector<Multiaddr>> listen_addrs();
  boost::asio::awaitable<void> add_addresses(PeerId peer, std::vector<Multiaddr> addrs);
  boost::asio::awaitable<void> disconnect(PeerId peer);
  // Closes listeners and connections (gracefully, bounded) and ends the command loop;
  // next_event then fails.
  boost::asio::awaitable<void> shutdown();
  // The same at once: connections are aborted, also those a shutdown() in progress is still
  // closing. Safe to call more than once.
  void stop();

  // The next event; fails once the host has shut down.
  boost::asio::awaitable<Result<HostEvent>> next_event();
  // Reports an event (protocol modules use this); waits while the event queue is full.
  boost::asio::awaitable<void> emit(HostEvent event);

  // Waits until the host shuts down (protocol tasks race their long waits against it).
  boost::asio::awaitable<void> wait_stopped();
  bool is_stopped() const;
  // Calls `fn` on the host's executor when the host has shut down, unless the returned token
  // is dropped first (the same moment wait_stopped ends, without a coroutine). On the host's
  // executor; for a host already stopping, check is_stopped first.
  std::shared_ptr<void> on_stopped(std::function<void()> fn);

  // Listen addresses as of now (for identify); on the host's executor.
  std::vector<Multiaddr> current_listen_addrs() const;
  // The addresses the address book holds for a peer (for Kademlia answers); on the host's
  // executor.
  std::vector<Multiaddr> known_addresses(const PeerId& peer) const;
  // Addresses others reach us at besides the listen addresses (a confirmed public address);
  // identify announces them with the listen addresses. On the host's executor.
  void add_external_address(Multiaddr addr);
  std::vector<Multiaddr> external_addresses() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// A Host reference that does not keep the swarm alive.
class WeakHost {
 public:
  WeakHost() = default;
  explicit WeakHost(std::weak_ptr<Host::Impl> impl) : impl_(std::move(impl)) {}
  std::optional<Host> lock() const {
    auto p = impl_.lock();
    if (!p) return std::nullopt;
    return Host(std::move(p));
  }

 private:
  std::weak_ptr<Host::Impl> impl_;
};

}  // namespace zelk::p2p
