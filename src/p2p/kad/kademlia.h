#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "p2p/host.h"
#include "p2p/kad/record_store.h"

// Kademlia: a distributed hash table over the peers that speak the protocol. Keys and peer
// ids are placed by the SHA-256 of their bytes; lookups walk towards a key by asking the
// closest peers known for closer ones, a few at a time.
namespace zelk::p2p::kad {

inline constexpr std::string_view kProtocol = "/zelk/kad/1.0.0";

// Server: answers queries and keeps what peers store. Client: only asks.
enum class Mode { client, server };

struct Config {
  std::string protocol = std::string(kProtocol);
  Mode mode = Mode::server;
  std::size_t replication_factor = 20;  // k: bucket size, peers a record is stored at
  std::size_t parallelism = 3;          // requests in flight per lookup
  std::chrono::milliseconds query_timeout{10'000};
  std::chrono::milliseconds pending_timeout{60'000};  // a newcomer waiting for a full bucket
  std::chrono::milliseconds record_ttl{172'800'000};
  std::chrono::milliseconds provider_ttl{172'800'000};
  std::chrono::milliseconds replication_interval{3'600'000};   // stored records, re-put
  std::chrono::milliseconds publication_interval{79'200'000};  // our records, re-published
  std::chrono::milliseconds provider_publication_interval{43'200'000};
  std::chrono::milliseconds bootstrap_interval{300'000};        // zero: no periodic one
  std::chrono::milliseconds automatic_bootstrap_throttle{500};  // after routing changes; zero: off
  std::size_t max_message_size = 16 * 1024;
  StoreLimits store;
  std::size_t event_capacity = 64;
};

// A peer entered the routing table or its entry changed.
struct RoutingUpdated {
  PeerId peer;
  std::vector<Multiaddr> addresses;
  bool is_new_peer = false;
};

// A handle; the node lives as long as the host's connections use it or a handle exists.
// Methods must be called on the host's executor. Query failures are errors named
// "NotFound", "QuorumFailed", "Timeout" or "NoKnownPeers"; store failures "MaxRecords",
// "ValueTooLarge" or "MaxProvidedKeys".
class Kademlia {
 public:
  Kademlia(Host host, Config config = {});
  ~Kademlia();
  Kademlia(const Kademlia&) = delete;
  Kademlia& operator=(const Kademlia&) = delete;

  // The local store alone: no expiry, no publisher.
  Result<void> put_local(const Bytes& key, Bytes value);
  std::optional<Bytes> get_local(const Bytes& key);

  // Stores locally (with the record lifetime), then at the k closest peers; succeeds when at
  // least one of them took it.
  boost::asio::awaitable<Result<void>> put_record(Bytes key, Bytes value);
  // The first value found: ours, or from the first peer that has it.
  boost::asio::awaitable<Result<Bytes>> get_record(Bytes key);
  // Announces this node as a provider of the key to the k closest peers.
  boost::asio::awaitable<Result<void>> start_providing(Bytes key);
  boost::asio::awaitable<Result<std::vector<PeerId>>> get_providers(Bytes key);
  // The k closest peers to a key that answered.
  boost::asio::awaitable<Result<std::vector<PeerId>>> get_closest_peers(Bytes key);
  // Looks up our own id, then random keys in the buckets, to fill the routing table.
  boost::asio::awaitable<Result<void>> bootstrap();

  // A peer known out of band (configuration, local discovery), with an address to dial.
  void add_address(const PeerId& peer, const Multiaddr& addr);
  std::size_t routing_table_size() const;
  std::vector<PeerId> routing_table_peers() const;

  // Routing table changes. Informational: when nobody reads them, later ones are dropped.
  boost::asio::awaitable<Result<RoutingUpdated>> next_event();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelk::p2p::kad
