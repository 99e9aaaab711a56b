#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "p2p/host.h"
#include "p2p/pubsub/events.h"

// Floodsub: every message goes to every connected peer subscribed to one of its topics, and
// each peer forwards what it has not seen before. Messages we publish are signed with the
// host's key; received ones are validated permissively (see pubsub::validate).
namespace zelk::p2p::pubsub {

inline constexpr std::string_view kFloodsubProtocol = "/floodsub/1.0.0";

struct FloodsubConfig {
  std::size_t max_transmit_size = 1 << 20;  // one RPC frame, either way
  std::chrono::milliseconds duplicate_cache{60'000};
  std::size_t event_capacity = 64;
  std::size_t max_topics_per_peer = 1024;
};

// A handle; the router lives as long as the host's connections use it or a handle exists.
// The methods other than next_event must be called on the host's executor.
class Floodsub {
 public:
  Floodsub(Host host, FloodsubConfig config = {});
  ~Floodsub();
  Floodsub(const Floodsub&) = delete;
  Floodsub& operator=(const Floodsub&) = delete;

  // False when already subscribed.
  bool subscribe(const std::string& topic);
  // Sends to every known subscriber of the topic (our own message is not delivered to us).
  // Fails only for a message over max_transmit_size.
  Result<void> publish(const std::string& topic, std::vector<std::uint8_t> data);
  // Keeps a connection to the peer (dialling it from the host's address book) so that
  // messages flow to it; used for peers found by local discovery.
  void add_peer(const PeerId& peer);

  // Messages and peers' subscription changes, in order; waits while none is there.
  boost::asio::awaitable<Result<Event>> next_event();

  // For diagnostics and tests: the subscribers of a topic that our stream to is open, those a
  // message published now goes to.
  std::vector<PeerId> reachable_peers(const std::string& topic) const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelk::p2p::pubsub
