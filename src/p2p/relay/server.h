#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "p2p/host.h"
#include "p2p/relay/rate_limit.h"

// The relay side of circuit relay v2 ("hop"): peers reserve a slot, and others reach them
// through circuits this node splices together, within the limits below.
namespace zelk::p2p::relay {

struct ServerConfig {
  std::size_t max_reservations = 4096;
  std::size_t max_reservations_per_peer = 8;
  std::chrono::seconds reservation_duration{3600};
  // Both buckets must allow a reservation.
  RateLimit reservation_rate_per_peer{30, std::chrono::seconds(120)};
  RateLimit reservation_rate_per_ip{60, std::chrono::seconds(60)};

  std::size_t max_circuits = 4096;
  std::size_t max_circuits_per_peer = 32;
  std::chrono::seconds circuit_duration{3600};
  std::uint64_t circuit_bytes = 256ull << 20;  // per direction
  // By the circuit's source; both buckets must allow a circuit.
  RateLimit circuit_rate_per_peer{30, std::chrono::seconds(120)};
  RateLimit circuit_rate_per_ip{60, std::chrono::seconds(60)};

  std::chrono::milliseconds message_timeout{10'000};  // reading a request, the stop exchange
};

// Serves the hop protocol on a host. Reservations are kept per connection: they end when
// they expire or the connection closes. Reservations and circuits asked over a relayed
// connection are refused (PERMISSION_DENIED). Reports RelayServerEvent events.
class Server {
 public:
  Server(Host host, ServerConfig config = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  struct Counts {
    std::size_t reservations = 0;
    std::size_t circuits = 0;
  };
  Counts counts() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelk::p2p::relay
