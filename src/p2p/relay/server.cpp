/*
 * Answers hop requests by granting reservations and by joining a source's stream to a new stream
 * on a reserved target's connection. Connections enter the shared tables through track, which must
 * have recorded one before reserve can succeed on it. For each stream, serve_hop reads one request
 * and passes it to reserve or connect. A circuit opens only toward a peer with an unexpired
 * reservation, and run_circuit then copies bytes both ways until both directions end or its time
 * runs out.
 */
#include "p2p/relay/server.h"

#include <map>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/stream_io.h"
#include "p2p/detail/async.h"
#include "p2p/detail/frames.h"
#include "p2p/relay/messages.h"

namespace zelk::p2p::relay {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The IP address a connection comes from ("" when it has none, e.g. a relayed one).
std::string source_ip(const ConnectionInfo& info) {
  const auto& c = info.remote_addr.components();
  if (c.empty() || (c[0].protocol != Protocol::ip4 && c[0].protocol != Protocol::ip6)) return {};
  return c[0].value_text();
}

// Copies one direction of a circuit until the end of the stream, resetting both sides when
// more than `limit` bytes go through. Returns false when it had to reset.
asio::awaitable<bool> pump_circuit(net::ByteStream& from, net::ByteStream& to,
                                   std::uint64_t limit) {
  std::vector<std::uint8_t> buf(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto r = co_await from.read_some(buf);
    if (r.ec) {
      to.reset();
      co_return false;
    }
    if (r.bytes == 0) {
      co_await to.shutdown_write();
      co_return true;
    }
    total += r.bytes;
    // A limit of 0 means none. The chunk that crosses the limit is not forwarded: with a limit of
    // 100000, reads of 65536 and 40000 bytes make 105536, so only the first goes through.
    if (limit && total > limit) {
      from.reset();
      to.reset();
      co_return false;
    }
    auto w = co_await net::write_all(to, std::span(buf).first(r.bytes));
    if (!w) {
      from.reset();
      co_return false;
    }
  }
}

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(Host h, ServerConfig c)
      : host(h.weak()),
        ex(h.executor()),
        local(h.local_peer_id()),
        key(h.keypair()),
        cfg(c),
        res_per_peer(c.reservation_rate_per_peer),
        res_per_ip(c.reservation_rate_per_ip),
        circ_per_peer(c.circuit_rate_per_peer),
        circ_per_ip(c.circuit_rate_per_ip) {}

  struct ReservationEntry {
    PeerId peer;
    Clock::time_point expires;
    std::shared_ptr<void> hold;  // keeps the connection open while the reservation lasts
  };

  WeakHost host;
  asio::any_io_executor ex;
  PeerId local;
  Keypair key;
  ServerConfig cfg;
  RateLimiter res_per_peer, res_per_ip, circ_per_peer, circ_per_ip;
  bool stopped = false;

  std::unordered_map<ConnectionId, ConnectionHandle> connections;
  std::map<ConnectionId, ReservationEntry> reservations;
  std::size_t circuits = 0;
  // Both ends count: one circuit adds 1 to `circuits`, and here 1 for its source and 1 for its
  // target. Peers at zero are erased, so the map does not grow with every peer ever named.
  std::unordered_map<PeerId, std::size_t> circuits_of;

  // No timer removes entries, so reserve, connect and counts call this before they rely on the
  // table. An entry whose expiry equals `now` is already over. Erasing an entry also releases its
  // hold on the connection.
  void expire(Clock::time_point now) {
    std::erase_if(reservations, [&](const auto& kv) {
      return kv.second.expires <= now || !connections.contains(kv.first);
    });
  }

  std::size_t reservations_of(const PeerId& peer) const {
    std::size_t n = 0;
    for (const auto& [id, r] : reservations)
      if (r.peer == peer) ++n;
    return n;
  }

