#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "p2p/keys.h"
#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"

// What a transport node is built from, and the small helpers its diagnostics share.
namespace zelk::transport::node {

struct NodeConfig {
  // None: a fresh random identity on every start.
  std::optional<p2p::Keypair> keypair;
  std::vector<p2p::Multiaddr> listen_addrs = default_listen_addrs();
  // Dialled once at start, then watched and redialled by the transport task.
  std::vector<p2p::Multiaddr> bootstrap_peers;
  // Relays to keep a reservation on; each should end in /p2p/<relay peer id>.
  std::vector<p2p::Multiaddr> relay_addrs;
  // Appended as "/<suffix>" to the agent version announced over identify.
  std::optional<std::string> agent_version_suffix;
  // Longest time one call on "/agent/1.0.0" may take, either way.
  std::uint64_t task_timeout_secs = 1800;
  bool dht_server = true;  // answers DHT queries and keeps what peers store
  bool enable_mdns = false;
  bool enable_relay_server = false;
  bool enable_relay_client = true;  // also switches hole punching on

  // The complete default: fresh identity, "/ip4/0.0.0.0/tcp/0", no peers.
  static NodeConfig default_config() { return NodeConfig{}; }
  static std::vector<p2p::Multiaddr> default_listen_addrs();
};

// ZELK_VERBOSE: on for exactly "1" or "true" in any letter case. Read once per process.
bool verbose_enabled();
// The parse rule of ZELK_VERBOSE (for tests and for the first read).
bool parse_verbose(const char* value);

// The short form of a peer id for diagnostic lines: the text unchanged up to 24 bytes, else
// its first 8 bytes, "…" and its last 6 bytes.
std::string short_id(const p2p::PeerId& peer);
std::string short_id_text(const std::string& text);

// A dialable address of a node: the address unchanged when it has a /p2p/ component
// anywhere, else the address followed by "/p2p/<peer>".
std::string addr_with_peer_id(const p2p::Multiaddr& addr, const p2p::PeerId& peer);

}  // namespace zelk::transport::node
