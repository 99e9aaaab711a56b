#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "p2p/host.h"
#include "p2p/relay/messages.h"

// The client side of circuit relay v2: reservations on relays, listening through a relay
// ("<relay address>/p2p/<relay>/p2p-circuit") and dialling peers through one
// ("<relay address>/p2p/<relay>/p2p-circuit/p2p/<peer>").
namespace zelk::p2p::relay {

struct ClientConfig {
  std::chrono::milliseconds message_timeout{10'000};  // one hop or stop exchange
  std::size_t pending_circuits = 16;  // inbound circuits per relay waiting for the host
};

// A reservation the relay granted.
struct ReservationInfo {
  PeerId relay;
  Reservation reservation;  // expiry, the relay's addresses, the voucher (checked)
  std::optional<Limit> limit;
};

// Asks the relay on an established connection for a reservation (or its renewal).
// A refusal is Errc::permission_denied, with the status name in the message.
boost::asio::awaitable<Result<ReservationInfo>> reserve(const ConnectionHandle& relay,
                                                        std::chrono::milliseconds timeout);

// Installs the relay client on a host: the stop protocol handler and a transport for
// circuit addresses, so that Host::listen and Host::dial take them. A circuit listener
// keeps its reservation renewed and its relay connection open; when the reservation is
// lost the listener closes (ListenerClosed). Reports RelayClientEvent events.
class Client {
 public:
  explicit Client(Host host, ClientConfig config = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelk::p2p::relay
