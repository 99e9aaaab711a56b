// The WebSocket transport: "/ws" and "/wss" between two hosts, certificate checks, and the
// address forms it takes.
#include "p2p/websocket/transport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p_support.h"
#include "stream_echo.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_until_done;

// A self-signed P-256 certificate for one IP address or DNS name.
websocket::TlsIdentity self_signed(const std::string& san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // X.509 versions count from zero, so 2 means v3, the version that allows the extension added
  // below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // The validity runs from a minute ago to an hour ahead, so a certificate made just before a
  // handshake is already valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("zelk test"), -1, -1, 0);
  // Using the certificate's own subject as issuer makes it self-signed. The name is copied here,
  // so its entries have to be in place first.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  // The certificate takes a copy of the extension, so the one made here still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it.
  X509_sign(cert, key, EVP_sha256());
  // Runs `write` on a memory BIO and copies the text out before freeing it, since `data` points
  // into the BIO's own buffer.
  auto to_pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  };
  websocket::TlsIdentity id;
  id.certificate_chain_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  // With no cipher and no passphrase the private key is written unencrypted.
  id.private_key_pem = to_pem(
      [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

// A "ws" form needs exactly one websocket layer on top of tcp, with or without TLS beneath it; TLS
// alone doesn't count.
TEST(WebSocketAddr, RecognisesTheWebSocketForms) {
  struct Case {
    const char* addr;
    bool websocket;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4001/ws", true},
      {"/ip6/::1/tcp/4001/ws/p2p/12D3KooWGRUVh2dKh5M3UfEXGE1BZNMgzhpsvE47uNxpESokKWeU", true},
      {"/dns4/example.com/tcp/443/wss", true},
      {"/dns/example.com/tcp/443/tls/ws", true},
      {"/ip4/1.2.3.4/tcp/443/tls/sni/example.com/ws", true},
      {"/ip4/127.0.0.1/tcp/4001", false},
      {"/ip4/127.0.0.1/tcp/4001/ws/ws", false},
      {"/ip4/127.0.0.1/udp/4001/ws", false},
      {"/ip4/127.0.0.1/tcp/4001/tls", false},
  };
  for (const auto& c : cases) {
    auto a = Multiaddr::parse(c.addr);
    // The negative cases must parse too, so that their false comes from is_websocket() and not
    // from a rejected address.
    ASSERT_TRUE(a) << c.addr;
    EXPECT_EQ(websocket::is_websocket(*a), c.websocket) << c.addr;
  }
}

// A host with the WebSocket transport, the echo handler and an event log. The collecting coroutine
// is spawned on `io` and works on the members, so a node has to stay in place while `io` runs.
struct WsNode {
  WsNode(asio::io_context& io, websocket::Config cfg = {}) : host(io.get_executor(), HostConfig{}) {
    auto t = websocket::make_transport(io.get_executor(), std::move(cfg));
    // The message is evaluated only when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(t) << t.error().message();
    if (t) host.add_transport(*t);
    test::serve_echo(host);
    asio::co_spawn(io, log.collect(host), asio::detached);
  }
  Host host;
  test::EventLog log;
};

// Takes `target` by value, so the coroutine keeps its own copy across its suspensions; `from` is a
// reference and must outlive it.
asio::awaitable<void> echo_over(Host& from, Multiaddr target, std::size_t bytes) {
  auto peer = co_await from.dial(target);
  CO_ASSERT_OK(peer);
  std::vector<std::string> protocols{test::kEchoStream};
  auto s = co_await from.open_stream(*peer, std::move(protocols));
  CO_ASSERT_OK(s);
  auto payload = test::pattern(bytes);
  auto back = co_await test::echo_roundtrip(*s->stream, payload);
  CO_ASSERT_OK(back);
  EXPECT_TRUE(*back == payload);
}

TEST(WebSocket, HostsConnectOverWsAndCarryStreams) {
  asio::io_context io;
  WsNode a(io), b(io);
  run_until_done(io, [&]() -> asio::awaitable<void> {
    auto addrs = co_await a.host.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0/ws"));
    CO_ASSERT_OK(addrs);
    CO_ASSERT_EQ(addrs->size(), 1u);
    EXPECT_TRUE(addrs->front().has(Protocol::ws));
    // Component 1 is the tcp part. Listening on port 0 lets the system choose a port, and the
    // returned address must carry the chosen one to be dialled.
    EXPECT_NE(addrs->front().components()[1].value_text(), "0");
    Multiaddr target = addrs->front();
    target.push_p2p(a.host.local_peer_id());
    // That is 1,052,897 bytes: sixteen full 64 KiB echo buffers and 4,321 bytes more, so the echo
    // needs at least 17 reads.
    co_await echo_over(b.host, target, (1 << 20) + 4321);
    auto est = a.log.all<ConnectionEstablished>();
    CO_ASSERT_EQ(est.size(), 1u);
    EXPECT_TRUE(est[0].connection.remote_addr.has(Protocol::ws));
    co_await a.host.shutdown();
    co_await b.host.shutdown();
  }());
}

TEST(WebSocket, WssChecksTheServerCertificate) {
  asio::io_context io;
  auto id = self_signed("IP:127.0.0.1");
  websocket::Config server_cfg;
  server_cfg.server_tls = id;
  websocket::Config trusting;
  trusting.extra_trust_pem.push_back(id.certificate_chain_pem);
  // Same subject, serial number and address as the server's certificate but a fresh key, so node
  // c's refusal can't come from a name mismatch.
  auto other = self_signed("IP:127.0.0.1");
  websocket::Config trusting_other;
  trusting_other.extra_trust_pem.push_back(other.certificate_chain_pem);
  // b trusts the server's certificate, c only the other one, and d has no extra trust at all.
  WsNode a(io, server_cfg), b(io, trusting), c(io, trusting_other), d(io);
  run_until_done(io, [&]() -> asio::awaitable<void> {
    auto addrs = co_await a.host.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0/wss"));
    CO_ASSERT_OK(addrs);
    Multiaddr target = addrs->front();
    EXPECT_TRUE(target.has(Protocol::wss));
    target.push_p2p(a.host.local_peer_id());
    co_await echo_over(b.host, target, 200'000);
    // A certificate nobody vouches for is refused, whoever trusts something else.
    for (Host* h : {&c.host, &d.host}) {
      auto refused = co_await h->dial(target);
      CO_ASSERT_FALSE(refused);
      // The error has to name the TLS handshake; a dial that failed for another reason would not
      // prove the certificate check.
      EXPECT_NE(refused.error().message().find("TLS handshake"), std::string::npos)
          << refused.error().message();
    }
    co_await a.host.shutdown();
    co_await b.host.shutdown();
    co_await c.host.shutdown();
    co_await d.host.shutdown();
  }());
}

// The system's CA store (here the bundle SSL_CERT_FILE names, read at the first "/wss" dial)
// vouches for a server without any trust given in the configuration.
TEST(WebSocket, WssTrustsTheSystemsCaStore) {
  asio::io_context io;
  auto id = self_signed("IP:127.0.0.1");
  zelk::test::TempDir dir;
  // The temporary stream closes at the end of this statement, so the bundle is fully written
  // before anything reads it.
  std::ofstream(dir / "roots.pem") << id.certificate_chain_pem;
  zelk::test::ScopedEnv roots("SSL_CERT_FILE", (dir / "roots.pem").string());
  websocket::Config server_cfg;
  server_cfg.server_tls = id;
  // b gets the default configuration, so the bundle is its only source of trust for the server's
  // certificate.
  WsNode a(io, server_cfg), b(io);
  run_until_done(io, [&]() -> asio::awaitable<void> {
    auto addrs = co_await a.host.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0/wss"));
    CO_ASSERT_OK(addrs);
    Multiaddr target = addrs->front();
    target.push_p2p(a.host.local_peer_id());
    co_await echo_over(b.host, target, 200'000);
    co_await a.host.shutdown();
    co_await b.host.shutdown();
  }());
}

TEST(WebSocket, WssCannotBeListenedOnWithoutACertificate) {
  asio::io_context io;
  // The transport itself is made without a certificate, as WsNode expects; only listening on
  // "/wss" fails.
  WsNode a(io);
  run_until_done(io, [&]() -> asio::awaitable<void> {
    auto r = co_await a.host.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0/wss"));
    EXPECT_FALSE(r);
    co_await a.host.shutdown();
  }());
}

TEST(WebSocket, BadTlsIdentityFailsTheTransport) {
  asio::io_context io;
  websocket::Config cfg;
  auto id = self_signed("DNS:localhost");
  // Each call generates its own key, so both PEM texts are well formed but the private key doesn't
  // belong to the certificate. The mismatch must surface in make_transport(), before any listen or
  // dial.
  cfg.server_tls = websocket::TlsIdentity{id.certificate_chain_pem,
                                          self_signed("DNS:localhost").private_key_pem};
  EXPECT_FALSE(websocket::make_transport(io.get_executor(), cfg));
}

}  // namespace
}  // namespace zelk::p2p
