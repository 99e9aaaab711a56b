#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "p2p/host.h"

// Raw byte streams by protocol name: open one to a peer, or take the streams peers open.
namespace zelk::p2p::raw_streams {

// Incoming streams of one protocol, in arrival order. While `capacity` streams wait unread,
// further ones wait in their own tasks (a slow consumer slows the peers' openers). Dropping
// it stops accepting the protocol.
class Incoming {
 public:
  struct State;
  explicit Incoming(std::shared_ptr<State> state);
  ~Incoming();
  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;

  // The next stream; fails once the host stops.
  boost::asio::awaitable<Result<IncomingStream>> next();

 private:
  std::shared_ptr<State> state_;
};

// Starts accepting streams for `protocol`; Errc::already_exists if something handles it.
Result<Incoming> accept(Host& host, const std::string& protocol, std::size_t capacity = 16);

// Opens a stream to a peer for `protocol` (dialling the peer's known addresses if needed).
boost::asio::awaitable<Result<std::unique_ptr<net::ByteStream>>> open(Host& host, PeerId peer,
                                                                      std::string protocol);

}  // namespace zelk::p2p::raw_streams
