#include "p2p/host.h"

#include <algorithm>
#include <map>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "net/runtime.h"
#include "net/tcp_stream.h"
#include "p2p/detail/async.h"
#include "p2p/detail/connection.h"
#include "p2p/detail/tcp_transport.h"
#include "p2p/detail/upgrade.h"
#include "p2p/multistream.h"

namespace zelk::p2p {

namespace asio = boost::asio;
using asio::ip::tcp;
using detail::Connection;
using detail::kAsTuple;
using detail::OneShot;
using ConnPtr = std::shared_ptr<Connection>;

namespace host_cmd {

template <class T>
using Reply = typename OneShot<T>::Sender;

struct Listen {
  Multiaddr addr;
  Reply<std::vector<Multiaddr>> reply;
};
struct Dial {
  Multiaddr addr;
  Reply<ConnPtr> reply;
};
struct Connect {  // a connection to a peer, dialling its known addresses if needed
  PeerId peer;
  Reply<ConnPtr> reply;
};
struct Peers {
  Reply<std::vector<PeerId>> reply;
};
struct ListenAddrs {
  Reply<std::vector<Multiaddr>> reply;
};
struct AddAddrs {
  PeerId peer;
  std::vector<Multiaddr> addrs;
};
struct Disconnect {
  PeerId peer;
};
struct Shutdown {
  Reply<bool> reply;
};
struct AddConnection {  // a connection upgraded outside the command loop
  ConnPtr conn;
  Reply<ConnPtr> reply;
};

using Command = std::variant<Listen, Dial, Connect, Peers, ListenAddrs, AddAddrs, Disconnect,
                             Shutdown, AddConnection>;

}  // namespace host_cmd

namespace {
constexpr std::size_t kMaxAddrsPerPeer = 16;
constexpr std::size_t kMaxAddressBookPeers = 4096;
constexpr std::chrono::milliseconds kIdleCheck{1000};

Error shut_down_error() {
  return Error("host is shut down", Errc::cancelled);
}

// An outbound stream's protocol negotiation ran past the host's negotiation timeout (fully, or
// the answer to a lazy proposal).
Error negotiation_timed_out() {
  return Error("protocol negotiation timed out", Errc::timed_out);
}
}  // namespace

struct Host::Impl : std::enable_shared_from_this<Host::Impl> {
  struct Handler {
    // Shared with the streams it serves: each holds it while its task runs (the handler may
    // be replaced or removed meanwhile) without a copy of the function and what it captured.
    std::shared_ptr<const StreamHandler> fn;
    bool keep_alive = true;
  };
  struct Listener {
    explicit Listener(const asio::any_io_executor& ex) : acceptor(ex) {}
    tcp::acceptor acceptor;
    std::vector<Multiaddr> addrs;
  };
  // A listener of an added transport.
  struct TransportListenerEntry {
    std::unique_ptr<TransportListener> listener;
    std::vector<Multiaddr> addrs;
  };

  Impl(const asio::any_io_executor& ex_, HostConfig cfg_)
      : ex(ex_),
        cfg(std::move(cfg_)),
        keypair(cfg.keypair ? *cfg.keypair : Keypair::generate()),
        peer_id(keypair.peer_id()),
        commands(ex_, cfg.command_capacity),
        events(ex_, cfg.event_capacity),
        stopped(ex_),
        inbound_negotiations(ex_, cfg.negotiate_timeout),
        outbound_negotiations(ex_, cfg.negotiate_timeout) {}

  asio::any_io_executor ex;
  HostConfig cfg;
  Keypair keypair;
  PeerId peer_id;
  asio::experimental::channel<void(boost::system::error_code, host_cmd::Command)> commands;
  asio::experimental::channel<void(boost::system::error_code, HostEvent)> events;
  detail::Notifier stopped;
  // Bound the protocol negotiation of every inbound stream, and of every stream the host opens
  // (one timer for each side).
  detail::SharedWatchdog inbound_negotiations;
  detail::SharedWatchdog outbound_negotiations;
  std::map<std::uint64_t, std::function<void()>> stop_hooks;
  std::uint64_t next_stop_hook = 1;

  std::map<std::string, Handler> handlers;
  // The names of `handlers`, as each inbound stream offers them; rebuilt when they change
  // (a stream in negotiation keeps the list it started with).
  std::shared_ptr<const std::vector<std::string>> supported =
      std::make_shared<const std::vector<std::string>>();

  void handlers_changed() {
    std::vector<std::string> names;
    names.reserve(handlers.size());
    for (const auto& [name, h] : handlers) names.push_back(name);
    supported = std::make_shared<const std::vector<std::string>>(std::move(names));
  }
  std::vector<ConnectionHook> hooks;
  std::vector<std::shared_ptr<Transport>> transports;