  // A live connection of `peer` that holds a reservation.
  std::optional<ConnectionHandle> reserved_connection(const PeerId& peer) const {
    for (const auto& [id, r] : reservations) {
      if (r.peer != peer) continue;
      auto c = connections.find(id);
      // A closed connection can still be listed until its track coroutine resumes and removes it.
      if (c != connections.end() && !c->second.is_closed()) return c->second;
    }
    return std::nullopt;
  }

  Limit limit() const {
    return Limit{static_cast<std::uint32_t>(cfg.circuit_duration.count()), cfg.circuit_bytes};
  }

  asio::awaitable<void> report(const PeerId& peer, std::string what) {
    auto h = host.lock();
    if (!h) co_return;
    HostEvent ev = RelayServerEvent{peer, std::move(what)};
    co_await h->emit(std::move(ev));
  }

  static asio::awaitable<Result<void>> reply(net::ByteStream& s, Status status,
                                             std::optional<Reservation> rsv = std::nullopt,
                                             std::optional<Limit> limit = std::nullopt) {
    HopMessage m;
    m.type = HopMessage::Type::status;
    m.status = status;
    m.reservation = std::move(rsv);
    m.limit = limit;
    auto bytes = encode(m);
    co_return co_await detail::write_length_prefixed(s, bytes);
  }

  asio::awaitable<void> serve_hop(IncomingStream in) {
    auto self = shared_from_this();
    Result<std::vector<std::uint8_t>> raw = Error("not read");
    {
      // The inner scope ends the watchdog once the request is read. Left alive, it would go on
      // watching the stream while a circuit runs over it, which may take far longer than
      // message_timeout.
      detail::Watchdog watchdog(ex, cfg.message_timeout, *in.stream);
      raw = co_await detail::read_length_prefixed(*in.stream, kMaxMessage, "relay hop");
    }
    if (!raw) co_return;
    auto msg = decode_hop(*raw);
    if (!msg) {
      co_await reply(*in.stream, Status::malformed_message);
      co_return;
    }
    if (msg->type == HopMessage::Type::reserve) {
      co_await reserve(std::move(in));
    } else if (msg->type == HopMessage::Type::connect) {
      if (!msg->peer) {
        co_await reply(*in.stream, Status::malformed_message);
        co_return;
      }
      co_await connect(std::move(in), msg->peer->id);
    } else {
      co_await reply(*in.stream, Status::unexpected_message);
    }
  }

  asio::awaitable<void> reserve(IncomingStream in) {
    const auto& info = in.connection;
    auto now = Clock::now();
    expire(now);
    std::string ip = source_ip(info);
    std::string peer_key = info.peer.to_string();
    Status status = Status::ok;
    // A renewal reuses its entry, so the caps do not apply to it, though it still needs a permit
    // from both limiters. With the default cap of 8, a peer holding 8 can renew them but not add a
    // ninth.
    bool renewal = reservations.contains(info.id);
    if (is_relayed(info.remote_addr)) {
      status = Status::permission_denied;
    } else if (!renewal && (reservations.size() >= cfg.max_reservations ||
                            reservations_of(info.peer) >= cfg.max_reservations_per_peer)) {
      status = Status::reservation_refused;
    } else if (!res_per_peer.allows(peer_key, now) || !res_per_ip.allows(ip, now)) {
      status = Status::reservation_refused;
    }
    if (status != Status::ok) {
      co_await reply(*in.stream, status);
      co_await report(info.peer, "reservation denied: " + status_name(status));
      co_return;
    }
    // Both limiters were asked before either permit is taken, so a request refused by one costs
    // nothing in the other.
    res_per_peer.take(peer_key, now);
    res_per_ip.take(ip, now);
    // An entry for an untracked connection would have nothing to hold open and no track coroutine
    // to erase it.
    auto conn = connections.find(info.id);
    if (conn == connections.end()) co_return;  // the connection is already gone
    auto& entry = reservations[info.id];
    entry.peer = info.peer;
    entry.expires = now + cfg.reservation_duration;
    if (!entry.hold) entry.hold = conn->second.hold_open();

    Reservation rsv;
    // The peer gets wall-clock time, which it can compare with its own clock, while the entry
    // expires by the steady clock, which clock adjustments do not move.
    auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    rsv.expire = static_cast<std::uint64_t>(unix_now) + cfg.reservation_duration.count();
    if (auto h = host.lock()) {
      for (auto a : h->current_listen_addrs()) {
        if (is_relayed(a)) continue;
        rsv.addrs.push_back(a.push_p2p(local));
      }
    }
    // The voucher carries the same expiry as the reservation, and must be made before `rsv` is
    // moved into the reply.
    rsv.voucher = sign_voucher(key, Voucher{local, info.peer, rsv.expire});
    auto sent = co_await reply(*in.stream, Status::ok, std::move(rsv), limit());
    if (sent) co_await in.stream->shutdown_write();
    co_await report(info.peer, renewal ? "reservation renewed" : "reservation accepted");
  }

