#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "p2p/host.h"

// Request-response over whole messages: one stream per request. The requester writes the
// request and half-closes, then reads the response to its end; the responder reads the
// request to its end, hands it up with a one-shot ResponseSlot (an InboundRequest event),
// and writes the response and closes, or closes without writing when the slot is dropped.
// Bytes only: the message codec sits above.
namespace zelk::p2p::request_response {

struct Config {
  std::string protocol;
  std::uint64_t request_limit = 1024 * 1024;        // bytes read of a request, at most
  std::uint64_t response_limit = 10 * 1024 * 1024;  // bytes read of a response, at most
  std::chrono::milliseconds timeout{10'000};        // one whole exchange, either side
  std::size_t max_concurrent_streams = 100;         // per connection (inbound) / peer (outbound)
  bool inbound = true;                              // answer requests on this protocol
  bool operator==(const Config&) const = default;
};

// A reader stops at `limit` bytes without failing (nothing past it is read): a message longer
// than the limit comes up cut, and the decoder above reports it.
class Behaviour {
 public:
  Behaviour(Host host, Config config);
  ~Behaviour();
  Behaviour(const Behaviour&) = delete;
  Behaviour& operator=(const Behaviour&) = delete;

  // Sends a request and waits for the response bytes: Errc::timed_out past the timeout,
  // other errors for dial, negotiation or stream failures. A responder that closed without
  // answering gives an empty response.
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> send_request(
      PeerId peer, std::vector<std::uint8_t> request);

  // The same for a caller on the host's executor that takes the outcome in a callback instead
  // of awaiting it: `done` is called there, once, when the exchange ends. One spawned coroutine
  // carries the whole exchange and its deadline.
  void start_request(PeerId peer, std::vector<std::uint8_t> request,
                     std::function<void(Result<std::vector<std::uint8_t>>)> done);

  const Config& config() const;

  // Takes each decoded-later inbound request (with its slot) in place of the host's event
  // channel, for an owner that answers requests itself. A sink that took the request at once
  // returns nothing; otherwise it returns the wait that ends when it has, and the exchange
  // awaits it (its deadline runs meanwhile and cuts it). A sink that drops the slot closes
  // the stream without a response, as a dropped event would.
  using RequestSink = std::function<std::optional<boost::asio::awaitable<void>>(InboundRequest)>;
  void set_request_sink(RequestSink sink);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelk::p2p::request_response