  // Owned by the command loop and the tasks it spawns (all on `ex`).
  std::unordered_map<PeerId, std::vector<ConnPtr>> connections;
  std::unordered_map<PeerId, std::vector<host_cmd::Reply<ConnPtr>>> pending_dials;
  std::unordered_map<PeerId, std::vector<Multiaddr>> address_book;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<std::shared_ptr<TransportListenerEntry>> transport_listeners;
  std::vector<Multiaddr> external_addrs;
  std::size_t inbound_count = 0;
  ConnectionId next_connection = 1;
  bool shut_down = false;
  // Commands sent (or waiting for room) that the loop has not handled yet and that may change
  // the connection table when handled. A Shutdown taken by the loop stays counted: from then
  // on every command waits for the loop's answer. The commands that only read the table (a
  // Connect answers with the connection it finds, or dials in a task of its own) are not
  // counted: were they, each stream opened behind one would send a Connect of its own and,
  // with exchanges always under way, the loop would never again be found idle.
  std::size_t commands_pending = 0;

  static bool may_change_connections(const host_cmd::Command& cmd) {
    return !std::holds_alternative<host_cmd::Connect>(cmd) &&
           !std::holds_alternative<host_cmd::Peers>(cmd) &&
           !std::holds_alternative<host_cmd::ListenAddrs>(cmd) &&
           !std::holds_alternative<host_cmd::AddAddrs>(cmd);
  }

