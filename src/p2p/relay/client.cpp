/*
 * Lets a host dial and listen through relays. The Client installs one shared State as a transport
 * and as the stop protocol's handler. dial() asks a relay for a circuit over a hop stream and
 * returns that same stream as the raw connection. listen() obtains a reservation and starts
 * keep_reservation() to renew it; serve_stop() matches each stop stream to an open listener and
 * queues it for CircuitListener::accept(). These share a CircuitListenerState, whose close() fails
 * accept() and wakes the renewal task so that it ends.
 */
#include "p2p/relay/client.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include "p2p/detail/async.h"
#include "p2p/detail/frames.h"

namespace zelk::p2p::relay {

namespace asio = boost::asio;

// An address split at its "/p2p-circuit": the relay part and what follows. Outside the
// anonymous namespace: the coroutine frames of Client::State's dial and listen hold one.
struct CircuitParts {
  // What comes before the marker; not empty once split_circuit() has succeeded.
  Multiaddr relay;
  // Names the peer to reach when dialling, and is empty in an address to listen on.
  Multiaddr after;
};

namespace {

// The first circuit marker splits the address and is kept in neither part:
// "<addr>/p2p/R/p2p-circuit/p2p/D" gives relay "<addr>/p2p/R" and after "/p2p/D". An address that
// begins with the marker has no relay part and is refused; a second marker stays in `after`, where
// is_relayed() tests for it.
Result<CircuitParts> split_circuit(const Multiaddr& addr) {
  CircuitParts parts;
  bool seen = false;
  for (const auto& c : addr.components()) {
    if (!seen && c.protocol == Protocol::p2p_circuit) {
      seen = true;
      continue;
    }
    (seen ? parts.after : parts.relay).push(c.protocol, c.value);
  }
  if (!seen) return Error("not a relay circuit address: " + addr.to_string(), Errc::unsupported);
  if (parts.relay.empty() || is_relayed(parts.relay) || is_relayed(parts.after))
    return Error("unsupported relay circuit address: " + addr.to_string(), Errc::unsupported);
  return parts;
}

// "<relay's address>/p2p/<relay>/p2p-circuit": how a relayed connection's far end looks.
Multiaddr circuit_base(const Multiaddr& relay_addr, const PeerId& relay) {
  // Adds the relay's id only when the address carries none, so that it does not appear twice.
  Multiaddr m = relay_addr.peer_id() ? relay_addr : Multiaddr(relay_addr).push_p2p(relay);
  m.push(Protocol::p2p_circuit);
  return m;
}

// Sends one request and reads one reply under a single timeout: the watchdog covers the write and
// the read together. Its scope ends with this call, before dial() hands the stream on as a
// connection.
asio::awaitable<Result<std::vector<std::uint8_t>>> hop_exchange(net::ByteStream& s,
                                                                const HopMessage& m,
                                                                std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  detail::Watchdog watchdog(ex, timeout, s);
  auto bytes = encode(m);
  auto w = co_await detail::write_length_prefixed(s, bytes);
  if (!w) co_return std::move(w).error().context("relay hop");
  auto r = co_await detail::read_length_prefixed(s, kMaxMessage, "relay hop");
  // fired() tells a read cut short by the timeout from one that failed by itself.
  if (!r && watchdog.fired()) co_return Error("relay hop: timed out", Errc::timed_out);
  co_return r;
}

}  // namespace

// Opens a new hop stream for each call, so the first reservation and later renewals take the same
// path over one connection.
asio::awaitable<Result<ReservationInfo>> reserve(const ConnectionHandle& relay,
                                                 std::chrono::milliseconds timeout) {
  std::vector<std::string> protocols{std::string(kHopProtocol)};
  auto s = co_await relay.open_stream(protocols);
  if (!s) co_return std::move(s).error().context("reserve");
  HopMessage ask;
  ask.type = HopMessage::Type::reserve;
  auto raw = co_await hop_exchange(*s->stream, ask, timeout);
  if (!raw) co_return std::move(raw).error().context("reserve");
  auto msg = decode_hop(*raw);
  if (!msg) co_return std::move(msg).error().context("reserve");
  if (msg->type != HopMessage::Type::status)
    co_return Error("reserve: unexpected answer", Errc::invalid_data);
  // A missing status counts as `unused`, which is not ok, so it is reported as "reservation
  // refused: UNUSED".
  Status st = msg->status.value_or(Status::unused);
  if (st != Status::ok)
    co_return Error("reservation refused: " + status_name(st), Errc::permission_denied);
  if (!msg->reservation) co_return Error("reserve: no reservation in answer", Errc::invalid_data);
  const PeerId& relay_peer = relay.info().peer;
  // The voucher is optional. open_voucher() shows that the relay it names signed it; the
  // comparison below ties that name to the peer of this connection, and its expiry to the one
  // renewals are timed by.
  if (!msg->reservation->voucher.empty()) {
    auto v = open_voucher(msg->reservation->voucher);
    if (!v) co_return std::move(v).error().context("reserve");
    if (v->relay != relay_peer || v->expiration != msg->reservation->expire)
      co_return Error("reserve: voucher does not match the reservation", Errc::invalid_data);
  }
  co_return ReservationInfo{relay_peer, std::move(*msg->reservation), msg->limit};
}

// One listener through one relay.
struct CircuitListenerState {
  // `wake` starts with an expiry that is never reached; keep_reservation() sets a real one each
  // round.
  CircuitListenerState(const asio::any_io_executor& ex, std::size_t capacity)
      : pending(ex, capacity), wake(ex, asio::steady_timer::time_point::max()) {}
  PeerId relay;
  // listen() puts at least one address here, which serve_stop() relies on when it calls front().
  std::vector<Multiaddr> addrs;
  // Circuits from serve_stop() waiting for accept(), at most ClientConfig::pending_circuits of
  // them.
  asio::experimental::channel<void(boost::system::error_code, RawConnection)> pending;
  asio::steady_timer wake;  // cancelled to stop the renewal task
  // Comes from the relay connection's hold_open() and is released by close().
  std::shared_ptr<void> hold;
  bool closed = false;
  std::string cause = "listener closed";

