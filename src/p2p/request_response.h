#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "p2p/host.h"

// Request-response over whole messages: one stream per request. The requester writes the
// request and half-closes, then reads the response to its end (it proposes the protocol with
// the request, and reads the acceptance before the response: one round trip); the responder reads
// the request to its end, hands it up with a one-shot ResponseSlot (an InboundRequest event), and
// writes the response and closes, or closes without writing when the slot is dropped. Bytes only:
// the message codec sits above.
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

  // The callback of start_request: called once with the outcome (to take, by an rvalue
  // reference: it is not moved on the way) and the peer asked (which the exchange keeps, so
  // that the callback need not keep a copy of its own). A callable of up to
  // kInline bytes is held in place, in the block of its exchange (no allocation of its own); a
  // larger one goes to the heap.
  class Done {
   public:
    static constexpr std::size_t kInline = 80;

    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Done> &&
             std::is_invocable_v<F&, Result<std::vector<std::uint8_t>>, const PeerId&>)
        Done(F&& f) {  // NOLINT(google-explicit-constructor): a lambda converts, as to a
                       // std::function
      using Fn = std::remove_cvref_t<F>;
      if constexpr (sizeof(Fn) <= kInline && alignof(Fn) <= alignof(std::max_align_t) &&
                    std::is_nothrow_move_constructible_v<Fn>) {
        ::new (static_cast<void*>(buf_)) Fn(std::forward<F>(f));
        ops_ = &kInPlace<Fn>;
      } else {
        *reinterpret_cast<Fn**>(buf_) = new Fn(std::forward<F>(f));
        ops_ = &kOnHeap<Fn>;
      }
    }
    Done(Done&& o) noexcept : ops_(std::exchange(o.ops_, nullptr)) {
      if (ops_) ops_->move(o.buf_, buf_);
    }
    Done& operator=(Done&&) = delete;
    Done(const Done&) = delete;
    ~Done() {
      if (ops_) ops_->destroy(buf_);
    }
    void operator()(Result<std::vector<std::uint8_t>>&& outcome, const PeerId& peer) {
      ops_->call(buf_, std::move(outcome), peer);
    }

   private:
    struct Ops {
      void (*call)(void*, Result<std::vector<std::uint8_t>>&&, const PeerId&);
      void (*move)(void* from, void* to);  // leaves `from` destroyed
      void (*destroy)(void*);
    };
    template <class Fn>
    static constexpr Ops kInPlace{
        [](void* p, Result<std::vector<std::uint8_t>>&& r, const PeerId& peer) {
          (*static_cast<Fn*>(p))(std::move(r), peer);
        },
        [](void* from, void* to) {
          ::new (to) Fn(std::move(*static_cast<Fn*>(from)));
          static_cast<Fn*>(from)->~Fn();
        },
        [](void* p) { static_cast<Fn*>(p)->~Fn(); }};
    template <class Fn>
    static constexpr Ops kOnHeap{
        [](void* p, Result<std::vector<std::uint8_t>>&& r, const PeerId& peer) {
          (**static_cast<Fn**>(p))(std::move(r), peer);
        },
        [](void* from, void* to) { *static_cast<Fn**>(to) = *static_cast<Fn**>(from); },
        [](void* p) { delete *static_cast<Fn**>(p); }};

    alignas(std::max_align_t) unsigned char buf_[kInline];
    const Ops* ops_ = nullptr;
  };

  // The same for a caller on the host's executor that takes the outcome in a callback instead
  // of awaiting it: `done` is called there, once, when the exchange ends. One spawned coroutine
  // carries the whole exchange and its deadline.
  void start_request(PeerId peer, std::vector<std::uint8_t> request, Done done);

  const Config& config() const;

  // Takes each decoded-later inbound request (with its slot; its protocol, the behaviour's
  // own, left empty) in place of the host's event channel, for an owner that answers requests
  // itself; what the sink leaves of the request is dropped as it returns. A sink that took the
  // request at once returns nothing; otherwise it returns the wait that ends when it has, and
  // the exchange awaits it (its deadline runs meanwhile and cuts it). A sink that drops the
  // slot closes the stream without a response, as a dropped event would.
  using RequestSink = std::function<std::optional<boost::asio::awaitable<void>>(InboundRequest&&)>;
  void set_request_sink(RequestSink sink);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelk::p2p::request_response