  // ---- command loop ----

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, cmd] = co_await commands.async_receive(kAsTuple);
      if (ec) break;
      if (shut_down) {  // taken just before stop() closed the channel
        refuse(cmd);
        break;
      }
      if (std::holds_alternative<host_cmd::Shutdown>(cmd)) {
        auto task = shutdown_task(std::move(std::get<host_cmd::Shutdown>(cmd).reply));
        asio::co_spawn(ex, std::move(task), asio::detached);
        break;
      }
      const bool counted = may_change_connections(cmd);
      std::visit([this](auto& c) { handle(c); }, cmd);
      if (counted) --commands_pending;
    }
  }

  // What a Connect command would answer at once, when it can be known without one: the open
  // connection to `peer` while no command that may change the table waits for the loop. Null
  // means "send the command".
  ConnPtr connection_now(const PeerId& peer) {
    if (shut_down || commands_pending != 0) return nullptr;
    return first_connection(peer);
  }

  // Queues a command for the loop; false when the host has shut down.
  asio::awaitable<bool> send_command(host_cmd::Command cmd) {
    if (shut_down) co_return false;
    const bool counted = may_change_connections(cmd);
    if (counted) ++commands_pending;
    auto [ec] = co_await commands.async_send(boost::system::error_code{}, std::move(cmd), kAsTuple);
    if (ec) {
      if (counted) --commands_pending;  // never reached the loop
      co_return false;
    }
    co_return true;
  }

  std::shared_ptr<Transport> transport_for(const Multiaddr& addr, bool listening) const {
    for (const auto& t : transports)
      if (listening ? t->can_listen(addr) : t->can_dial(addr)) return t;
    return nullptr;
  }

  void handle(host_cmd::Listen& c) {
    if (auto t = transport_for(c.addr, true)) {
      asio::co_spawn(ex, transport_listen(t, std::move(c.addr), std::move(c.reply)),
                     asio::detached);
      return;
    }
    auto ep = detail::tcp_endpoint(c.addr);
    if (!ep) return c.reply.set(std::move(ep).error().context("listen on " + c.addr.to_string()));
    auto l = std::make_shared<Listener>(ex);
    boost::system::error_code ec;
    if (ep->port() != 0) {
      // With port reuse on, a second listener would share a port that is in use (and the
      // kernel would split the connections between the two): try it without reuse first.
      tcp::acceptor probe(ex);
      probe.open(ep->protocol(), ec);
      if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec && ep->address().is_v6()) probe.set_option(asio::ip::v6_only(true), ec);
      if (!ec) probe.bind(*ep, ec);
      if (ec) return c.reply.set(detail::io_failure(ec, "listen on " + c.addr.to_string()));
      probe.close(ec);
    }
    l->acceptor.open(ep->protocol(), ec);
    if (!ec) l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Port reuse lets a hole punch connect out from the listening port.
    using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
    if (!ec) l->acceptor.set_option(reuse_port(true), ec);
    if (!ec && ep->address().is_v6()) l->acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) l->acceptor.bind(*ep, ec);
    if (!ec) l->acceptor.listen(cfg.listen_backlog, ec);
    if (ec) return c.reply.set(detail::io_failure(ec, "listen on " + c.addr.to_string()));
    l->addrs = detail::reachable_addrs(l->acceptor.local_endpoint());
    listeners.push_back(l);
    c.reply.set(l->addrs);
    asio::co_spawn(ex, accept_loop(l), asio::detached);
  }

  void handle(host_cmd::Dial& c) {
    auto expected = c.addr.peer_id();
    if (expected && *expected == peer_id)
      return c.reply.set(Error("cannot dial ourselves", Errc::other));
    if (expected) {
      if (auto conn = first_connection(*expected)) return c.reply.set(conn);
      remember(*expected, {c.addr.without_peer_id()});
      bool already = pending_dials.contains(*expected);
      pending_dials[*expected].push_back(std::move(c.reply));
      if (already) return;
      asio::co_spawn(ex, dial_task({c.addr}, expected, {}), asio::detached);
      return;
    }
    asio::co_spawn(ex, dial_task({c.addr}, std::nullopt, std::move(c.reply)), asio::detached);
  }

  void handle(host_cmd::Connect& c) {
    if (auto conn = first_connection(c.peer)) return c.reply.set(conn);
    if (c.peer == peer_id) return c.reply.set(Error("cannot dial ourselves", Errc::other));
    auto known = address_book.find(c.peer);
    if (known == address_book.end() || known->second.empty())
      return c.reply.set(Error("no known address for " + c.peer.to_string(), Errc::not_found));
    bool already = pending_dials.contains(c.peer);
    pending_dials[c.peer].push_back(std::move(c.reply));
    if (already) return;
    std::vector<Multiaddr> addrs;
    for (auto a : known->second) addrs.push_back(a.push_p2p(c.peer));
    asio::co_spawn(ex, dial_task(std::move(addrs), c.peer, {}), asio::detached);
  }

  void handle(host_cmd::Peers& c) {
    std::vector<PeerId> out;
    for (const auto& [p, conns] : connections)
      if (!conns.empty()) out.push_back(p);
    c.reply.set(std::move(out));
  }

  void handle(host_cmd::ListenAddrs& c) { c.reply.set(current_listen_addrs()); }

  void handle(host_cmd::AddAddrs& c) { remember(c.peer, c.addrs); }

  void handle(host_cmd::Disconnect& c) {
    auto it = connections.find(c.peer);
    if (it == connections.end()) return;
    for (auto& conn : it->second) {
      auto s = conn->session;
      asio::co_spawn(ex, s->close(), asio::detached);
    }
  }

  void handle(host_cmd::Shutdown&) {}

  void handle(host_cmd::AddConnection& c) {
    if (shut_down) {
      c.conn->session->abort();
      return c.reply.set(shut_down_error());
    }
    add_connection(c.conn);
    c.reply.set(c.conn);
  }

  std::vector<Multiaddr> current_listen_addrs() const {
    std::vector<Multiaddr> out;
    for (const auto& l : listeners) out.insert(out.end(), l->addrs.begin(), l->addrs.end());
    for (const auto& l : transport_listeners)
      out.insert(out.end(), l->addrs.begin(), l->addrs.end());
    return out;
  }

  void remember(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
    if (!address_book.contains(peer) && address_book.size() >= kMaxAddressBookPeers) {
      // Forget a peer we are not connected to, so that the book stays bounded.
      for (auto it = address_book.begin(); it != address_book.end(); ++it) {
        if (!connections.contains(it->first)) {
          address_book.erase(it);
          break;
        }
      }
    }
    auto& book = address_book[peer];
    for (const auto& a : addrs) {
      Multiaddr plain = a.without_peer_id();
      if (plain.empty() || std::find(book.begin(), book.end(), plain) != book.end()) continue;
      if (book.size() >= kMaxAddrsPerPeer) book.erase(book.begin());
      book.push_back(std::move(plain));
    }
  }

  // A direct connection when there is one, else a relayed one.
  ConnPtr first_connection(const PeerId& peer) {
    auto it = connections.find(peer);
    if (it == connections.end()) return nullptr;
    ConnPtr relayed;
    for (auto& c : it->second) {
      if (c->session->is_closed()) continue;
      if (!is_relayed(c->info.remote_addr)) return c;
      if (!relayed) relayed = c;
    }
    return relayed;
  }

  // ---- dialling ----

  // Connects to the first address that answers, then upgrades; bounded by connect_timeout.
  asio::awaitable<Result<ConnPtr>> connect(const std::vector<Multiaddr>& addrs,
                                           std::optional<PeerId> expected) {
    Error last("no address to dial");
    for (const auto& addr : addrs) {
      if (auto t = transport_for(addr, false)) {
        auto raw = co_await t->dial(addr);
        if (!raw) {
          last = std::move(raw).error();
          continue;
        }
        auto conn = co_await upgrade_raw(std::move(*raw), true, expected);
        if (conn) co_return conn;
        last = std::move(conn).error();
        if (last.code() == Errc::permission_denied) co_return last;  // wrong peer: stop
        continue;
      }
      auto endpoints = co_await detail::resolve_tcp(addr);
      if (!endpoints) {
        last = std::move(endpoints).error();
        continue;
      }
      for (const auto& ep : *endpoints) {
        tcp::socket sock(ex);
        auto [ec] = co_await sock.async_connect(ep, kAsTuple);
        if (ec) {
          last = detail::io_failure(ec, "connect to " + detail::endpoint_multiaddr(ep).to_string());
          continue;
        }
        sock.set_option(tcp::no_delay(true), ec);
        Multiaddr local = detail::endpoint_multiaddr(sock.local_endpoint(ec));
        auto up = co_await detail::upgrade_outbound(
            std::make_unique<net::TcpStream>(std::move(sock)), keypair, expected, cfg.yamux);
        if (!up) {
          last = std::move(up).error();
          if (last.code() == Errc::permission_denied) co_return last;  // wrong peer: stop
          continue;
        }
        ConnectionInfo info{next_connection++, up->peer, detail::endpoint_multiaddr(ep), local,
                            true};
        co_return std::make_shared<Connection>(ex, std::move(info), up->session,
                                               cfg.negotiate_timeout);
      }
    }
    co_return last;
  }

  asio::awaitable<void> dial_task(std::vector<Multiaddr> addrs, std::optional<PeerId> expected,
                                  host_cmd::Reply<ConnPtr> reply) {
    using namespace asio::experimental::awaitable_operators;
    auto self = shared_from_this();
    asio::steady_timer deadline(ex, cfg.connect_timeout);
    auto attempt = connect(addrs, expected);
    auto outcome = co_await (std::move(attempt) || deadline.async_wait(kAsTuple));
    Result<ConnPtr> result = outcome.index() == 0
                                 ? std::move(std::get<0>(outcome))
                                 : Result<ConnPtr>(Error("dial timed out", Errc::timed_out));
    if (result && shut_down) {
      (*result)->session->abort();
      result = shut_down_error();
    }
    if (result) {
      if (expected) remember(*expected, addrs);
      add_connection(*result);
      reply.set(*result);
      co_return;
    }
    Error err = std::move(result).error().context(
        "dial " + (addrs.empty() ? std::string() : addrs[0].to_string()));
    if (expected) {
      auto waiters = std::move(pending_dials[*expected]);
      pending_dials.erase(*expected);
      for (auto& w : waiters) w.set(err);
    }
    reply.set(err);
    {
      HostEvent ev = OutgoingConnectionError{expected, addrs.empty() ? Multiaddr() : addrs[0], err};
      co_await emit(std::move(ev));
    }
  }

  // Secures and multiplexes a raw connection; in the listening role the expected peer is
  // checked after the handshake.
  asio::awaitable<Result<ConnPtr>> upgrade_raw(RawConnection raw, bool as_dialer,
                                               std::optional<PeerId> expected) {
    Result<detail::UpgradedConnection> up = Error("not upgraded");
    if (as_dialer) {
      up = co_await detail::upgrade_outbound(std::move(raw.stream), keypair, expected, cfg.yamux);
    } else {
      up = co_await detail::upgrade_inbound(std::move(raw.stream), keypair, cfg.yamux);
      if (up && expected && up->peer != *expected) {
        up->session->abort();
        up = Error(
            "peer id mismatch: expected " + expected->to_string() + ", got " + up->peer.to_string(),
            Errc::permission_denied);
      }
    }
    if (!up) co_return std::move(up).error();
    ConnectionInfo info{next_connection++, up->peer, std::move(raw.remote_addr),
                        std::move(raw.local_addr), as_dialer};
    co_return std::make_shared<Connection>(ex, std::move(info), up->session, cfg.negotiate_timeout);
  }

  // ---- listening ----

  asio::awaitable<void> transport_listen(std::shared_ptr<Transport> t, Multiaddr addr,
                                         host_cmd::Reply<std::vector<Multiaddr>> reply) {
    auto self = shared_from_this();
    auto l = co_await t->listen(addr);
    if (!l) co_return reply.set(std::move(l).error().context("listen on " + addr.to_string()));
    if (shut_down) {
      (*l)->close();
      co_return reply.set(shut_down_error());
    }
    auto entry = std::make_shared<TransportListenerEntry>();
    entry->addrs = (*l)->addrs();
    entry->listener = std::move(*l);
    transport_listeners.push_back(entry);
    reply.set(entry->addrs);
    for (const auto& a : entry->addrs) {
      HostEvent ev = NewListenAddr{a};
      co_await emit(std::move(ev));
    }
    std::string cause;
    while (!shut_down) {
      auto raw = co_await entry->listener->accept();
      if (!raw) {
        cause = raw.error().message();
        break;
      }
      if (inbound_count >= cfg.max_connections) continue;  // dropping it closes it
      asio::co_spawn(ex, inbound_task(std::move(*raw)), asio::detached);
    }
    std::erase(transport_listeners, entry);
    for (const auto& a : entry->addrs) {
      HostEvent ev = ListenerClosed{a, shut_down ? std::string() : cause};
      co_await emit(std::move(ev));
    }
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<Listener> l) {
    auto self = shared_from_this();
    for (const auto& a : l->addrs) {
      HostEvent ev = NewListenAddr{a};
      co_await emit(std::move(ev));
    }
    std::string cause;
    while (!shut_down) {
      auto [ec, sock] = co_await l->acceptor.async_accept(kAsTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || shut_down || !l->acceptor.is_open()) break;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
          // Out of file descriptors: let connections close before accepting more.
          asio::steady_timer pause(ex, std::chrono::milliseconds(100));
          co_await pause.async_wait(kAsTuple);
        }
        continue;
      }
      if (inbound_count >= cfg.max_connections) {
        sock.close(ec);
        continue;
      }
      sock.set_option(tcp::no_delay(true), ec);
      RawConnection raw{nullptr, detail::endpoint_multiaddr(sock.remote_endpoint(ec)),
                        detail::endpoint_multiaddr(sock.local_endpoint(ec))};
      raw.stream = std::make_unique<net::TcpStream>(std::move(sock));
      asio::co_spawn(ex, inbound_task(std::move(raw)), asio::detached);
    }
    for (const auto& a : l->addrs) {
      HostEvent ev = ListenerClosed{a, cause};
      co_await emit(std::move(ev));
    }
  }

  asio::awaitable<void> inbound_task(RawConnection raw) {
    using namespace asio::experimental::awaitable_operators;
    auto self = shared_from_this();
    ++inbound_count;
    Multiaddr remote = std::move(raw.remote_addr);
    Multiaddr local = std::move(raw.local_addr);
    asio::steady_timer deadline(ex, cfg.connect_timeout);
    auto upgrade = detail::upgrade_inbound(std::move(raw.stream), keypair, cfg.yamux);
    auto outcome = co_await (std::move(upgrade) || deadline.async_wait(kAsTuple));
    if (outcome.index() == 1 || !std::get<0>(outcome)) {
      --inbound_count;
      Error err = outcome.index() == 1 ? Error("handshake timed out", Errc::timed_out)
                                       : std::move(std::get<0>(outcome)).error();
      {
        HostEvent ev = IncomingConnectionError{remote, std::move(err)};
        co_await emit(std::move(ev));
      }
      co_return;
    }
    auto& up = *std::get<0>(outcome);
    if (shut_down) {
      --inbound_count;
      up.session->abort();
      co_return;
    }
    ConnectionInfo info{next_connection++, up.peer, remote, local, false};
    auto conn =
        std::make_shared<Connection>(ex, std::move(info), up.session, cfg.negotiate_timeout);
    add_connection(conn);
    // inbound_count drops when the connection ends (run_connection).
  }

  // ---- connections ----

  void add_connection(const ConnPtr& conn) {
    connections[conn->info.peer].push_back(conn);
    auto waiting = pending_dials.find(conn->info.peer);
    if (waiting != pending_dials.end()) {
      auto waiters = std::move(waiting->second);
      pending_dials.erase(waiting);
      for (auto& w : waiters) w.set(conn);
    }
    asio::co_spawn(ex, run_connection(conn), asio::detached);
  }

  asio::awaitable<void> run_connection(ConnPtr conn) {
    using namespace asio::experimental::awaitable_operators;
    auto self = shared_from_this();
    asio::co_spawn(ex, accept_streams(conn), asio::detached);
    for (const auto& hook : hooks) asio::co_spawn(ex, run_hook(hook, conn), asio::detached);
    {
      HostEvent ev = ConnectionEstablished{conn->info, connections[conn->info.peer].size()};
      co_await emit(std::move(ev));
    }

    auto idle_since = std::chrono::steady_clock::now();
    while (!conn->session->is_closed()) {
      asio::steady_timer tick(ex, std::min(kIdleCheck, cfg.idle_timeout));
      co_await (conn->session->wait_closed() || tick.async_wait(kAsTuple));
      auto now = std::chrono::steady_clock::now();
      if (conn->session->keep_alive_count() > 0 || conn->negotiating > 0 || conn->held_open > 0) {
        idle_since = now;
      } else if (now - idle_since >= cfg.idle_timeout) {
        co_await conn->session->close();
      }
    }

    auto& list = connections[conn->info.peer];
    list.erase(std::remove(list.begin(), list.end(), conn), list.end());
    std::size_t remaining = list.size();
    if (list.empty()) connections.erase(conn->info.peer);
    if (!conn->info.outbound) --inbound_count;
    {
      HostEvent ev =
          ConnectionClosed{conn->info, remaining, conn->session->close_reason().message()};
      co_await emit(std::move(ev));
    }
  }

  asio::awaitable<void> run_hook(ConnectionHook hook, ConnPtr conn) {
    using namespace asio::experimental::awaitable_operators;
    auto self = shared_from_this();
    auto task = hook(ConnectionHandle(conn));
    co_await (std::move(task) || conn->session->wait_closed());
  }

  asio::awaitable<void> accept_streams(ConnPtr conn) {
    auto self = shared_from_this();
    for (;;) {
      // The streams at hand are taken with no coroutine of their own; then the loop waits.
      std::optional<Result<std::unique_ptr<yamux::Stream>>> taken = conn->session->accept_now();
      if (!taken) {
        auto opened = conn->session->stream_opened();
        const bool woken = co_await std::move(opened);
        if (!woken) break;
        continue;
      }
      if (!*taken) break;
      std::unique_ptr<yamux::Stream> s = std::move(**taken);
      if (conn->negotiating >= cfg.max_negotiating_inbound_streams) {
        s->reset();
        continue;
      }
      ++conn->negotiating;  // counted from here, so a burst cannot slip past the limit
      // Started here, until it first waits: a stream handed over in the frame reader's turn
      // is negotiated and served in that turn, the streams of one turn in the order they came.
      net::spawn_detached(ex, handle_inbound(conn, std::move(s)));
    }
  }

  asio::awaitable<void> handle_inbound(ConnPtr conn, std::unique_ptr<yamux::Stream> stream) {
    auto self = shared_from_this();
    const std::shared_ptr<const std::vector<std::string>> offered = supported;
    // Watched while negotiated only (no placeholder result built per stream: the watch is let
    // go by hand).
    detail::SharedWatchdog::Watch watch(inbound_negotiations, *stream);
    Result<std::string> chosen = co_await multistream::accept(*stream, *offered);
    --conn->negotiating;
    watch.release();
    if (!chosen) co_return;  // dropping the stream resets it
    auto it = handlers.find(*chosen);
    if (it == handlers.end()) co_return;
    if (!it->second.keep_alive) stream->set_keep_alive(false);
    const std::shared_ptr<const StreamHandler> fn = it->second.fn;
    auto task = (*fn)(IncomingStream{std::move(stream), std::move(*chosen), conn->info});
    co_await std::move(task);
  }

  // ---- events and shutdown ----

  asio::awaitable<void> emit(HostEvent ev) {
    if (!events.is_open()) co_return;
    co_await events.async_send(boost::system::error_code{}, std::move(ev), kAsTuple);
  }

  // Answers a command that will not be carried out; a connection it brings is aborted.
  static void refuse(host_cmd::Command& cmd) {
    std::visit(
        [](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, host_cmd::AddConnection>) c.conn->session->abort();
          if constexpr (requires { c.reply; }) c.reply.set(shut_down_error());
        },
        cmd);
  }

  // First half of stopping: no new commands, listeners or dials.
  void stop_accepting() {
    shut_down = true;
    // Commands still queued would never be taken once the channel is closed: their senders
    // would wait for ever and the connections they bring would live on unowned.
    std::vector<host_cmd::Command> queued;
    while (commands.try_receive([&](boost::system::error_code ec, host_cmd::Command cmd) {
      if (!ec) queued.push_back(std::move(cmd));
    })) {
    }
    commands.close();
    for (auto& cmd : queued) refuse(cmd);
    for (auto& l : listeners) {
      boost::system::error_code ec;
      l->acceptor.close(ec);
    }
    for (auto& l : transport_listeners) l->listener->close();
    for (auto& [peer, waiters] : pending_dials)
      for (auto& w : waiters) w.set(shut_down_error());
    pending_dials.clear();
  }

  // Second half: the event stream ends and the registrations go.
  void finish_stopping() {
    events.close();
    handlers.clear();
    handlers_changed();
    hooks.clear();
    stopped.notify();
    inbound_negotiations.stop();
    outbound_negotiations.stop();
    auto stop_calls = std::move(stop_hooks);
    stop_hooks.clear();
    for (auto& [id, fn] : stop_calls) fn();
  }

  // Also cuts short a graceful shutdown in progress.
  void stop_now() {
    if (!shut_down) stop_accepting();
    for (auto& [peer, conns] : connections)
      for (auto& c : conns) c->session->abort();
    finish_stopping();
  }

  asio::awaitable<void> shutdown_task(host_cmd::Reply<bool> reply) {
    auto self = shared_from_this();
    stop_accepting();
    // Close every connection gracefully (each bounded by the yamux close timeout).
    std::vector<std::shared_ptr<yamux::Session>> sessions;
    for (auto& [peer, conns] : connections)
      for (auto& c : conns) sessions.push_back(c->session);
    for (auto& s : sessions) asio::co_spawn(ex, s->close(), asio::detached);
    for (auto& s : sessions) co_await s->wait_closed();
    finish_stopping();
    reply.set(true);
  }

  // Sends a command and waits for its reply. (Callers name the command first: g++ 12
  // destroys braced temporaries inside a co_await expression twice.)
  template <class T>
  asio::awaitable<Result<T>> request(host_cmd::Command cmd, OneShot<T>& reply) {
    auto sending = send_command(std::move(cmd));
    if (!co_await std::move(sending)) co_return shut_down_error();
    co_return co_await reply.wait();
  }
};

