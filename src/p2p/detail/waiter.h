#pragma once

// The wait of one coroutine for a wake-up that another part of the same executor gives: a
// stream's reader waiting for data, a session's writer waiting for frames, an inbound exchange
// waiting for its response. Cheaper than a timer that never expires: no timer queue, and the
// handler's block is kept by the thread for the next wait.
//
// A wake-up with nobody waiting is lost: the waiting side re-checks its condition before each
// wait. wake_now() resumes the waiting coroutine at once, inside the caller's turn; wake_later()
// and cancellation go through the executor's queue, as a cancelled timer's completion does.
// Internal to the stack; Asio types appear here on purpose.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/kept_nodes.h"

namespace zelk::p2p::detail {

class Waiter;

// Keeps the handlers of waits still pending when their io_context shuts down, and destroys
// them then, as the context does with its own pending operations (a handler holds the
// waiting coroutine, which holds the stream). One registry serves the whole context: with
// several threads running it, sessions on different strands add and remove their waiters
// at the same time, hence the lock.
class WaiterRegistry final : public boost::asio::execution_context::service {
 public:
  using key_type = WaiterRegistry;
  static inline boost::asio::execution_context::id id;
  explicit WaiterRegistry(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}
  ~WaiterRegistry() override { retired_.fetch_add(1, std::memory_order_release); }
  WaiterRegistry(const WaiterRegistry&) = delete;
  WaiterRegistry& operator=(const WaiterRegistry&) = delete;

  // The registry of `ctx`, made on first use. Waiters are made per stream and per exchange:
  // each thread keeps the last context it looked up with its registry, so that the common case
  // takes neither the context's lock nor a walk of its services. The count of registries
  // destroyed so far tells a kept one that may be gone (its context destroyed, and maybe
  // another made at the same address): a context is destroyed before a new one can reach a
  // thread, so the thread then reads the raised count.
  static WaiterRegistry& of(boost::asio::execution_context& ctx) {
    const std::uint64_t retired = retired_.load(std::memory_order_acquire);
    LastLookup& last = last_;
    if (last.ctx == &ctx && last.retired == retired) return *last.registry;
    WaiterRegistry& registry = boost::asio::use_service<WaiterRegistry>(ctx);
    last = {&ctx, &registry, retired};
    return registry;
  }

  // Listing and unlisting a waiter link it into the list through its own fields: no
  // allocation. A waiter is listed at its first wait and stays listed until it is destroyed
  // (or the context shuts down): a stream's reader or a session's writer waits many times,
  // and each wait would otherwise take the lock twice.
  void add(Waiter* w);
  void remove(Waiter* w);
  void shutdown() override;

 private:
  // A thread's last lookup (all zero before its first).
  struct LastLookup {
    boost::asio::execution_context* ctx;
    WaiterRegistry* registry;
    std::uint64_t retired;
  };
  static inline std::atomic<std::uint64_t> retired_{0};
  static inline thread_local LastLookup last_{};

  std::mutex mutex_;
  Waiter* first_ = nullptr;
};

class Waiter {
 public:
  // The waiting coroutine's completion handler, whatever its type. complete() is called on a
  // handler its owner let go of: it owns itself from then on. A handler destroyed instead is
  // dropped unwoken.
  struct Handler {
    virtual ~Handler() = default;
    virtual void complete(boost::system::error_code ec) = 0;
    virtual void clear_cancellation() = 0;
  };

  explicit Waiter(const boost::asio::any_io_executor& ex)
      : ex_(boost::asio::require(ex, boost::asio::execution::blocking.never)),
        registry_(WaiterRegistry::of(boost::asio::query(ex, boost::asio::execution::context))) {}
  // Listed from its first wait on: a waiter that never waited has nothing to unlist (and
  // takes no lock).
  ~Waiter() {
    if (listed_) registry_.remove(this);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  bool waiting() const { return handler_ != nullptr; }

  // Returns false when the waiting coroutine was cancelled rather than woken. Not a coroutine
  // itself: the wait is the operation's own awaitable (one frame and one resume fewer).
  boost::asio::awaitable<bool> wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(bool)>(
        [this](auto handler) { start(std::move(handler)); }, boost::asio::use_awaitable);
  }