  asio::awaitable<void> connect(IncomingStream in, PeerId dst) {
    const auto& info = in.connection;
    auto now = Clock::now();
    expire(now);
    std::string ip = source_ip(info);
    std::string src_key = info.peer.to_string();
    Status status = Status::ok;
    std::optional<ConnectionHandle> target;
    if (is_relayed(info.remote_addr)) {
      status = Status::permission_denied;
    } else if (circuits >= cfg.max_circuits ||
               circuits_of[info.peer] >= cfg.max_circuits_per_peer ||
               circuits_of[dst] >= cfg.max_circuits_per_peer) {
      status = Status::resource_limit_exceeded;
    } else if (!circ_per_peer.allows(src_key, now) || !circ_per_ip.allows(ip, now)) {
      status = Status::resource_limit_exceeded;
    } else if (!(target = reserved_connection(dst))) {
      status = Status::no_reservation;
    }
    if (status == Status::ok) {
      circ_per_peer.take(src_key, now);
      circ_per_ip.take(ip, now);
    }
    // The checks above use operator[], which adds a zero entry for an unknown peer; such entries
    // go before the first co_await.
    if (circuits_of[info.peer] == 0) circuits_of.erase(info.peer);
    if (circuits_of[dst] == 0) circuits_of.erase(dst);
    if (status != Status::ok) {
      co_await reply(*in.stream, status);
      co_await report(info.peer,
                      "circuit to " + dst.to_string() + " denied: " + status_name(status));
      co_return;
    }
    // The circuit counts from here, while the stop exchange is still going on.
    PeerId src = info.peer;  // `in` moves on below
    // No co_await separates the limit checks from these increments, so another connect coroutine
    // on the same thread cannot take the last free slot in between.
    ++circuits;
    ++circuits_of[src];
    ++circuits_of[dst];
    co_await run_circuit(std::move(in), *target, dst);
    --circuits;
    // When source and target are the same peer, its one circuit counted twice, and the two passes
    // take it from 2 to 1 to 0, erasing the entry only at the end.
    for (const PeerId& p : {src, dst})
      if (--circuits_of[p] == 0) circuits_of.erase(p);
  }

  asio::awaitable<Result<std::unique_ptr<net::ByteStream>>> stop_connect(ConnectionHandle target,
                                                                         PeerId src) {
    std::vector<std::string> protocols{std::string(kStopProtocol)};
    auto s = co_await target.open_stream(protocols);
    if (!s) co_return std::move(s).error();
    StopMessage m;
    m.type = StopMessage::Type::connect;
    m.peer = PeerInfo{std::move(src), {}};
    m.limit = limit();
    auto bytes = encode(m);
    detail::Watchdog watchdog(ex, cfg.message_timeout, *s->stream);
    auto w = co_await detail::write_length_prefixed(*s->stream, bytes);
    if (!w) co_return std::move(w).error();
    auto raw = co_await detail::read_length_prefixed(*s->stream, kMaxMessage, "relay stop");
    if (!raw) co_return std::move(raw).error();
    auto answer = decode_stop(*raw);
    if (!answer) co_return std::move(answer).error();
    // An answer without a status is a refusal too, since an empty optional never equals
    // Status::ok.
    if (answer->type != StopMessage::Type::status || answer->status != Status::ok)
      co_return Error(
          "target refused the circuit: " + status_name(answer->status.value_or(Status::unused)),
          Errc::permission_denied);
    co_return std::move(s->stream);
  }

