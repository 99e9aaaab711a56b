#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "p2p/host.h"

// Local discovery by multicast DNS (IPv4): nodes ask for "_p2p._udp.local" now and then and
// answer with their listen addresses, one "dnsaddr=<multiaddr>/p2p/<id>" TXT string each.
namespace zelk::p2p::mdns {

inline constexpr std::string_view kServiceName = "_p2p._udp.local";

struct Config {
  std::chrono::milliseconds ttl{360'000};             // how long our answers stay valid
  std::chrono::milliseconds query_interval{300'000};  // reached after quicker first probes
  std::string multicast_group = "224.0.0.251";
  std::uint16_t port = 5353;
  // The interface to join the group on and send from, by address; 0.0.0.0 lets the system
  // choose by its routes.
  std::string interface_address = "0.0.0.0";
  std::size_t event_capacity = 64;
};

using PeerAddr = std::pair<PeerId, Multiaddr>;

struct Discovered {
  std::vector<PeerAddr> peers;
};
struct Expired {
  std::vector<PeerAddr> peers;
};
using Event = std::variant<Discovered, Expired>;

// A running discovery service; stops with the host or when dropped.
class Mdns {
 public:
  // Opens and joins the multicast socket; fails when the system offers no multicast here
  // (the node then runs without local discovery).
  static Result<std::unique_ptr<Mdns>> start(Host host, Config config = {});
  ~Mdns();
  Mdns(const Mdns&) = delete;
  Mdns& operator=(const Mdns&) = delete;

  // Newly found peers and lapsed ones; fails once the service stopped.
  boost::asio::awaitable<Result<Event>> next_event();
  // The peers and addresses known now (on the host's executor).
  std::vector<PeerAddr> discovered() const;

  struct Impl;

 private:
  explicit Mdns(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelk::p2p::mdns