  // Waits with a handler of the caller's own instead of a coroutine: woken (or taken), it is
  // completed (or dropped) as a waiting coroutine's would be; it is never cancelled.
  void wait_with(std::unique_ptr<Handler> handler) {
    handler_ = std::move(handler);
    if (!listed_) registry_.add(this);
  }

  void wake_now() {
    if (std::unique_ptr<Handler> h = take()) h.release()->complete({});
  }
  void wake_later() { complete_later({}); }

  std::unique_ptr<Handler> take() {
    std::unique_ptr<Handler> h = std::move(handler_);
    if (h) h->clear_cancellation();
    return h;
  }

 private:
  template <class H>
  struct Holder final : Handler {
    explicit Holder(H h) : handler(std::move(h)) {}
    void complete(boost::system::error_code ec) override {
      H h = std::move(handler);
      delete this;  // its block is free for the next wait before the coroutine resumes
      std::move(h)(!ec);
    }
    void clear_cancellation() override {
      boost::asio::get_associated_cancellation_slot(handler).clear();
    }
    H handler;
    // One per wait: its block is kept by the thread for the next.
    static void* operator new(std::size_t) { return KeptBlocks<Holder>::take(); }
    static void operator delete(void* block) noexcept { KeptBlocks<Holder>::give(block); }
  };

  template <class H>
  void start(H handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([this](boost::asio::cancellation_type type) {
        if (type != boost::asio::cancellation_type::none)
          complete_later(boost::asio::error::operation_aborted);
      });
    }
    handler_ = std::make_unique<Holder<H>>(std::move(handler));
    if (!listed_) registry_.add(this);
  }
  void complete_later(boost::system::error_code ec) {
    std::unique_ptr<Handler> h = take();
    if (!h) return;
    ex_.execute([h = std::move(h), ec]() mutable { h.release()->complete(ec); });
  }

  friend class WaiterRegistry;
  // Never runs what it is given inside the caller: completions are queued, as a post does
  // (the property is set once here rather than on every completion).
  boost::asio::any_io_executor ex_;
  WaiterRegistry& registry_;
  std::unique_ptr<Handler> handler_;
  // Neighbours in the registry's list while listed (from the first wait on).
  bool listed_ = false;
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
};

// Work gathered in a turn that resumes many waiters together (WakeRound's) and run once, at
// the turn's end, inside it: a connection writer those waiters wake writes what they all queued
// in one write there, rather than in a posted turn of its own (a round of the loop, and a poll
// of the reactor, fewer). Per thread; outside such a turn nothing is gathered.
class TurnEnd {
 public:
  using Fn = void (*)(std::shared_ptr<void>& target);
  // Gathers while it lives; the outermost one runs what was gathered as it ends, in the order
  // given.
  class Scope {
   public:
    Scope() { ++depth_; }
    ~Scope() {
      if (--depth_ == 0 && !state().due.empty()) state().run();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };
  // Whether such a turn is open on this thread.
  static bool open() { return depth_ > 0; }
  // Runs fn(target) at the end of the turn open on this thread (see open()).
  static void defer(Fn fn, std::shared_ptr<void> target) {
    state().due.push_back({fn, std::move(target)});
  }