  asio::awaitable<void> run_circuit(IncomingStream in, ConnectionHandle target, PeerId dst) {
    using namespace asio::experimental::awaitable_operators;
    PeerId src = in.connection.peer;
    auto stop = co_await stop_connect(target, src);
    if (!stop) {
      co_await reply(*in.stream, Status::connection_failed);
      co_await report(src, "circuit to " + dst.to_string() + " failed: " + stop.error().message());
      co_return;
    }
    auto ok = co_await reply(*in.stream, Status::ok, std::nullopt, limit());
    if (!ok) co_return;
    co_await report(src, "circuit to " + dst.to_string() + " opened");
    auto& a = *in.stream;
    auto& b = **stop;
    asio::steady_timer lifetime(ex, cfg.circuit_duration);
    // The && waits for both pumps, so a half-closed circuit goes on in the other direction. Only
    // an exception makes it cancel the other pump; a returned false does not, which is why the
    // pumps reset streams themselves.
    auto both = pump_circuit(a, b, cfg.circuit_bytes) && pump_circuit(b, a, cfg.circuit_bytes);
    auto outcome = co_await (std::move(both) || lifetime.async_wait(detail::kAsTuple));
    // Index 1 means the timer finished first. The pumps have been cancelled by then, and the
    // resets tell both ends that the circuit was cut.
    if (outcome.index() == 1) {
      a.reset();
      b.reset();
    }
    co_await report(src, "circuit to " + dst.to_string() + " closed");
  }

  asio::awaitable<void> track(ConnectionHandle conn) {
    // Declared before `forget`, so it is destroyed after it and the raw pointer in Forget stays
    // valid.
    auto self = shared_from_this();
    ConnectionId id = conn.info().id;
    connections.emplace(id, conn);
    // A destructor does the cleanup so that it also runs when the wait throws or the coroutine is
    // destroyed while suspended.
    struct Forget {
      State* st;
      ConnectionId id;
      ~Forget() {
        st->connections.erase(id);
        st->reservations.erase(id);
      }
    } forget{this, id};
    co_await conn.wait_closed();
  }
};

Server::Server(Host host, ServerConfig config) : state_(std::make_shared<State>(host, config)) {
  // The host stores both callbacks; a shared pointer in them would keep State alive for as long as
  // they are stored.
  std::weak_ptr<State> weak = state_;
  host.set_stream_handler(std::string(kHopProtocol),
                          [weak](IncomingStream in) -> asio::awaitable<void> {
                            auto st = weak.lock();
                            if (!st) co_return;
                            co_await st->serve_hop(std::move(in));
                          });
  host.add_connection_hook([weak](ConnectionHandle conn) -> asio::awaitable<void> {
    auto st = weak.lock();
    if (!st) co_return;
    co_await st->track(std::move(conn));
  });
}

Server::~Server() {
  if (auto h = state_->host.lock()) h->remove_stream_handler(std::string(kHopProtocol));
  // A track coroutine owns State for as long as its connection is open, so State can outlive the
  // server. Clearing the table here releases the holds now instead of when the last such coroutine
  // ends.
  state_->reservations.clear();
}

Server::Counts Server::counts() const {
  state_->expire(Clock::now());
  return Counts{state_->reservations.size(), state_->circuits};
}

}  // namespace zelk::p2p::relay