// ---- ConnectionHandle ----

ConnectionHandle::ConnectionHandle(std::shared_ptr<detail::Connection> conn)
    : conn_(std::move(conn)) {}

const ConnectionInfo& ConnectionHandle::info() const {
  return conn_->info;
}

bool ConnectionHandle::is_closed() const {
  return conn_->session->is_closed();
}

namespace {
// Opens a stream on `conn`, or (with `impl`) on the connection to `peer` the host's loop gives,
// and negotiates one of the protocols. One coroutine for both, so that a stream to a peer
// takes a single frame. The peer is `kept` when given (the caller's, outliving the stream's
// opening), else `own`.
asio::awaitable<Result<NegotiatedStream>> open_on(std::shared_ptr<Host::Impl> impl, ConnPtr conn,
                                                  PeerId own, const PeerId* kept,
                                                  std::span<const std::string> protocols,
                                                  bool keep_alive, bool negotiate = true) {
  if (impl) {
    conn = impl->connection_now(kept ? *kept : own);
    if (!conn) {
      OneShot<ConnPtr> reply(impl->ex);
      if (kept) own = *kept;
      host_cmd::Command cmd = host_cmd::Connect{std::move(own), reply.sender()};
      auto connecting = impl->request(std::move(cmd), reply);
      auto r = co_await std::move(connecting);
      if (!r) co_return std::move(r).error().context("open stream");
      conn = std::move(*r);
    }
  }
  auto s = co_await conn->session->open_stream();
  if (!s) co_return std::move(s).error().context("open stream");
  if (!keep_alive) (*s)->set_keep_alive(false);
  if (!negotiate) co_return NegotiatedStream{std::move(*s), std::string(), conn->info.id};
  Result<std::string> chosen = Error("not negotiated");
  {
    // A stream opened on a connection alone (no host at hand) has a watchdog of its own.
    std::unique_ptr<detail::SharedWatchdog> own;
    if (!impl) own = std::make_unique<detail::SharedWatchdog>(conn->ex, conn->negotiate_timeout);
    detail::SharedWatchdog::Watch watch(impl ? impl->outbound_negotiations : *own, **s);
    chosen = co_await multistream::select(**s, protocols);
    if (!chosen && watch.fired()) chosen = negotiation_timed_out();
  }
  if (!chosen) co_return std::move(chosen).error().context("open stream");
  co_return NegotiatedStream{std::move(*s), std::move(*chosen), conn->info.id};
}

// A stream without negotiation to a peer the host is connected to now, in a frame of its own
// far smaller than open_on's (no command to the loop, no negotiation in it), which the
// executor's recycling of frames serves without an allocation. A peer without a usable
// connection yet is left to open_on, which asks the loop for one.
asio::awaitable<Result<NegotiatedStream>> open_unnegotiated_on(std::shared_ptr<Host::Impl> impl,
                                                               const PeerId& peer) {
  ConnPtr conn = impl->connection_now(peer);
  if (!conn) {
    auto opening = open_on(std::move(impl), nullptr, PeerId(), &peer, {}, true, false);
    co_return co_await std::move(opening);
  }
  auto s = co_await conn->session->open_stream();
  if (!s) co_return std::move(s).error().context("open stream");
  co_return NegotiatedStream{std::move(*s), std::string(), conn->info.id};
}
}  // namespace