 private:
  struct Due {
    Fn fn;
    std::shared_ptr<void> target;
  };
  struct State {
    std::vector<Due> due;
    std::vector<Due> running;  // room kept
    void run() {
      std::swap(due, running);
      for (Due& d : running) d.fn(d.target);
      running.clear();
    }
  };
  static State& state() {
    static thread_local State s;
    return s;
  }
  static inline thread_local int depth_ = 0;  // scopes open on this thread
};

// Wakes given inside one executor, resumed together by one posted turn, in the order they
// were given, rather than by a posted turn each: the waiters woken in one turn resume one
// after another in the next one of theirs. Each wake takes its waiter's handler at once, as
// wake_later() does (a waiter woken with nobody waiting is passed over). For waiters on the
// round's executor, woken from inside it only (runs_in_this_thread), so that the round is never
// touched from two threads at once.
class WakeRound {
 public:
  explicit WakeRound(const boost::asio::any_io_executor& ex)
      : state_(std::make_shared<State>(
            boost::asio::require(ex, boost::asio::execution::blocking.never))) {}
  WakeRound(const WakeRound&) = delete;
  WakeRound& operator=(const WakeRound&) = delete;

  void wake(Waiter& w) {
    std::unique_ptr<Waiter::Handler> h = w.take();
    if (!h) return;
    State& s = *state_;
    s.woken.push_back(std::move(h));
    if (s.posted) return;
    s.posted = true;
    s.ex.execute(Run{state_});
  }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor e) : ex(std::move(e)) {}
    boost::asio::any_io_executor ex;
    std::vector<std::unique_ptr<Waiter::Handler>> woken;    // to resume in the posted turn
    std::vector<std::unique_ptr<Waiter::Handler>> running;  // being resumed (room kept)
    bool posted = false;
  };
  // The posted turn. Dropped unrun (its context shut down), it drops the waiting coroutines,
  // as a dropped wake_later() does.
  struct Run {
    explicit Run(std::shared_ptr<State> s) : state(std::move(s)) {}
    Run(Run&&) noexcept = default;
    Run& operator=(Run&&) = delete;
    ~Run() {
      if (!state) return;
      state->posted = false;
      auto dropped = std::move(state->woken);
    }
    void operator()() {
      const std::shared_ptr<State> s = std::move(state);
      s->posted = false;
      // Wakes given while these resume go to a turn of their own; the writes they ask for
      // start as the turn ends.
      TurnEnd::Scope turn;
      std::swap(s->woken, s->running);
      for (auto& h : s->running) h.release()->complete({});
      s->running.clear();
    }
    std::shared_ptr<State> state;
  };
  std::shared_ptr<State> state_;
};

inline void WaiterRegistry::add(Waiter* w) {
  std::lock_guard lock(mutex_);
  if (w->listed_) return;
  w->listed_ = true;
  w->prev_ = nullptr;
  w->next_ = first_;
  if (first_) first_->prev_ = w;
  first_ = w;
}

inline void WaiterRegistry::remove(Waiter* w) {
  std::lock_guard lock(mutex_);
  if (!w->listed_) return;
  w->listed_ = false;
  if (w->prev_) {
    w->prev_->next_ = w->next_;
  } else {
    first_ = w->next_;
  }
  if (w->next_) w->next_->prev_ = w->prev_;
  w->prev_ = w->next_ = nullptr;
}

inline void WaiterRegistry::shutdown() {
  // Every waiter is unlisted first, so that one destroyed with a waiting coroutine below (or
  // after the context is gone) does not touch the registry; then the pending handlers are
  // all taken before any is destroyed.
  std::vector<Waiter*> waiters;
  {
    std::lock_guard lock(mutex_);
    for (Waiter* w = first_; w;) {
      Waiter* next = w->next_;
      waiters.push_back(w);
      w->listed_ = false;
      w->prev_ = w->next_ = nullptr;
      w = next;
    }
    first_ = nullptr;
  }
  std::vector<std::unique_ptr<Waiter::Handler>> pending;
  for (Waiter* w : waiters)
    if (auto h = w->take()) pending.push_back(std::move(h));
  pending.clear();  // destroys the waiting coroutines
}

}  // namespace zelk::p2p::detail
