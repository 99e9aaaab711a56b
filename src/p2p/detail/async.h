#pragma once

// Small coroutine tools shared by the stack's modules. Everything here lives on one executor:
// none of it is safe to touch from two threads at once.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/result.h"
#include "net/byte_stream.h"

namespace zelk::p2p::detail {

inline constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Wakes every coroutine waiting on it; waiters re-check their condition in a loop.
// (A timer that never expires: notify cancels the pending waits.)
class Notifier {
 public:
  explicit Notifier(const boost::asio::any_io_executor& ex)
      : timer_(ex, boost::asio::steady_timer::time_point::max()) {}

  // Returns false when the waiting coroutine was cancelled rather than notified.
  boost::asio::awaitable<bool> wait() {
    co_await timer_.async_wait(kAsTuple);
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    co_return cs.cancelled() == boost::asio::cancellation_type::none;
  }
  void notify() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

// Resets a stream when a deadline passes, making its pending operations fail; harmless once
// destroyed. Every network wait in the stack is bounded by one of these.
class Watchdog {
 public:
  Watchdog(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::duration limit,
           net::ByteStream& target)
      : state_(std::make_shared<State>(&target)), timer_(ex, limit) {
    timer_.async_wait([st = state_](const boost::system::error_code& ec) {
      if (ec || !st->target) return;
      st->fired = true;
      st->target->reset();
    });
  }
  ~Watchdog() {
    state_->target = nullptr;
    timer_.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  bool fired() const { return state_->fired; }

 private:
  struct State {
    explicit State(net::ByteStream* t) : target(t) {}
    net::ByteStream* target;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
};

// What a Watchdog does, for many watched operations under one limit and one timer: the watches
// are linked in the order of their deadlines (one limit for all: the order they came in) and
// the timer waits for the first. A watch resets its stream when its deadline passes, or runs an
// expiry action of its own instead. Watching and letting go cost no allocation, no lock and no
// timer operation; the timer is set again only when it fires. It waits once more after the
// last watch went, unless stopped or retired; dropping the watchdog stops it too.
class SharedWatchdog {
  struct State;

 public:
  class Watch;

 private:
  // What a watch touches as it comes and goes (inline: a watch costs a few stores); the timer
  // and its wait live in State, which is one of these.
  struct List {
    explicit List(std::chrono::steady_clock::duration l) : limit(l) {}
    std::chrono::steady_clock::duration limit;
    Watch* head = nullptr;
    Watch* tail = nullptr;
    bool armed = false;
    bool stopped = false;
    bool retired = false;
    void arm(std::chrono::steady_clock::time_point at);
    void disarm();
  };

 public:
  SharedWatchdog(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::duration limit);
  ~SharedWatchdog();
  SharedWatchdog(const SharedWatchdog&) = delete;
  SharedWatchdog& operator=(const SharedWatchdog&) = delete;

  // Lets go of the timer and of every watch; operations watched from then on are not timed.
  void stop();
  // Keeps timing what is watched, now and later, but lets the timer go whenever nothing is
  // watched (instead of its one last wait).
  void retire();

  // Runs `action(context)` for each watch that has an action, in the order of their deadlines.
  // The action may end the watch it is given, not another one.
  void for_each_action(void (*action)(void* context));

  // Watches one operation from its construction until it is destroyed or let go (it must not
  // outlive its watchdog).
  class Watch {
   public:
    using Expiry = void (*)(void* context);
    // Resets `target` when the deadline passes.
    Watch(SharedWatchdog& dog, net::ByteStream& target) : list_(dog.list_), target_(&target) {
      link();
    }
    // Calls `expire(context)` when the deadline passes. The watch is let go first, and the
    // watchdog touches it no more after the call.
    Watch(SharedWatchdog& dog, Expiry expire, void* context)
        : list_(dog.list_), expire_(expire), context_(context) {
      link();
    }
    ~Watch() { release(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Lets go before the deadline; nothing then expires. Harmless when done already.
    void release() {
      if (list_ != nullptr) unlink();
    }
    bool fired() const { return fired_; }

   private:
    friend class SharedWatchdog;
    void link() {
      List& l = *list_;
      if (l.stopped) {
        list_ = nullptr;
        return;
      }
      deadline_ = std::chrono::steady_clock::now() + l.limit;
      prev_ = l.tail;
      (l.tail != nullptr ? l.tail->next_ : l.head) = this;
      l.tail = this;
      if (!l.armed) l.arm(deadline_);
    }
    void unlink() {
      List& l = *list_;
      (prev_ != nullptr ? prev_->next_ : l.head) = next_;
      (next_ != nullptr ? next_->prev_ : l.tail) = prev_;
      prev_ = next_ = nullptr;
      list_ = nullptr;
      if (l.head == nullptr && l.retired) l.disarm();
    }

    List* list_;
    net::ByteStream* target_ = nullptr;
    Expiry expire_ = nullptr;
    void* context_ = nullptr;
    std::chrono::steady_clock::time_point deadline_;
    Watch* prev_ = nullptr;
    Watch* next_ = nullptr;
    bool fired_ = false;
  };

 private:
  std::shared_ptr<State> state_;
  List* list_;
};

// A one-shot slot: one side sets a value once, the other awaits it. Dropping every setter
// handle without setting makes the wait fail ("reply dropped").
template <class T>
class OneShot {
  struct State {
    explicit State(const boost::asio::any_io_executor& ex) : notifier(ex) {}
    std::optional<Result<T>> value;
    Notifier notifier;
    bool sender_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    Sender(Sender&&) = default;
    Sender& operator=(Sender&& o) {
      release();
      st_ = std::move(o.st_);
      return *this;
    }
    ~Sender() { release(); }

    explicit operator bool() const { return st_ != nullptr; }
    void set(Result<T> v) {
      if (!st_) return;
      st_->value = std::move(v);
      st_->notifier.notify();
      st_.reset();
    }

   private:
    void release() {
      if (!st_) return;
      st_->sender_gone = true;
      st_->notifier.notify();
      st_.reset();
    }
    std::shared_ptr<State> st_;
  };

  explicit OneShot(const boost::asio::any_io_executor& ex) : st_(std::make_shared<State>(ex)) {}

  Sender sender() { return Sender(st_); }

  boost::asio::awaitable<Result<T>> wait() {
    std::shared_ptr<State> st = st_;
    for (;;) {
      if (st->value) co_return std::move(*st->value);
      if (st->sender_gone) co_return Error("reply dropped", Errc::cancelled);
      bool notified = co_await st->notifier.wait();
      if (!notified) co_return Error("cancelled", Errc::cancelled);
    }
  }

 private:
  std::shared_ptr<State> st_;
};

// Reads exactly buf.size() bytes; the stream ending first is Errc::unexpected_eof.
boost::asio::awaitable<Result<void>> read_exact(net::ByteStream& stream,
                                                std::span<std::uint8_t> buf);

// Whether one read of read_exact's ends it with a failure (an error, or the end of the stream),
// and which: for a caller that awaits the stream's read itself and leaves only a short read
// to read_exact.
bool read_failed(const net::IoResult& r);
Error read_failure(const net::IoResult& r);

// An Error from a failed stream operation, with its context.
Error io_failure(const boost::system::error_code& ec, std::string_view what);

}  // namespace zelk::p2p::detail