  // Only the first call has an effect, so a listener destroyed after a lost reservation keeps the
  // original cause. The flag and the cause are set before the channel and the timer are released,
  // so the coroutines this wakes see both.
  void close(std::string why) {
    if (closed) return;
    closed = true;
    cause = std::move(why);
    pending.close();
    wake.cancel();
    hold.reset();
  }
};

// The handle that listen() gives out. The renewal task shares its state, so the destructor must
// call close(): letting go of the pointer alone would leave the renewals running.
class CircuitListener final : public TransportListener {
 public:
  explicit CircuitListener(std::shared_ptr<CircuitListenerState> st) : st_(std::move(st)) {}
  ~CircuitListener() override { st_->close("listener closed"); }

  std::vector<Multiaddr> addrs() const override { return st_->addrs; }

  asio::awaitable<Result<RawConnection>> accept() override {
    // Keeps the state alive if the listener is destroyed during the wait.
    auto st = st_;
    auto [ec, raw] = co_await st->pending.async_receive(detail::kAsTuple);
    if (ec) co_return Error(st->cause, Errc::cancelled);
    co_return std::move(raw);
  }

  void close() override { st_->close("listener closed"); }

 private:
  std::shared_ptr<CircuitListenerState> st_;
};

// Refers to the host weakly, because the host is given a pointer to this object and strong
// references both ways would form a cycle. dial(), listen(), keep_reservation() and serve_stop()
// hold the object through shared_from_this() across their waits.
struct Client::State : Transport, std::enable_shared_from_this<Client::State> {
  State(Host h, ClientConfig c) : host(h.weak()), ex(h.executor()), cfg(c) {}

  WeakHost host;
  asio::any_io_executor ex;
  ClientConfig cfg;
  // Weak, so this list does not keep a closed listener alive; listen() prunes the expired entries.
  std::vector<std::weak_ptr<CircuitListenerState>> listeners;

  // What follows the marker separates the two uses: "<relay>/p2p-circuit/p2p/D" can be dialled,
  // "<relay>/p2p-circuit" can be listened on.
  bool can_dial(const Multiaddr& addr) const override {
    auto p = split_circuit(addr);
    return p && p->after.peer_id().has_value();
  }
  bool can_listen(const Multiaddr& addr) const override {
    auto p = split_circuit(addr);
    return p && p->after.empty();
  }

  // Does nothing once the host is gone. `relay` is a reference, so callers must await this
  // directly and keep the id alive until it returns.
  asio::awaitable<void> report(const PeerId& relay, std::string what) {
    auto h = host.lock();
    if (!h) co_return;
    HostEvent ev = RelayClientEvent{relay, std::move(what)};
    co_await h->emit(std::move(ev));
  }