asio::awaitable<void> ConnectionHandle::wait_closed() const {
  auto conn = conn_;
  co_await conn->session->wait_closed();
}

std::shared_ptr<void> ConnectionHandle::hold_open() const {
  ++conn_->held_open;
  std::weak_ptr<detail::Connection> weak = conn_;
  return std::shared_ptr<void>(nullptr, [weak](void*) {
    if (auto c = weak.lock()) --c->held_open;
  });
}

asio::awaitable<Result<NegotiatedStream>> ConnectionHandle::open_stream(
    std::span<const std::string> protocols, bool keep_alive) const {
  return open_on(nullptr, conn_, PeerId(), nullptr, protocols, keep_alive);
}

// ---- Host ----

Host::Host(const asio::any_io_executor& ex, HostConfig config)
    : impl_(std::make_shared<Impl>(ex, std::move(config))) {
  asio::co_spawn(ex, impl_->run(), asio::detached);
}

WeakHost Host::weak() const {
  return WeakHost(impl_);
}

void Host::stop() {
  impl_->stop_now();
}

const PeerId& Host::local_peer_id() const {
  return impl_->peer_id;
}
const Keypair& Host::keypair() const {
  return impl_->keypair;
}
asio::any_io_executor Host::executor() const {
  return impl_->ex;
}

