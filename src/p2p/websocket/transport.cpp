/*
 * Carries peer connections over WebSocket, plain or inside TLS, and hands them to the host as raw
 * byte streams. An address is first split into a TCP part, a server name and a suffix. A dial
 * resolves the TCP part and tries the endpoints in turn, running connect, TLS if asked for, and
 * the WebSocket upgrade under one deadline. On the listening side an accept loop spawns a
 * handshake per socket and queues finished connections in a bounded channel, which the listener's
 * accept() drains. Listener, loop and handshakes share one reference-counted state, whose closed
 * flag tells them to stop.
 */
#include "p2p/websocket/transport.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "p2p/detail/async.h"
#include "p2p/detail/byte_buffer.h"
#include "p2p/detail/tcp_transport.h"

namespace zelk::p2p::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using detail::kAsTuple;

namespace {

// What a WebSocket multiaddr says: where to connect, whether TLS is on, the name for SNI.
struct WsAddr {
  Multiaddr tcp;  // host and port
  bool tls = false;
  std::string server_name;  // SNI and certificate name; the host itself when not given
  std::vector<MultiaddrComponent> suffix;  // "/ws", "/wss", "/tls/ws", ...
};

// Accepts a host, a TCP port and one of four endings, after dropping a final /p2p component, which
// plays no part in connecting. For /dns4/h/tcp/443/tls/sni/name/ws/p2p/id there are six
// components, n becomes 5 and the suffix holds three: TLS is on and the server name is "name"
// instead of "h".
Result<WsAddr> parse_ws(const Multiaddr& addr) {
  const auto& c = addr.components();
  std::size_t n = c.size();
  if (n > 0 && c[n - 1].protocol == Protocol::p2p) --n;
  auto bad = [&] {
    return Error("not a WebSocket address: " + addr.to_string(), Errc::unsupported);
  };
  // Three is the least that can match: host, tcp and a one-part ending. The size test also guards
  // the reads of c[0] and c[1].
  if (n < 3 || c[1].protocol != Protocol::tcp) return bad();
  Protocol host = c[0].protocol;
  if (host != Protocol::ip4 && host != Protocol::ip6 && host != Protocol::dns &&
      host != Protocol::dns4 && host != Protocol::dns6)
    return bad();
  WsAddr out;
  out.tcp.push(c[0].protocol, c[0].value).push(c[1].protocol, c[1].value);
  out.server_name = c[0].value_text();
  out.suffix.assign(c.begin() + 2, c.begin() + static_cast<std::ptrdiff_t>(n));
  const auto& s = out.suffix;
  if (s.size() == 1 && s[0].protocol == Protocol::ws) return out;
  if (s.size() == 1 && s[0].protocol == Protocol::wss) {
    out.tls = true;
    return out;
  }
  if (s.size() == 2 && s[0].protocol == Protocol::tls && s[1].protocol == Protocol::ws) {
    out.tls = true;
    return out;
  }
  if (s.size() == 3 && s[0].protocol == Protocol::tls && s[1].protocol == Protocol::sni &&
      s[2].protocol == Protocol::ws) {
    out.tls = true;
    out.server_name = s[1].value_text();
    return out;
  }
  return bad();
}

// Puts the WebSocket ending back on a plain TCP address, so that a reported address parses with
// parse_ws again.
Multiaddr with_suffix(Multiaddr base, const std::vector<MultiaddrComponent>& suffix) {
  for (const auto& c : suffix) base.push(c.protocol, c.value);
  return base;
}

// Takes the oldest entry of OpenSSL's per-thread error queue, so it belongs right after the
// failing call, on the same thread.
std::string openssl_error(std::string_view what) {
  return std::string(what) + ": " + ERR_error_string(ERR_get_error(), nullptr);
}

// Adds PEM certificates to a context's trust store.
Result<void> add_trust(ssl::context& ctx, const std::string& pem) {
  boost::system::error_code ec;
  ctx.add_certificate_authority(asio::buffer(pem), ec);
  if (ec) return Error("load trust anchor: " + ec.message(), Errc::invalid_data);
  return ok();
}

// A WebSocket as a ByteStream. `Next` is the TCP stream, or TLS over it.
template <class Next>
class WsByteStream final : public net::ByteStream {
 public:
  explicit WsByteStream(std::unique_ptr<ws::stream<Next>> s) : ws_(std::move(s)) {}

