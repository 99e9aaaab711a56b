/*
 * Lets two peers describe themselves to each other in a length-prefixed protobuf message: it
 * answers a peer that asks, accepts a description a peer pushes, and asks on each new connection,
 * again after every interval. Behaviour's constructor wires these paths into the host as two
 * stream handlers and a connection hook, which capture a WeakHost and a copy of the config and so
 * never touch the Behaviour object. What a peer sends runs through decode, is compared with the
 * connection's peer id when it carries a key, and ends up as address book entries and an event on
 * the host.
 */
#include "p2p/identify.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/stream_io.h"
#include "p2p/detail/async.h"
#include "p2p/detail/frames.h"
#include "p2p/protobuf.h"
#include "p2p/varint.h"

namespace zelk::p2p::identify {

namespace asio = boost::asio;

namespace {

// encode and decode share these numbers, and they are the wire format: changing one breaks the
// exchange with other peers.
constexpr std::uint32_t kFieldPublicKey = 1;
constexpr std::uint32_t kFieldListenAddrs = 2;
constexpr std::uint32_t kFieldProtocols = 3;
constexpr std::uint32_t kFieldObservedAddr = 4;
constexpr std::uint32_t kFieldProtocolVersion = 5;
constexpr std::uint32_t kFieldAgentVersion = 6;

// Pushed messages and answers to our own question both come through here, so one limit of 64 *
// 1024 = 65536 bytes holds for both.
asio::awaitable<Result<std::vector<std::uint8_t>>> read_prefixed(net::ByteStream& stream) {
  co_return co_await detail::read_length_prefixed(stream, kMaxMessage, "identify");
}

// Built anew for each message, so listeners and handlers added since the last one are included.
// observed_addr stays unset because it differs per connection; answer fills it in.
IdentifyInfo local_info(const Host& host, const Config& cfg) {
  IdentifyInfo info;
  info.public_key = host.keypair().public_key();
  info.protocol_version = cfg.protocol_version;
  info.agent_version = cfg.agent_version;
  info.listen_addrs = host.current_listen_addrs();
  // Merges without repeats: listen addresses A, B and external addresses B, C give A, B, C.
  for (auto& a : host.external_addresses())
    if (std::find(info.listen_addrs.begin(), info.listen_addrs.end(), a) == info.listen_addrs.end())
      info.listen_addrs.push_back(std::move(a));
  info.protocols = host.protocols();
  return info;
}

asio::awaitable<void> answer(WeakHost weak, Config cfg, IncomingStream in) {
  auto host = weak.lock();
  if (!host) co_return;
  IdentifyInfo info = local_info(*host, cfg);
  // The address this connection comes from is how the asking peer learns what it looks like from
  // outside.
  info.observed_addr = in.connection.remote_addr;
  // Bounds the write, so a peer that stops reading cannot hold this coroutine and its host
  // reference past the timeout.
  detail::Watchdog watchdog(host->executor(), cfg.timeout, *in.stream);
  auto framed = encode(info);
  auto w = co_await detail::write_length_prefixed(*in.stream, framed);
  // The write side is closed in order only after a complete message; after a failed write there is
  // nothing to finish.
  if (w) co_await in.stream->shutdown_write();
}

asio::awaitable<void> receive_push(WeakHost weak, Config cfg, IncomingStream in) {
  auto host = weak.lock();
  if (!host) co_return;
  Result<std::vector<std::uint8_t>> msg = Error("not read");
  {
    // The scope ends the watchdog with the read. The emits below may wait long on a full event
    // queue, and that time must not count against the peer.
    detail::Watchdog watchdog(host->executor(), cfg.timeout, *in.stream);
    msg = co_await read_prefixed(*in.stream);
  }
  // A read error is carried over into info, so failed reads, failed decodes and a wrong key all
  // leave through the one branch below.
  Result<IdentifyInfo> info = msg ? decode(*msg) : Result<IdentifyInfo>(std::move(msg).error());
  if (info && info->public_key && info->public_key->to_peer_id() != in.connection.peer)
    info = Error("identify: pushed key does not match the peer", Errc::permission_denied);
  if (!info) {
    {
      HostEvent ev = IdentifyFailed{in.connection.peer, in.connection.id, std::move(info).error()};
      co_await host->emit(std::move(ev));
    }
    co_return;
  }
  // Awaited before the event goes out, so whoever reacts to IdentifyReceived can already dial the
  // peer. The list is passed as a copy because the event then takes the whole info.
  if (!info->listen_addrs.empty())
    co_await host->add_addresses(in.connection.peer, info->listen_addrs);
  {
    HostEvent ev = IdentifyReceived{in.connection.peer, in.connection.id, std::move(*info), true};
    co_await host->emit(std::move(ev));
  }
}

asio::awaitable<Result<IdentifyInfo>> identify_once(Host& host, const Config& cfg,
                                                    const ConnectionHandle& conn) {
  // A local of this frame, since open_stream reads the list while it negotiates. keep_alive is
  // false so that periodic questions do not keep an idle connection open.
  std::vector<std::string> protocols{std::string(kProtocolId)};
  auto s = co_await conn.open_stream(protocols, false);
  if (!s) co_return std::move(s).error();
  Result<IdentifyInfo> info = Error("not read");
  {
    detail::Watchdog watchdog(host.executor(), cfg.timeout, *s->stream);
    info = co_await read_info(*s->stream);
    // When the watchdog has ended the read, the stream's own error says little, so it is replaced
    // by timed_out. A read that succeeded is kept even if the watchdog fired.
    if (!info && watchdog.fired()) info = Error("identify: timed out", Errc::timed_out);
  }
  // A message without a key is accepted; one with a key must hash to the peer this connection
  // belongs to.
  if (info && info->public_key && info->public_key->to_peer_id() != conn.info().peer)
    co_return Error("identify: key does not match the peer", Errc::permission_denied);
  co_return info;
}

asio::awaitable<void> identify_connection(WeakHost weak, Config cfg, ConnectionHandle conn) {
  for (;;) {
    auto host = weak.lock();
    if (!host || conn.is_closed()) co_return;
    auto info = co_await identify_once(*host, cfg, conn);
    // A connection that closed during the exchange ends the loop without an IdentifyFailed event.
    if (conn.is_closed()) co_return;
    if (info) {
      if (!info->listen_addrs.empty())
        co_await host->add_addresses(conn.info().peer, info->listen_addrs);
      {
        HostEvent ev = IdentifyReceived{conn.info().peer, conn.info().id, std::move(*info), false};
        co_await host->emit(std::move(ev));
      }
    } else {
      {
        HostEvent ev = IdentifyFailed{conn.info().peer, conn.info().id, std::move(info).error()};
        co_await host->emit(std::move(ev));
      }
    }
    // The timer needs the host's executor, so it is created before the host reference is dropped.
    asio::steady_timer next(host->executor(), cfg.interval);
    host.reset();  // do not hold the host across the wait
    co_await next.async_wait(detail::kAsTuple);
    // The wait hands back its error as a value, so a cancelled wait looks like an expired one.
    // Without this check the loop would go round again on a closing connection.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

// Takes a strong Host by value, so the swarm stays alive until this push ends. A peer that does
// not accept the push protocol is passed over silently.
asio::awaitable<void> push_to(Host host, Config cfg, PeerId peer) {
  std::vector<std::string> protocols{std::string(kPushProtocolId)};
  auto s = co_await host.open_stream(peer, protocols, false);
  if (!s) co_return;
  IdentifyInfo info = local_info(host, cfg);
  detail::Watchdog watchdog(host.executor(), cfg.timeout, *s->stream);
  auto framed = encode(info);
  auto w = co_await detail::write_length_prefixed(*s->stream, framed);
  if (w) co_await s->stream->shutdown_write();
}

}  // namespace

// Unset optional fields are left out, and lists are written as one field per entry: three
// protocols make three kFieldProtocols fields.
std::vector<std::uint8_t> encode(const IdentifyInfo& info) {
  ProtoWriter w;
  if (info.public_key) w.bytes(kFieldPublicKey, info.public_key->encode_protobuf());
  for (const auto& a : info.listen_addrs) w.bytes(kFieldListenAddrs, a.to_bytes());
  for (const auto& p : info.protocols) w.string(kFieldProtocols, p);
  if (info.observed_addr) w.bytes(kFieldObservedAddr, info.observed_addr->to_bytes());
  w.string(kFieldProtocolVersion, info.protocol_version);
  w.string(kFieldAgentVersion, info.agent_version);
  return w.take();
}

// Repeated addresses and protocols accumulate in order, while for the other fields the last
// occurrence wins. A malformed key fails the whole message, whereas a malformed address costs just
// that address.
Result<IdentifyInfo> decode(std::span<const std::uint8_t> bytes) {
  IdentifyInfo info;
  ProtoReader r(bytes);
  ProtoField f;
  for (;;) {
    auto more = r.next(f);
    if (!more) return std::move(more).error().context("identify");
    if (!*more) break;
    // The fields handled here are all length-delimited, so a known number with another wire type
    // is skipped like an unknown field.
    if (f.type != WireType::length) continue;
    switch (f.number) {
      case kFieldPublicKey: {
        auto key = PublicKey::decode_protobuf(f.bytes);
        if (!key) return std::move(key).error().context("identify: public key");
        info.public_key = *key;
        break;
      }
      case kFieldListenAddrs:
        if (auto a = Multiaddr::from_bytes(f.bytes)) info.listen_addrs.push_back(std::move(*a));
        break;
      case kFieldProtocols:
        info.protocols.emplace_back(f.text());
        break;
      case kFieldObservedAddr:
        if (auto a = Multiaddr::from_bytes(f.bytes)) info.observed_addr = std::move(*a);
        break;
      case kFieldProtocolVersion:
        info.protocol_version = std::string(f.text());
        break;
      case kFieldAgentVersion:
        info.agent_version = std::string(f.text());
        break;
      default:
        break;
    }
  }
  return info;
}

asio::awaitable<Result<IdentifyInfo>> read_info(net::ByteStream& stream) {
  auto msg = co_await read_prefixed(stream);
  // decode adds its own context to its errors, so only the read error gets it here.
  if (!msg) co_return std::move(msg).error().context("identify");
  co_return decode(*msg);
}

Behaviour::Behaviour(Host host, Config config)
    : host_(std::move(host)), config_(std::move(config)) {
  // host_ is a strong handle, so a Behaviour keeps the swarm alive while it exists; the handlers
  // stored in the host must not do so.
  WeakHost weak = host_.weak();
  Config cfg = config_;
  host_.set_stream_handler(
      std::string(kProtocolId),
      [weak, cfg](IncomingStream in) { return answer(weak, cfg, std::move(in)); }, false);
  host_.set_stream_handler(
      std::string(kPushProtocolId),
      [weak, cfg](IncomingStream in) { return receive_push(weak, cfg, std::move(in)); }, false);
  host_.add_connection_hook([weak, cfg](ConnectionHandle conn) {
    return identify_connection(weak, cfg, std::move(conn));
  });
}

// Returns once the pushes have been started, not when they are done. They run side by side, so a
// slow peer does not delay the others, and their failures are not reported.
asio::awaitable<void> Behaviour::push() {
  auto peers = co_await host_.connected_peers();
  for (const auto& p : peers)
    asio::co_spawn(host_.executor(), push_to(host_, config_, p), asio::detached);
}

}  // namespace zelk::p2p::identify