void Host::set_stream_handler(std::string protocol, StreamHandler handler, bool keep_alive) {
  const bool added =
      impl_->handlers
          .insert_or_assign(
              std::move(protocol),
              Impl::Handler{std::make_shared<const StreamHandler>(std::move(handler)), keep_alive})
          .second;
  if (added) impl_->handlers_changed();
}

void Host::remove_stream_handler(const std::string& protocol) {
  if (impl_->handlers.erase(protocol) != 0) impl_->handlers_changed();
}

std::vector<std::string> Host::protocols() const {
  return *impl_->supported;
}

void Host::add_connection_hook(ConnectionHook hook) {
  impl_->hooks.push_back(std::move(hook));
}

void Host::add_transport(std::shared_ptr<Transport> transport) {
  impl_->transports.push_back(std::move(transport));
}

asio::awaitable<Result<std::vector<Multiaddr>>> Host::listen(Multiaddr addr) {
  auto impl = impl_;
  OneShot<std::vector<Multiaddr>> reply(impl->ex);
  host_cmd::Command cmd = host_cmd::Listen{std::move(addr), reply.sender()};
  co_return co_await impl->request(std::move(cmd), reply);
}

asio::awaitable<Result<PeerId>> Host::dial(Multiaddr addr) {
  auto impl = impl_;
  OneShot<ConnPtr> reply(impl->ex);
  host_cmd::Command cmd = host_cmd::Dial{std::move(addr), reply.sender()};
  auto conn = co_await impl->request(std::move(cmd), reply);
  if (!conn) co_return std::move(conn).error();
  co_return (*conn)->info.peer;
}

