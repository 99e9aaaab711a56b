/*
 * Tries to get a direct TCP connection to a peer reached through a relay, by having both ends dial
 * each other at about the same moment. The constructor registers both roles with the host: the end
 * that received the relayed connection runs initiate, the end that dialled it answers in respond.
 * Over a stream on the relayed connection they swap CONNECT messages carrying their addresses,
 * then a SYNC sets the moment, and both ends go through punch. Its outcome is emitted as a
 * HolePunchEvent.
 */
#include "p2p/dcutr.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/tcp_stream.h"
#include "p2p/detail/async.h"
#include "p2p/detail/frames.h"
#include "p2p/detail/tcp_transport.h"
#include "p2p/protobuf.h"

namespace zelk::p2p::dcutr {

namespace asio = boost::asio;
using asio::ip::tcp;

std::vector<std::uint8_t> encode(const HolePunch& m) {
  ProtoWriter w;
  w.varint(1, static_cast<std::uint32_t>(m.type));
  for (const auto& a : m.observed_addrs) w.bytes(2, a.to_bytes());
  return w.take();
}

// Fields with another number or wire type are passed over, and an address that does not parse is
// dropped without failing the message. The type is required; if it comes twice, the last one
// counts.
Result<HolePunch> decode(std::span<const std::uint8_t> bytes) {
  ProtoReader r(bytes);
  ProtoField f;
  HolePunch out;
  bool typed = false;
  for (;;) {
    auto more = r.next(f);
    if (!more) return std::move(more).error().context("hole punch message");
    if (!*more) break;
    if (f.number == 1 && f.type == WireType::varint) {
      // Checked before the cast, so that out.type takes no value other than these two.
      if (f.number_value != 100 && f.number_value != 300)
        return Error("hole punch message: unknown type", Errc::invalid_data);
      out.type = static_cast<HolePunch::Type>(f.number_value);
      typed = true;
    } else if (f.number == 2 && f.type == WireType::length) {
      if (auto a = Multiaddr::from_bytes(f.bytes)) out.observed_addrs.push_back(std::move(*a));
    }
  }
  if (!typed) return Error("hole punch message: no type", Errc::invalid_data);
  return out;
}

namespace {

// A plain TCP address: /ip4 or /ip6, /tcp, perhaps /p2p.
bool plain_tcp(const Multiaddr& a) {
  return !is_relayed(a) && detail::tcp_endpoint(a).has_value();
}

// The TCP addresses to offer the other side.
std::vector<Multiaddr> offered_addrs(const Host& host, const Config& cfg) {
  std::vector<Multiaddr> out;
  for (const auto& a : host.current_listen_addrs())
    if (plain_tcp(a)) out.push_back(a.without_peer_id());
  // Configured addresses are sent as they stand, without the plain_tcp test, and only when not
  // already in the list. The listen addresses above lost their peer id, so an extra address that
  // carries one does not match them.
  for (const auto& a : cfg.extra_addrs)
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

// The other side's addresses worth dialling, loopback ones last.
std::vector<tcp::endpoint> dialable(const std::vector<Multiaddr>& addrs) {
  std::vector<tcp::endpoint> out;
  for (const auto& a : addrs) {
    auto ep = detail::tcp_endpoint(a);
    if (!ep || ep->address().is_unspecified() || ep->port() == 0) continue;
    out.push_back(*ep);
  }
  // punch tries the addresses one after another and may spend a whole timeout on each, so the
  // order matters. The partition is stable: within each group the peer's own order is kept.
  std::stable_partition(out.begin(), out.end(),
                        [](const tcp::endpoint& e) { return !e.address().is_loopback(); });
  return out;
}

// The port we listen on for TCP in the family of `remote`, if any: a hole punch connects
// from it, so that the other side's packets find their way in.
std::uint16_t listen_port_for(const Host& host, const tcp::endpoint& remote) {
  for (const auto& a : host.current_listen_addrs()) {
    if (!plain_tcp(a)) continue;
    auto ep = detail::tcp_endpoint(a);
    if (ep && ep->address().is_v4() == remote.address().is_v4()) return ep->port();
  }
  // 0 tells connect_from_listen_port to skip the bind, which leaves the choice of local port to
  // the system.
  return 0;
}

// Each setup step runs only if the one before left ec clear, so the single check before the
// connect reports the first failure of any of them.
asio::awaitable<Result<RawConnection>> connect_from_listen_port(asio::any_io_executor ex,
                                                                std::uint16_t port,
                                                                tcp::endpoint remote) {
  tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(remote.protocol(), ec);
  if (!ec && port != 0) {
    using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
    // Both options must be set before the bind: the listener already holds this port, and without
    // them the bind would fail with the address in use.
    sock.set_option(tcp::socket::reuse_address(true), ec);
    if (!ec) sock.set_option(reuse_port(true), ec);
    auto any = remote.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                        : asio::ip::address(asio::ip::address_v6::any());
    if (!ec) sock.bind(tcp::endpoint(any, port), ec);
  }
  if (ec) co_return detail::io_failure(ec, "prepare hole punch socket");
  auto [cec] = co_await sock.async_connect(remote, detail::kAsTuple);
  if (cec)
    co_return detail::io_failure(cec,
                                 "connect to " + detail::endpoint_multiaddr(remote).to_string());
  // From here on ec is ignored: the connection is open, and a failed option or address lookup is
  // no reason to give it up.
  sock.set_option(tcp::no_delay(true), ec);
  RawConnection raw;
  raw.remote_addr = detail::endpoint_multiaddr(remote);
  // Must be read before the socket is moved into the stream below.
  raw.local_addr = detail::endpoint_multiaddr(sock.local_endpoint(ec));
  raw.stream = std::make_unique<net::TcpStream>(std::move(sock));
  co_return raw;
}

// Dials the peer's addresses one by one from our listening port and upgrades the first
// connection that opens, in the role the protocol gives us.
asio::awaitable<Result<ConnectionHandle>> punch(Host host, PeerId peer,
                                                std::vector<Multiaddr> addrs, bool as_dialer,
                                                std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  // Returned as it is when no address is dialable; otherwise each failed address overwrites it, so
  // the caller sees the error of the last one tried.
  Error last("no address to punch to");
  for (const auto& ep : dialable(addrs)) {
    // The deadline is new for each address and covers only the TCP connect, not the upgrade after
    // it: three silent addresses with a timeout of 5 s take about 15 s.
    asio::steady_timer deadline(host.executor(), timeout);
    auto attempt = connect_from_listen_port(host.executor(), listen_port_for(host, ep), ep);
    // Whichever finishes first cancels the other. A failed connect comes back as a value, not an
    // exception, so it also ends the race, with index 0; index 1 means the timer ran out.
    auto outcome = co_await (std::move(attempt) || deadline.async_wait(detail::kAsTuple));
    if (outcome.index() == 1) {
      last = Error("hole punch to " + detail::endpoint_multiaddr(ep).to_string() + " timed out",
                   Errc::timed_out);
      continue;
    }
    auto raw = std::move(std::get<0>(outcome));
    if (!raw) {
      last = std::move(raw).error();
      continue;
    }
    // Both ends dialled, so TCP itself does not tell them apart; as_dialer does, being false from
    // initiate_once and true from respond. If the upgrade fails, the next address is tried.
    auto conn = co_await host.add_raw_connection(std::move(*raw), as_dialer, peer);
    if (conn) co_return conn;
    last = std::move(conn).error();
  }
  co_return last;
}

asio::awaitable<Result<HolePunch>> read_message(asio::any_io_executor ex, net::ByteStream& s,
                                                std::chrono::milliseconds timeout) {
  // Made anew in each call, so the timeout applies to one message and not to the whole exchange.
  detail::Watchdog watchdog(ex, timeout, s);
  auto raw = co_await detail::read_length_prefixed(s, kMaxMessage, "hole punch");
  if (!raw) co_return std::move(raw).error();
  co_return decode(*raw);
}

asio::awaitable<Result<void>> send_message(net::ByteStream& s, const HolePunch& m) {
  // The encoded bytes live in this coroutine's frame, which keeps them valid until the write has
  // finished.
  auto bytes = encode(m);
  co_return co_await detail::write_length_prefixed(s, bytes);
}

asio::awaitable<void> report(Host& host, PeerId peer, Result<ConnectionId> outcome) {
  HostEvent ev = HolePunchEvent{std::move(peer), std::move(outcome)};
  co_await host.emit(std::move(ev));
}

// The side that was reached through the relay: it starts the exchange and dials after
// half the measured round trip.
asio::awaitable<Result<ConnectionHandle>> initiate_once(Host host, ConnectionHandle relayed,
                                                        Config cfg) {
  std::vector<std::string> protocols{std::string(kProtocolId)};
  auto s = co_await relayed.open_stream(protocols, false);
  if (!s) co_return std::move(s).error().context("hole punch");
  HolePunch hello{HolePunch::Type::connect, offered_addrs(host, cfg)};
  // The clock starts before CONNECT is sent and is read once the answer has been checked, so the
  // span covers one full trip through the relay and back.
  auto started = std::chrono::steady_clock::now();
  auto w = co_await send_message(*s->stream, hello);
  if (!w) co_return std::move(w).error().context("hole punch");
  auto theirs = co_await read_message(host.executor(), *s->stream, cfg.timeout);
  if (!theirs) co_return std::move(theirs).error();
  if (theirs->type != HolePunch::Type::connect)
    co_return Error("hole punch: expected CONNECT", Errc::invalid_data);
  auto rtt = std::chrono::steady_clock::now() - started;
  HolePunch sync{HolePunch::Type::sync, {}};
  auto ws = co_await send_message(*s->stream, sync);
  if (!ws) co_return std::move(ws).error().context("hole punch");
  // SYNC needs about half a round trip to reach the other side, which dials on its arrival. With a
  // round trip of 80 ms, this side waits 40 ms, and both connects start at nearly the same time.
  asio::steady_timer half(host.executor(), rtt / 2);
  co_await half.async_wait(detail::kAsTuple);
  co_return co_await punch(host, relayed.info().peer, std::move(theirs->observed_addrs), false,
                           cfg.timeout);
}

asio::awaitable<void> initiate(WeakHost weak, ConnectionHandle relayed, Config cfg) {
  Error last("not tried");
  // At least one attempt is made, even when cfg.attempts is 0 or negative. Each opens its own
  // stream and measures the round trip again.
  for (int attempt = 0; attempt < std::max(1, cfg.attempts); ++attempt) {
    // The host is locked afresh for each attempt and let go after it. If it is gone, or the
    // relayed connection has closed, the loop ends without an event.
    auto host = weak.lock();
    if (!host || relayed.is_closed()) co_return;
    auto conn = co_await initiate_once(*host, relayed, cfg);
    if (conn) {
      co_await report(*host, relayed.info().peer, conn->info().id);
      co_return;
    }
    last = std::move(conn).error();
  }
  // Only the last attempt's error is reported, so several failed attempts give one event.
  if (auto host = weak.lock()) co_await report(*host, relayed.info().peer, last);
}

// The side that dialled through the relay: answers CONNECT and dials at once on SYNC.
asio::awaitable<void> respond(WeakHost weak, Config cfg, IncomingStream in) {
  auto host = weak.lock();
  if (!host) co_return;
  if (!is_relayed(in.connection.remote_addr)) co_return;  // only relayed connections upgrade
  auto theirs = co_await read_message(host->executor(), *in.stream, cfg.timeout);
  // A failure up to and including the wait for SYNC ends the exchange without an event; only the
  // outcome of the punch itself is reported on this side.
  if (!theirs || theirs->type != HolePunch::Type::connect) co_return;
  HolePunch hello{HolePunch::Type::connect, offered_addrs(*host, cfg)};
  auto w = co_await send_message(*in.stream, hello);
  if (!w) co_return;
  auto sync = co_await read_message(host->executor(), *in.stream, cfg.timeout);
  if (!sync || sync->type != HolePunch::Type::sync) co_return;
  // The addresses come from the earlier CONNECT; those in a SYNC are not used.
  auto conn = co_await punch(*host, in.connection.peer, std::move(theirs->observed_addrs), true,
                             cfg.timeout);
  Result<ConnectionId> outcome =
      conn ? Result<ConnectionId>(conn->info().id) : Result<ConnectionId>(std::move(conn).error());
  co_await report(*host, in.connection.peer, std::move(outcome));
}

}  // namespace

Behaviour::Behaviour(Host host, Config config) : host_(std::move(host)) {
  // The callbacks stored in the host capture a weak handle, so that they do not themselves keep it
  // alive.
  WeakHost weak = host_.weak();
  host_.set_stream_handler(
      std::string(kProtocolId),
      [weak, config](IncomingStream in) { return respond(weak, config, std::move(in)); }, false);
  host_.add_connection_hook([weak, config](ConnectionHandle conn) -> asio::awaitable<void> {
    // Only the receiving end of a relayed connection starts the exchange; the dialling end waits
    // in respond, so the two do not both initiate. A direct connection needs no punch.
    if (conn.info().outbound || !is_relayed(conn.info().remote_addr)) co_return;
    co_await initiate(weak, std::move(conn), config);
  });
}

}  // namespace zelk::p2p::dcutr