  // Reads whole chunks into a buffer of our own and serves small reads from it (Beast is
  // not given the one-byte reads length prefixes are made of).
  asio::awaitable<net::IoResult> read_some(std::span<std::uint8_t> buf) override {
    // The socket is read only when nothing is buffered: a one-byte read with 1000 bytes pending
    // leaves 999 and does not wait. One read at a time, since the wait below fills pending_ in
    // place.
    while (pending_.empty()) {
      if (read_eof_) co_return net::IoResult{{}, 0};
      auto room = pending_.prepare(kReadChunk);
      auto [ec, n] =
          co_await ws_->async_read_some(asio::buffer(room.data(), room.size()), kAsTuple);
      // The peer's close frame is a normal end: zero bytes and no error. It is remembered so that
      // later reads answer the same without asking Beast again. Other errors are passed on and not
      // remembered.
      if (ec == ws::error::closed) {
        read_eof_ = true;
        co_return net::IoResult{{}, 0};
      }
      if (ec) co_return net::IoResult{ec, 0};
      // An empty frame (or the empty end of a message) reads as zero bytes: not the end of
      // the stream, which only a close frame marks.
      pending_.commit(n);
    }
    std::size_t n = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    pending_.consume(n);
    co_return net::IoResult{{}, n};
  }

  // Sends buf as one whole binary message, so n is the full size on success. Message borders mean
  // nothing to the reader, but size does: a receiver tuned as below fails on a message above its
  // max_message.
  asio::awaitable<net::IoResult> write_some(std::span<const std::uint8_t> buf) override {
    if (write_closed_) co_return net::IoResult{asio::error::shut_down, 0};
    auto [ec, n] = co_await ws_->async_write(asio::buffer(buf.data(), buf.size()), kAsTuple);
    co_return net::IoResult{ec, n};
  }

  // WebSocket has no half-close: the close frame ends our sending side, and the peer's
  // answering close frame ends a pending read as the end of the stream.
  asio::awaitable<boost::system::error_code> shutdown_write() override {
    if (write_closed_) co_return boost::system::error_code{};
    // Set before the wait, so that a write or a second shutdown arriving while the close is in
    // progress does not reach the WebSocket.
    write_closed_ = true;
    auto [ec] = co_await ws_->async_close(ws::close_code::normal, kAsTuple);
    if (ec == ws::error::closed) ec = {};
    co_return ec;
  }

  // Closes the socket beneath the TLS and WebSocket layers: no close frame is sent, and pending
  // operations end with an error.
  void reset() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }

 private:
  static constexpr std::size_t kReadChunk = 64 * 1024;
  std::unique_ptr<ws::stream<Next>> ws_;
  detail::ByteBuffer pending_;
  bool read_eof_ = false;
  bool write_closed_ = false;
};

template <class Next>
void tune(ws::stream<Next>& s, const Config& cfg, beast::role_type role) {
  // The payload is arbitrary bytes; a text message would have to be valid UTF-8.
  s.binary(true);
  s.read_message_max(cfg.max_message);
  // Frames as large as the writes above (Noise frames, at most 64 KiB): the default 4 KiB
  // buffer masks and sends a client's data in many small pieces.
  s.auto_fragment(false);
  s.write_buffer_bytes(64 * 1024);
  // Callers tune the stream after its opening handshake, so handshake_timeout here bounds the
  // closing one. With no idle limit and no pings, a quiet connection stays open.
  ws::stream_base::timeout t = ws::stream_base::timeout::suggested(role);
  t.handshake_timeout = cfg.handshake_timeout;
  t.idle_timeout = ws::stream_base::none();
  t.keep_alive_pings = false;
  s.set_option(t);
}

// Sets SNI and the name (or address) the server's certificate must carry.
Result<void> expect_server_name(SSL* ssl_handle, const std::string& name) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(name, ec);
  if (ec) {
    if (!SSL_set_tlsext_host_name(ssl_handle, name.c_str()))
      return Error(openssl_error("set SNI"), Errc::other);
    if (!SSL_set1_host(ssl_handle, name.c_str()))
      return Error(openssl_error("set certificate name"), Errc::other);
    return ok();
  }
  // SNI carries DNS names, not address literals, so none is sent for an address, and the
  // certificate must list the address itself.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  if (!X509_VERIFY_PARAM_set1_ip_asc(param, ip.to_string().c_str()))
    return Error(openssl_error("set certificate address"), Errc::other);
  return ok();
}