  asio::awaitable<Result<ConnectionHandle>> relay_connection(const Multiaddr& relay_addr) {
    auto h = host.lock();
    if (!h) co_return Error("host is shut down", Errc::cancelled);
    auto conn = co_await h->dial_connection(relay_addr);
    if (!conn) co_return std::move(conn).error();
    // Tests the connection obtained, not the address asked for: one that itself runs through a
    // relay is refused, so circuits are not nested.
    if (is_relayed(conn->info().remote_addr))
      co_return Error("no direct connection to the relay", Errc::unsupported);
    co_return conn;
  }

  asio::awaitable<Result<RawConnection>> dial(const Multiaddr& addr) override {
    auto self = shared_from_this();
    auto parts = split_circuit(addr);
    if (!parts) co_return std::move(parts).error();
    auto dst = parts->after.peer_id();
    if (!dst) co_return Error("no peer to reach in " + addr.to_string(), Errc::unsupported);
    auto conn = co_await relay_connection(parts->relay);
    if (!conn) co_return std::move(conn).error().context("relay");
    std::vector<std::string> protocols{std::string(kHopProtocol)};
    auto s = co_await conn->open_stream(protocols);
    if (!s) co_return std::move(s).error().context("relay");
    HopMessage ask;
    ask.type = HopMessage::Type::connect;
    // Only the id is sent, with an empty address list; the relay finds the peer by its
    // reservation.
    ask.peer = PeerInfo{*dst, {}};
    auto raw = co_await hop_exchange(*s->stream, ask, cfg.message_timeout);
    if (!raw) co_return std::move(raw).error().context("relay");
    auto msg = decode_hop(*raw);
    if (!msg) co_return std::move(msg).error().context("relay");
    Status st = msg->status.value_or(Status::unused);
    if (msg->type != HopMessage::Type::status || st != Status::ok)
      co_return Error("relay refused the circuit: " + status_name(st), Errc::other);
    RawConnection out;
    // The hop stream becomes the circuit: after the ok status, the bytes on it come from the far
    // peer.
    out.stream = std::move(s->stream);
    out.remote_addr = circuit_base(conn->info().remote_addr, conn->info().peer);
    out.local_addr = conn->info().local_addr;
    co_return out;
  }

  asio::awaitable<Result<std::unique_ptr<TransportListener>>> listen(
      const Multiaddr& addr) override {
    auto self = shared_from_this();
    auto parts = split_circuit(addr);
    if (!parts) co_return std::move(parts).error();
    auto conn = co_await relay_connection(parts->relay);
    if (!conn) co_return std::move(conn).error().context("relay");
    auto rsv = co_await reserve(*conn, cfg.message_timeout);
    if (!rsv) {
      co_await report(conn->info().peer, "reservation failed: " + rsv.error().message());
      co_return std::move(rsv).error();
    }
    auto st = std::make_shared<CircuitListenerState>(ex, cfg.pending_circuits);
    st->relay = conn->info().peer;
    st->hold = conn->hold_open();
    // Turns the relay's own addresses into circuit addresses, so "<a>" becomes
    // "<a>/p2p/R/p2p-circuit". Those that are relayed themselves or carry another peer's id are
    // skipped.
    for (const auto& a : rsv->reservation.addrs) {
      if (is_relayed(a)) continue;
      auto id = a.peer_id();
      if (id && *id != st->relay) continue;
      st->addrs.push_back(circuit_base(a, st->relay));
    }
    // With no usable address from the relay, the one the caller gave is announced, so the list is
    // not empty.
    if (st->addrs.empty()) st->addrs.push_back(circuit_base(parts->relay, st->relay));
    std::erase_if(listeners, [](const auto& w) { return w.expired(); });
    // Registered before the wait in report(), so a circuit that arrives meanwhile finds its
    // listener.
    listeners.push_back(st);
    asio::co_spawn(ex, keep_reservation(st, *conn, rsv->reservation.expire), asio::detached);
    co_await report(st->relay, "reservation accepted");
    co_return std::make_unique<CircuitListener>(st);
  }