asio::awaitable<Result<ConnectionHandle>> Host::dial_connection(Multiaddr addr) {
  auto impl = impl_;
  OneShot<ConnPtr> reply(impl->ex);
  host_cmd::Command cmd = host_cmd::Dial{std::move(addr), reply.sender()};
  auto conn = co_await impl->request(std::move(cmd), reply);
  if (!conn) co_return std::move(conn).error();
  co_return ConnectionHandle(std::move(*conn));
}

asio::awaitable<Result<ConnectionHandle>> Host::add_raw_connection(RawConnection raw,
                                                                   bool as_dialer,
                                                                   std::optional<PeerId> expected) {
  using namespace asio::experimental::awaitable_operators;
  auto impl = impl_;
  if (impl->shut_down) co_return shut_down_error();
  asio::steady_timer deadline(impl->ex, impl->cfg.connect_timeout);
  auto upgrade = impl->upgrade_raw(std::move(raw), as_dialer, std::move(expected));
  auto outcome = co_await (std::move(upgrade) || deadline.async_wait(kAsTuple));
  if (outcome.index() == 1) co_return Error("handshake timed out", Errc::timed_out);
  auto conn = std::move(std::get<0>(outcome));
  if (!conn) co_return std::move(conn).error();
  auto session = (*conn)->session;
  OneShot<ConnPtr> reply(impl->ex);
  host_cmd::Command cmd = host_cmd::AddConnection{std::move(*conn), reply.sender()};
  auto added = co_await impl->request(std::move(cmd), reply);
  if (!added) {
    session->abort();  // refused (the host stopped): nobody else owns the connection
    co_return std::move(added).error();
  }
  co_return ConnectionHandle(std::move(*added));
}