// Shared by the listener, its accept loop and the handshakes in progress, so it lives until the
// last of them ends. The channel's capacity bounds the connections that have finished their
// handshake and wait for accept().
struct ListenerState {
  ListenerState(const asio::any_io_executor& ex, std::size_t capacity)
      : acceptor(ex), ready(ex, capacity) {}
  tcp::acceptor acceptor;
  asio::experimental::channel<void(boost::system::error_code, RawConnection)> ready;
  std::vector<Multiaddr> addrs;
  std::vector<MultiaddrComponent> suffix;
  std::shared_ptr<ssl::context> tls;  // null for "/ws"
  bool closed = false;
};

class WsListener final : public TransportListener {
 public:
  explicit WsListener(std::shared_ptr<ListenerState> st) : st_(std::move(st)) {}
  ~WsListener() override { close(); }

  std::vector<Multiaddr> addrs() const override { return st_->addrs; }

  asio::awaitable<Result<RawConnection>> accept() override {
    // A copy of the pointer keeps the channel alive if the listener is destroyed during the wait.
    auto st = st_;
    auto [ec, raw] = co_await st->ready.async_receive(kAsTuple);
    if (ec) co_return Error("websocket listener closed", Errc::cancelled);
    co_return std::move(raw);
  }

  void close() override {
    if (st_->closed) return;
    // The flag goes first, so that the accept loop finds it set when closing the acceptor ends its
    // wait. Closing the channel then wakes a waiting accept() with an error. The flag also makes
    // the destructor's second call do nothing.
    st_->closed = true;
    boost::system::error_code ec;
    st_->acceptor.close(ec);
    st_->ready.close();
  }

 private:
  std::shared_ptr<ListenerState> st_;
};

class WsTransport final : public Transport {
 public:
  WsTransport(const asio::any_io_executor& ex, Config cfg, std::shared_ptr<ssl::context> client_tls,
              std::shared_ptr<ssl::context> server_tls)
      : ex_(ex),
        cfg_(std::move(cfg)),
        client_tls_(std::move(client_tls)),
        server_tls_(std::move(server_tls)) {}

  bool can_dial(const Multiaddr& addr) const override { return parse_ws(addr).has_value(); }

  // Stricter than can_dial: a TLS address needs a server certificate, and the host must be an IP
  // literal, since listening binds to an address and resolves no names.
  bool can_listen(const Multiaddr& addr) const override {
    auto a = parse_ws(addr);
    if (!a || (a->tls && !server_tls_)) return false;
    Protocol host = addr.components()[0].protocol;
    return host == Protocol::ip4 || host == Protocol::ip6;
  }

  asio::awaitable<Result<RawConnection>> dial(const Multiaddr& addr) override {
    auto parsed = parse_ws(addr);
    if (!parsed) co_return std::move(parsed).error();
    auto endpoints = co_await detail::resolve_tcp(parsed->tcp);
    if (!endpoints) co_return std::move(endpoints).error();
    // Reported only when the name resolves to an empty list; otherwise the error of the last
    // endpoint tried replaces it.
    Error last("no address to dial");
    for (const auto& ep : *endpoints) {
      auto r = co_await dial_endpoint(*parsed, ep);
      if (r) co_return r;
      last = std::move(r).error();
    }
    co_return last;
  }

