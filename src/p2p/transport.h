#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "net/byte_stream.h"
#include "p2p/multiaddr.h"

// Transports beside the host's own TCP: each turns addresses it understands into raw byte
// streams, which the host then secures and multiplexes like a TCP connection.
namespace zelk::p2p {

// A connection before its upgrade: the bytes, and the addresses of both ends.
struct RawConnection {
  std::unique_ptr<net::ByteStream> stream;
  Multiaddr remote_addr;
  Multiaddr local_addr;
};

// Where a transport accepts connections.
class TransportListener {
 public:
  virtual ~TransportListener() = default;
  // The addresses peers can reach this listener at.
  virtual std::vector<Multiaddr> addrs() const = 0;
  // The next inbound connection; fails once the listener is closed or lost (a relay
  // reservation that could not be kept, for example).
  virtual boost::asio::awaitable<Result<RawConnection>> accept() = 0;
  virtual void close() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool can_dial(const Multiaddr& addr) const = 0;
  virtual bool can_listen(const Multiaddr& addr) const = 0;
  virtual boost::asio::awaitable<Result<RawConnection>> dial(const Multiaddr& addr) = 0;
  virtual boost::asio::awaitable<Result<std::unique_ptr<TransportListener>>> listen(
      const Multiaddr& addr) = 0;
};

// True for an address that goes through a relay ("/p2p-circuit").
inline bool is_relayed(const Multiaddr& addr) {
  return addr.has(Protocol::p2p_circuit);
}

}  // namespace zelk::p2p
