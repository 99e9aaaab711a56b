/*
 * Assembles the set of protocol members that one node runs over a single host. Each member gets
 * its limits and timers before it is constructed, and the finished set is returned by value to the
 * caller. Local discovery, the relay server and hole punching depend on the configuration and stay
 * null when switched off, so code that uses them must check first. The four request/response
 * members are built unconditionally, and the command code dereferences them without a check.
 */
#include "transport/detail/swarm.h"
#include "transport/version_check.h"

namespace zelk::transport::node::detail {

namespace {

// One set of limits serves all four protocols, with requests up to 1 MiB and responses up to 10
// MiB; only the name and the timeout differ.
std::unique_ptr<p2p::request_response::Behaviour> request_response_member(
    const p2p::Host& host, std::string_view protocol, std::uint64_t timeout_secs) {
  p2p::request_response::Config cfg;
  cfg.protocol = std::string(protocol);
  cfg.request_limit = 1'048'576;
  cfg.response_limit = 10'485'760;
  cfg.timeout = std::chrono::seconds(timeout_secs);
  cfg.max_concurrent_streams = 100;
  cfg.inbound = true;
  return std::make_unique<p2p::request_response::Behaviour>(host, std::move(cfg));
}

}  // namespace

std::string agent_version(const NodeConfig& config) {
  std::string v = version_check::own_agent_version();
  // A suffix "x" gives "<own version>/x"; one that is present but empty still adds the slash.
  if (config.agent_version_suffix) v += "/" + *config.agent_version_suffix;
  return v;
}

Behaviour build_behaviour(p2p::Host host, std::unique_ptr<p2p::relay::Client> relay_client,
                          const NodeConfig& config) {
  Behaviour b;
  p2p::kad::Config kad;
  kad.mode = config.dht_server ? p2p::kad::Mode::server : p2p::kad::Mode::client;
  kad.store.max_records = 1024;
  // 65 KiB (65 * 1024) per value.
  kad.store.max_value_bytes = 66'560;
  kad.store.max_providers_per_key = 20;
  kad.store.max_provided_keys = 1024;
  b.kad = std::make_unique<p2p::kad::Kademlia>(host, kad);

  if (config.enable_mdns) {
    // Without multicast here the node runs without local discovery, silently.
    if (auto m = p2p::mdns::Mdns::start(host)) b.mdns = std::move(*m);
  }
  if (config.enable_relay_server) b.relay_server = std::make_unique<p2p::relay::Server>(host);
  if (config.enable_relay_client) b.dcutr = std::make_unique<p2p::dcutr::Behaviour>(host);

  b.agent = request_response_member(host, "/agent/1.0.0", config.task_timeout_secs);
  // Inbound requests are dispatched by comparing these exact names, so a name changed here but not
  // in on_inbound_request leaves its requests unanswered.
  b.file = request_response_member(host, "/zelk/file/1.0.0", kFileTimeoutSecs);
  b.pex = request_response_member(host, "/zelk/pex/1.0.0", kPexTimeoutSecs);
  b.cap_list = request_response_member(host, "/zelk/cap-list/1.0.0", kCapListTimeoutSecs);

  p2p::identify::Config id;
  id.protocol_version = std::string(kIdentifyProtocolVersion);
  id.agent_version = agent_version(config);
  id.interval = std::chrono::seconds(300);
  b.identify = std::make_unique<p2p::identify::Behaviour>(host, id);

  // Subscribe and publish commands go to both pubsub members, so both must exist.
  b.floodsub = std::make_unique<p2p::pubsub::Floodsub>(host);
  p2p::pubsub::GossipsubConfig gossip;
  gossip.heartbeat_interval = std::chrono::seconds(1);
  gossip.heartbeat_initial_delay = std::chrono::seconds(5);
  gossip.max_transmit_size = 1'048'576;
  b.gossipsub = std::make_unique<p2p::pubsub::Gossipsub>(host, gossip);

  p2p::ping::Config ping;
  ping.interval = std::chrono::seconds(15);
  ping.timeout = std::chrono::seconds(20);
  b.ping = std::make_unique<p2p::ping::Behaviour>(host, ping);

  // Moved in as given: enable_relay_client decides only whether dcutr is built.
  b.relay_client = std::move(relay_client);
  return b;
}

}  // namespace zelk::transport::node::detail