  // Renews the reservation before it expires; closes the listener when the relay connection
  // ends or a renewal fails.
  asio::awaitable<void> keep_reservation(std::shared_ptr<CircuitListenerState> st,
                                         ConnectionHandle conn, std::uint64_t expire) {
    using namespace asio::experimental::awaitable_operators;
    // The task is detached and so holds the State itself. ~Client() closes the listeners, which
    // ends the task and drops this reference.
    auto self = shared_from_this();
    while (!st->closed) {
      auto unix_now =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
      // The expiry is wall-clock time but the timer is steady, so the remaining time is worked out
      // again each round. An expiry in the past gives 0 instead of wrapping around.
      auto left = std::chrono::seconds(expire > unix_now ? expire - unix_now : 0);
      // Sleeps for three quarters of the time left: with 3600 s left it renews after 2700 s, with
      // 900 s to spare. The division is in whole seconds, so 1 s left gives 0; the floor of one
      // second keeps such short times from becoming a busy loop.
      st->wake.expires_after(
          std::max<std::chrono::steady_clock::duration>(left * 3 / 4, std::chrono::seconds(1)));
      // Ends when the connection closes, the timer expires or close() cancels it. The tuple form
      // makes a cancelled timer an ordinary result; as an exception, it would leave `||` waiting
      // for the connection.
      co_await (conn.wait_closed() || st->wake.async_wait(detail::kAsTuple));
      // Tested first, so a listener that was closed on purpose ends without a "reservation lost"
      // event.
      if (st->closed) break;
      if (conn.is_closed()) {
        // Closes before reporting, so accept() fails with this cause without waiting for the event
        // to be delivered.
        st->close("relay connection closed");
        co_await report(st->relay, "reservation lost: relay connection closed");
        break;
      }
      auto rsv = co_await reserve(conn, cfg.message_timeout);
      if (!rsv) {
        st->close("reservation renewal failed: " + rsv.error().message());
        co_await report(st->relay, "reservation lost: " + rsv.error().message());
        break;
      }
      expire = rsv->reservation.expire;
      co_await report(st->relay, "reservation renewed");
    }
  }

  // Skips closed listeners, which their renewal task or handle may still keep alive. If several
  // are open for one relay, the one registered first is returned.
  std::shared_ptr<CircuitListenerState> listener_for(const PeerId& relay) {
    for (auto& w : listeners) {
      auto st = w.lock();
      if (st && !st->closed && st->relay == relay) return st;
    }
    return nullptr;
  }

  asio::awaitable<void> serve_stop(IncomingStream in) {
    auto self = shared_from_this();
    Result<std::vector<std::uint8_t>> raw = Error("not read");
    {
      // The inner scope ends the watchdog right after the read, because the stream may go on as a
      // long-lived circuit that this timeout must not cut.
      detail::Watchdog watchdog(ex, cfg.message_timeout, *in.stream);
      raw = co_await detail::read_length_prefixed(*in.stream, kMaxMessage, "relay stop");
    }
    // Without a readable request the stream is dropped unanswered.
    if (!raw) co_return;
    auto msg = decode_stop(*raw);
    StopMessage answer;
    answer.type = StopMessage::Type::status;
    std::shared_ptr<CircuitListenerState> st;
    // The order decides the answer: a status message without a peer is malformed, one with a peer
    // is unexpected. The listener is looked up by the peer of the connection, which is the relay,
    // not by anything the message says. `st` is set exactly when the status is ok.
    if (!msg || !msg->peer) {
      answer.status = Status::malformed_message;
    } else if (msg->type != StopMessage::Type::connect) {
      answer.status = Status::unexpected_message;
    } else if (!(st = listener_for(in.connection.peer))) {
      answer.status = Status::no_reservation;
    } else {
      answer.status = Status::ok;
    }
    // The answer must go out before the stream is queued, since whatever follows it belongs to the
    // circuit.
    auto bytes = encode(answer);
    auto w = co_await detail::write_length_prefixed(*in.stream, bytes);
    if (!w || answer.status != Status::ok) co_return;
    RawConnection conn;
    // With relay R and source S the remote address ends in "/p2p/R/p2p-circuit/p2p/S".
    conn.remote_addr = circuit_base(in.connection.remote_addr, in.connection.peer);
    conn.remote_addr.push_p2p(msg->peer->id);
    conn.local_addr = st->addrs.front();
    conn.stream = std::move(in.stream);
    // A full queue drops the circuit (the host is not taking connections fast enough).
    st->pending.try_send(boost::system::error_code{}, std::move(conn));
  }
};

Client::Client(Host host, ClientConfig config) : state_(std::make_shared<State>(host, config)) {
  // The handler holds the State weakly, so a stop stream that arrives after the Client and its
  // tasks are gone is dropped.
  std::weak_ptr<State> weak = state_;
  host.set_stream_handler(std::string(kStopProtocol),
                          [weak](IncomingStream in) -> asio::awaitable<void> {
                            auto st = weak.lock();
                            if (!st) co_return;
                            co_await st->serve_stop(std::move(in));
                          });
  host.add_transport(state_);
}

Client::~Client() {
  if (auto h = state_->host.lock()) h->remove_stream_handler(std::string(kStopProtocol));
  for (auto& w : state_->listeners)
    if (auto st = w.lock()) st->close("relay client removed");
}

}  // namespace zelk::p2p::relay