  asio::awaitable<Result<std::unique_ptr<TransportListener>>> listen(
      const Multiaddr& addr) override {
    auto parsed = parse_ws(addr);
    if (!parsed) co_return std::move(parsed).error();
    auto ep = detail::tcp_endpoint(parsed->tcp);
    if (!ep) co_return std::move(ep).error();
    auto st = std::make_shared<ListenerState>(ex_, cfg_.pending_connections);
    if (parsed->tls) {
      if (!server_tls_)
        co_return Error("no TLS certificate for " + addr.to_string(), Errc::unsupported);
      st->tls = server_tls_;
    }
    boost::system::error_code ec;
    st->acceptor.open(ep->protocol(), ec);
    if (!ec) st->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) st->acceptor.bind(*ep, ec);
    if (!ec) st->acceptor.listen(1024, ec);
    if (ec) co_return detail::io_failure(ec, "listen on " + addr.to_string());
    // The suffix, like the TLS context above, must be in place before the accept loop is spawned,
    // because the handshakes read both.
    st->suffix = parsed->suffix;
    // The endpoint is read back after the bind, so a request for port 0 yields the port the system
    // chose.
    for (auto& a : detail::reachable_addrs(st->acceptor.local_endpoint()))
      st->addrs.push_back(with_suffix(std::move(a), st->suffix));
    asio::co_spawn(ex_, accept_loop(st, cfg_), asio::detached);
    co_return std::make_unique<WsListener>(st);
  }

 private:
  // Uses the transport's own members across its waits, so the transport must outlive the dial.
  asio::awaitable<Result<RawConnection>> dial_endpoint(const WsAddr& addr,
                                                       const tcp::endpoint& ep) {
    beast::tcp_stream tcp_stream(ex_);
    // One deadline for connect, TLS and upgrade together, not a fresh one for each step. It
    // applies to one endpoint: a dial that tries three may take three times as long, besides
    // resolving.
    tcp_stream.expires_after(cfg_.handshake_timeout);
    auto [ec] = co_await tcp_stream.async_connect(ep, kAsTuple);
    if (ec)
      co_return detail::io_failure(ec, "connect to " + detail::endpoint_multiaddr(ep).to_string());
    tcp_stream.socket().set_option(tcp::no_delay(true), ec);
    RawConnection raw;
    raw.remote_addr = with_suffix(detail::endpoint_multiaddr(ep), addr.suffix);
    raw.local_addr = detail::endpoint_multiaddr(tcp_stream.socket().local_endpoint(ec));
    std::string host_header = addr.server_name;
    // An IPv6 literal needs brackets in the Host header to keep its colons apart from the port's:
    // "::1" with port 443 gives "[::1]:443". A DNS name that resolved to IPv6 differs from the
    // address text and stays bare.
    if (ep.address().is_v6() && addr.server_name == ep.address().to_string())
      host_header = "[" + host_header + "]";
    host_header += ":" + std::to_string(ep.port());
    if (!addr.tls) {
      auto s = std::make_unique<ws::stream<beast::tcp_stream>>(std::move(tcp_stream));
      auto [hec] = co_await s->async_handshake(host_header, "/", kAsTuple);
      if (hec) co_return detail::io_failure(hec, "websocket handshake");
      // The deadline would otherwise stay armed and cut the established connection.
      beast::get_lowest_layer(*s).expires_never();
      tune(*s, cfg_, beast::role_type::client);
      raw.stream = std::make_unique<WsByteStream<beast::tcp_stream>>(std::move(s));
      co_return raw;
    }
    using TlsNext = beast::ssl_stream<beast::tcp_stream>;
    // Has to come before the handshake, which checks the server's chain against this context's
    // roots.
    trust_system_roots();
    auto s = std::make_unique<ws::stream<TlsNext>>(std::move(tcp_stream), *client_tls_);
    auto named = expect_server_name(s->next_layer().native_handle(), addr.server_name);
    if (!named) co_return std::move(named).error();
    auto [tec] = co_await s->next_layer().async_handshake(ssl::stream_base::client, kAsTuple);
    if (tec) co_return detail::io_failure(tec, "TLS handshake");
    auto [hec] = co_await s->async_handshake(host_header, "/", kAsTuple);
    if (hec) co_return detail::io_failure(hec, "websocket handshake");
    beast::get_lowest_layer(*s).expires_never();
    tune(*s, cfg_, beast::role_type::client);
    raw.stream = std::make_unique<WsByteStream<TlsNext>>(std::move(s));
    co_return raw;
  }

  // Static, with its own copies of the state and config, so a listener keeps working after the
  // transport is gone.
  static asio::awaitable<void> accept_loop(std::shared_ptr<ListenerState> st, Config cfg) {
    while (!st->closed) {
      auto [ec, sock] = co_await st->acceptor.async_accept(kAsTuple);
      if (ec) {
        if (st->closed || ec == asio::error::operation_aborted) break;
        // Out of descriptors or buffers, the next accept would fail at once too; the pause keeps
        // the loop from spinning until some are freed. Other errors, such as a peer that hung up
        // early, are retried immediately.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
          asio::steady_timer pause(st->acceptor.get_executor(), std::chrono::milliseconds(100));
          co_await pause.async_wait(kAsTuple);
        }
        continue;
      }
      // A coroutine per socket, so a slow client does not hold up the accepting of others.
      asio::co_spawn(st->acceptor.get_executor(), handshake(st, std::move(sock), cfg),
                     asio::detached);
    }
    // However the loop ends, accept() then fails instead of waiting for connections that cannot
    // come.
    st->ready.close();
  }

  static asio::awaitable<void> handshake(std::shared_ptr<ListenerState> st, tcp::socket sock,
                                         Config cfg) {
    boost::system::error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    RawConnection raw;
    // Both addresses are read now because the socket is moved into the stream below.
    raw.remote_addr = with_suffix(detail::endpoint_multiaddr(sock.remote_endpoint(ec)), st->suffix);
    raw.local_addr = with_suffix(detail::endpoint_multiaddr(sock.local_endpoint(ec)), st->suffix);
    beast::tcp_stream tcp_stream(std::move(sock));
    tcp_stream.expires_after(cfg.handshake_timeout);
    if (!st->tls) {
      auto s = std::make_unique<ws::stream<beast::tcp_stream>>(std::move(tcp_stream));
      auto [aec] = co_await s->async_accept(kAsTuple);
      // A failed handshake is dropped without a report; leaving the coroutine destroys the stream
      // and closes its socket.
      if (aec) co_return;
      beast::get_lowest_layer(*s).expires_never();
      tune(*s, cfg, beast::role_type::server);
      raw.stream = std::make_unique<WsByteStream<beast::tcp_stream>>(std::move(s));
    } else {
      using TlsNext = beast::ssl_stream<beast::tcp_stream>;
      auto s = std::make_unique<ws::stream<TlsNext>>(std::move(tcp_stream), *st->tls);
      auto [tec] = co_await s->next_layer().async_handshake(ssl::stream_base::server, kAsTuple);
      if (tec) co_return;
      auto [aec] = co_await s->async_accept(kAsTuple);
      if (aec) co_return;
      beast::get_lowest_layer(*s).expires_never();
      tune(*s, cfg, beast::role_type::server);
      raw.stream = std::make_unique<WsByteStream<TlsNext>>(std::move(s));
    }
    // The listener may have closed while the handshake was running; the finished connection is
    // then discarded.
    if (st->closed) co_return;
    // A full queue drops the connection: the host is not taking them fast enough.
    st->ready.try_send(boost::system::error_code{}, std::move(raw));
  }

  // The system's CA store, read before the first "/wss" dial rather than at start: reading
  // the bundle takes tens of milliseconds, and most nodes never dial "/wss".
  void trust_system_roots() {
    // Dials that arrive together wait for the first to finish loading. A failed load is not
    // retried, which leaves the extra_trust_pem anchors as the roots for this transport.
    std::call_once(system_roots_once_, [this] {
      boost::system::error_code ec;
      client_tls_->set_default_verify_paths(ec);  // a machine without a CA bundle still dials /ws
    });
  }

  asio::any_io_executor ex_;
  Config cfg_;
  std::shared_ptr<ssl::context> client_tls_;  // the system's roots added by trust_system_roots
  std::once_flag system_roots_once_;
  std::shared_ptr<ssl::context> server_tls_;
};

}  // namespace