asio::awaitable<Result<NegotiatedStream>> Host::open_stream(PeerId peer,
                                                            std::span<const std::string> protocols,
                                                            bool keep_alive) {
  // Not a coroutine itself: the connection is chosen when the stream's coroutine starts.
  return open_on(impl_, nullptr, std::move(peer), nullptr, protocols, keep_alive);
}

asio::awaitable<Result<NegotiatedStream>> Host::open_unnegotiated_stream_to_kept(
    const PeerId& peer) {
  return open_unnegotiated_on(impl_, peer);
}

asio::awaitable<Result<void>> Host::read_lazy_answer(net::ByteStream& stream,
                                                     std::string_view protocol) {
  auto impl = impl_;
  detail::SharedWatchdog::Watch watch(impl->outbound_negotiations, stream);
  auto reading = multistream::read_answer(stream, protocol);
  Result<void> answer = co_await std::move(reading);
  if (!answer && watch.fired()) answer = negotiation_timed_out();
  watch.release();
  if (!answer) co_return std::move(answer).error().context("open stream");
  co_return ok();
}

asio::awaitable<std::vector<PeerId>> Host::connected_peers() {
  auto impl = impl_;
  OneShot<std::vector<PeerId>> reply(impl->ex);
  host_cmd::Command cmd = host_cmd::Peers{reply.sender()};
  auto r = co_await impl->request(std::move(cmd), reply);
  co_return r ? *r : std::vector<PeerId>{};
}

asio::awaitable<std::vector<Multiaddr>> Host::listen_addrs() {
  auto impl = impl_;
  OneShot<std::vector<Multiaddr>> reply(impl->ex);
  host_cmd::Command cmd = host_cmd::ListenAddrs{reply.sender()};
  auto r = co_await impl->request(std::move(cmd), reply);
  co_return r ? *r : std::vector<Multiaddr>{};
}

asio::awaitable<void> Host::add_addresses(PeerId peer, std::vector<Multiaddr> addrs) {
  auto impl = impl_;
  host_cmd::Command cmd = host_cmd::AddAddrs{std::move(peer), std::move(addrs)};
  auto sending = impl->send_command(std::move(cmd));
  (void)co_await std::move(sending);
}

asio::awaitable<void> Host::disconnect(PeerId peer) {
  auto impl = impl_;
  host_cmd::Command cmd = host_cmd::Disconnect{std::move(peer)};
  auto sending = impl->send_command(std::move(cmd));
  (void)co_await std::move(sending);
}

asio::awaitable<void> Host::shutdown() {
  auto impl = impl_;
  OneShot<bool> reply(impl->ex);
  host_cmd::Command cmd = host_cmd::Shutdown{reply.sender()};
  auto r = co_await impl->request(std::move(cmd), reply);
  (void)r;
}

asio::awaitable<Result<HostEvent>> Host::next_event() {
  auto impl = impl_;
  auto [ec, ev] = co_await impl->events.async_receive(kAsTuple);
  if (ec) co_return shut_down_error();
  co_return std::move(ev);
}

asio::awaitable<void> Host::emit(HostEvent event) {
  auto impl = impl_;
  co_await impl->emit(std::move(event));
}

asio::awaitable<void> Host::wait_stopped() {
  auto impl = impl_;
  while (!impl->shut_down) {
    bool notified = co_await impl->stopped.wait();
    if (!notified) co_return;
  }
}

bool Host::is_stopped() const {
  return impl_->shut_down;
}

std::shared_ptr<void> Host::on_stopped(std::function<void()> fn) {
  const std::uint64_t id = impl_->next_stop_hook++;
  impl_->stop_hooks.emplace(id, std::move(fn));
  std::weak_ptr<Impl> weak = impl_;
  return std::shared_ptr<void>(nullptr, [weak, id](void*) {
    if (auto impl = weak.lock()) impl->stop_hooks.erase(id);
  });
}

std::vector<Multiaddr> Host::current_listen_addrs() const {
  return impl_->current_listen_addrs();
}

std::vector<Multiaddr> Host::known_addresses(const PeerId& peer) const {
  auto it = impl_->address_book.find(peer);
  if (it == impl_->address_book.end()) return {};
  return it->second;
}

void Host::add_external_address(Multiaddr addr) {
  auto& list = impl_->external_addrs;
  if (std::find(list.begin(), list.end(), addr) == list.end()) list.push_back(std::move(addr));
}

std::vector<Multiaddr> Host::external_addresses() const {
  return impl_->external_addrs;
}

}  // namespace zelk::p2p
