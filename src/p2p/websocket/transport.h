#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/transport.h"

// WebSocket as a transport: "/ws", and "/wss" (or "/tls/ws", "/tls/sni/<name>/ws") with TLS
// through OpenSSL. Hosts are ip4, ip6 or dns/dns4/dns6 names (resolved by the system
// resolver). Each write goes out as one binary message.
namespace zelk::p2p::websocket {

struct TlsIdentity {
  std::string certificate_chain_pem;
  std::string private_key_pem;
};

struct Config {
  // Certificate and key for listening on "/wss"; without them only "/ws" can be listened on.
  std::optional<TlsIdentity> server_tls;
  // Trust anchors for dialling "/wss" besides the system's (PEM certificates).
  std::vector<std::string> extra_trust_pem;
  std::chrono::milliseconds handshake_timeout{10'000};  // TCP, TLS and WebSocket handshakes
  std::size_t max_message = 4u << 20;                   // largest WebSocket message read
  std::size_t pending_connections = 16;  // accepted, handshaken, not yet taken by the host
};

// True for the addresses this transport handles.
bool is_websocket(const Multiaddr& addr);

// Fails when the TLS settings cannot be loaded (a bad certificate or key).
Result<std::shared_ptr<Transport>> make_transport(const boost::asio::any_io_executor& ex,
                                                  Config config = {});

}  // namespace zelk::p2p::websocket