bool is_websocket(const Multiaddr& addr) {
  return parse_ws(addr).has_value();
}

// Certificates and keys are loaded here, so a bad one fails the creation of the transport and not
// a later dial or handshake.
Result<std::shared_ptr<Transport>> make_transport(const asio::any_io_executor& ex, Config config) {
  auto client = std::make_shared<ssl::context>(ssl::context::tls_client);
  // With these versions excluded, TLS 1.2 is the lowest that can be negotiated; the server context
  // below has the same floor.
  client->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  client->set_verify_mode(ssl::verify_peer);
  for (const auto& pem : config.extra_trust_pem) {
    auto added = add_trust(*client, pem);
    if (!added) return std::move(added).error().context("websocket transport");
  }
  // Stays null without server_tls: plain "/ws" listening still works, and TLS addresses are
  // refused by can_listen and listen.
  std::shared_ptr<ssl::context> server;
  if (config.server_tls) {
    server = std::make_shared<ssl::context>(ssl::context::tls_server);
    server->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    const auto& id = *config.server_tls;
    server->use_certificate_chain(asio::buffer(id.certificate_chain_pem), ec);
    if (ec)
      return Error("websocket transport: load certificate: " + ec.message(), Errc::invalid_data);
    server->use_private_key(asio::buffer(id.private_key_pem), ssl::context::pem, ec);
    if (ec)
      return Error("websocket transport: load private key: " + ec.message(), Errc::invalid_data);
    if (SSL_CTX_check_private_key(server->native_handle()) != 1)
      return Error("websocket transport: the private key does not match the certificate",
                   Errc::invalid_data);
  }
  // The config is moved last, since id above refers into it.
  return std::shared_ptr<Transport>(
      std::make_shared<WsTransport>(ex, std::move(config), std::move(client), std::move(server)));
}

}  // namespace zelk::p2p::websocket
