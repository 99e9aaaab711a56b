#pragma once

// A bounded queue between coroutines on any threads: many senders, one receiver. The
// transport's command and event channels and its one-shot replies are mailboxes.
//
// Unlike Asio's channels, a mailbox knows its senders: when the last one is released, the
// receiver still takes what is queued and then sees the end; and closing the receiving side
// destroys what is queued at once (so replies carried inside queued commands are dropped and
// their waiters wake). Waits can be cancelled (awaitable operators, cancellation slots).
//
// The receiver may also use the value at the head where it lies (front, then pop_front) and
// wait only for something to be there (async_wait_ready): the value is then never moved out.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/kept_nodes.h"
#include "net/runtime.h"

namespace zelk::transport::detail {

// `Queue` holds what waits for the receiver: a deque for long-lived mailboxes; a list costs
// nothing until a value comes, for one-shot ones that carry a single value.
template <class T, class Queue = std::deque<T>>
class Mailbox : public std::enable_shared_from_this<Mailbox<T, Queue>> {
  // A suspended send or receive: completed once, on its handler's executor. `self` is the
  // waiter itself, kept until its handler has run.
  template <class Arg>
  struct Waiter {
    using Outcome = Arg;
    virtual ~Waiter() = default;
    virtual void complete(std::shared_ptr<Waiter> self, Arg arg) = 0;
    // complete(), but run here, inside this call, when the calling thread runs the handler's
    // executor now; false (nothing done) otherwise.
    virtual bool complete_here(std::shared_ptr<Waiter>& self, Arg& arg) = 0;
  };
  // The outcome waits in the waiter, so that what goes through the executor is the waiter's
  // pointer alone (a small function the executor recycles), however large the value.
  template <class Handler, class Arg>
  struct WaiterImpl final : Waiter<Arg> {
    explicit WaiterImpl(Handler h)
        : handler(std::move(h)),
          work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}
    void complete(std::shared_ptr<Waiter<Arg>> self, Arg arg) override {
      outcome.emplace(std::move(arg));
      // The guard leaves the waiter first: once posted, the waiter may run and be freed on
      // another thread before this one returns.
      auto guard = std::move(work);
      boost::asio::post(guard.get_executor(), [self = std::move(self)]() mutable {
        auto& w = static_cast<WaiterImpl&>(*self);
        std::move(w.handler)(std::move(*w.outcome));
      });
    }
    bool complete_here(std::shared_ptr<Waiter<Arg>>& self, Arg& arg) override {
      if (!net::runs_in_this_thread(boost::asio::any_io_executor(work.get_executor())))
        return false;
      // The waiter is held (and the executor's work) until the handler has returned.
      auto keep = std::move(self);
      auto guard = std::move(work);
      std::move(handler)(std::move(arg));
      return true;
    }
    Handler handler;
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
    std::optional<Arg> outcome;
  };
  // The waiter and its shared count take one block the thread keeps: a receiver that waits on
  // every empty turn of its loop then costs no allocation.
  template <class W, class Handler>
  static std::shared_ptr<W> make_waiter(Handler handler) {
    return std::allocate_shared<W>(KeptBlockAllocator<W>(), std::move(handler));
  }
  // Completes the waiter `w` holds, handing the waiter its own ownership.
  template <class W, class A>
  static void finish(std::shared_ptr<W>& w, A&& arg) {
    W* raw = w.get();
    raw->complete(std::move(w), std::forward<A>(arg));
  }

  struct PendingSend {
    T value;
    std::shared_ptr<Waiter<bool>> waiter;
    std::uint64_t id = 0;
  };

 public:
  explicit Mailbox(std::size_t capacity, std::size_t senders = 1)
      : capacity_(capacity), senders_(senders) {}
  ~Mailbox() = default;

  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Queues the value, waiting while the mailbox is full. Completes with false (the value is
  // dropped) once the receiving side is closed, or when the wait is cancelled.
  boost::asio::awaitable<bool> send(T value) {
    auto op = async_send(std::move(value), boost::asio::use_awaitable);
    co_return co_await std::move(op);
  }

  // Queues the value if there is room; false when full or closed.
  bool try_send(T value) { return offer(value); }

  // The same, taking the value only when it is queued: on false it is left as it was (for a
  // send that waits).
  bool offer(T& value) { return offer_waking(value, false); }

  // offer(), but a receiver waiting for a value to be queued (async_wait_ready) on the
  // executor this thread runs now resumes here, inside this call, instead of a round of its
  // loop later (unless it said no: take_at_once). Such a receiver waits only while the queue
  // is empty, so the value it finds is this one, first in the queue. Its sender must expect
  // that: the receiver's handling of the value runs within this call, on its stack.
  bool offer_resuming_here(T& value) { return offer_waking(value, true); }

  // The receiving side's choice: whether offer_resuming_here may resume it inside the offer
  // (yes until it says otherwise).
  void take_at_once(bool yes) {
    std::lock_guard lock(mutex_);
    take_at_once_ = yes;
  }

  // The next value; nothing once the receiving side is closed, or once every sender is
  // released and the queue is empty, or when the wait is cancelled.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto op = async_receive(boost::asio::use_awaitable);
    co_return co_await std::move(op);
  }

  std::optional<T> try_receive() {
    std::optional<T> out;
    std::shared_ptr<Waiter<bool>> sender;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || queue_.empty()) return std::nullopt;
      out.emplace(std::move(queue_.front()));
      queue_.pop_front();
      sender = admit_waiting_sender();
    }
    if (sender) finish(sender, true);
    return out;
  }

  // The value at the head, left in the queue: nothing once the receiving side is closed or
  // while the queue is empty. It stays where it is, and counts against the capacity, until
  // pop_front() or close() (the receiving side's calls): later sends never move it.
  T* front() {
    std::lock_guard lock(mutex_);
    return head_in_place();
  }

  // Destroys the value at the head (if any), making room for a waiting sender.
  void pop_front() { (void)pop_front_then_front(false); }

  // pop_front(), then front() under the same lock.
  T* next() { return pop_front_then_front(true); }

  // The receiving side closes: queued values are destroyed, waiting senders fail, and so
  // does every later send.
  void close() {
    Queue dropped;
    std::list<PendingSend> senders;
    std::shared_ptr<Waiter<std::optional<T>>> receiver;
    std::shared_ptr<Waiter<bool>> ready;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      closed_seen_.store(true, std::memory_order_release);
      dropped.swap(queue_);
      senders.swap(waiting_senders_);
      receiver = std::move(receiver_);
      receiver_.reset();
      ready = std::move(ready_);
      ready_.reset();
    }
    for (auto& s : senders) finish(s.waiter, false);
    if (receiver) finish(receiver, std::nullopt);
    if (ready) finish(ready, false);
  }

  // Read without the lock (a sender checks it on every call).
  bool is_closed() const { return closed_seen_.load(std::memory_order_acquire); }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  // One sender fewer; when none is left, the receiver sees the end after the queue.
  void release_sender() {
    std::shared_ptr<Waiter<std::optional<T>>> receiver;
    std::shared_ptr<Waiter<bool>> ready;
    {
      std::lock_guard lock(mutex_);
      if (senders_ > 0) --senders_;
      if (senders_ == 0 && queue_.empty() && waiting_senders_.empty()) {
        receiver = std::move(receiver_);
        receiver_.reset();
        ready = std::move(ready_);
        ready_.reset();
      }
    }
    if (receiver) finish(receiver, std::nullopt);
    if (ready) finish(ready, false);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  // Neither closed nor holding anything: is_closed() and size() together, under one lock.
  bool is_open_and_empty() const {
    std::lock_guard lock(mutex_);
    return !closed_ && queue_.empty();
  }

  template <class Token>
  auto async_send(T value, Token&& token) {
    return boost::asio::async_initiate<Token, void(bool)>(
        [self = this->shared_from_this()](auto handler, T v) {
          self->start_send(std::move(handler), std::move(v));
        },
        token, std::move(value));
  }

  template <class Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_initiate<Token, void(std::optional<T>)>(
        [self = this->shared_from_this()](auto handler) {
          self->start_receive(std::move(handler));
        },
        token);
  }

  // Completes with true once a value is queued (at once, through the handler's executor, if
  // one is), with false where receive() would give nothing: closed, every sender released
  // with the queue empty, or the wait cancelled. For a capacity above 0 (a mailbox of
  // capacity 0 never queues a value).
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return boost::asio::async_initiate<Token, void(bool)>(
        [self = this->shared_from_this()](auto handler) {
          self->start_wait_ready(std::move(handler));
        },
        token);
  }

 private:
  // offer()'s body; with `here`, a receiver waiting for a queued value resumes inside the call
  // where offer_resuming_here says it may.
  bool offer_waking(T& value, bool here) {
    std::shared_ptr<Waiter<std::optional<T>>> receiver;
    std::shared_ptr<Waiter<bool>> ready;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      if (receiver_) {
        receiver = std::move(receiver_);
        receiver_.reset();
      } else if (queue_.size() < capacity_ && waiting_senders_.empty()) {
        queue_.push_back(std::move(value));
        if (!ready_) return true;
        ready = std::move(ready_);
        ready_.reset();
        here = here && take_at_once_;
      } else {
        return false;
      }
    }
    if (ready) {
      bool queued = true;
      if (!here || !ready->complete_here(ready, queued)) finish(ready, true);
      return true;
    }
    finish(receiver, std::optional<T>(std::move(value)));
    return true;
  }

  // Moves the first waiting sender's value into the queue (a place was freed); the caller
  // completes the returned waiter outside the lock.
  std::shared_ptr<Waiter<bool>> admit_waiting_sender() {
    if (waiting_senders_.empty() || queue_.size() >= capacity_) return nullptr;
    PendingSend s = std::move(waiting_senders_.front());
    waiting_senders_.pop_front();
    queue_.push_back(std::move(s.value));
    return std::move(s.waiter);
  }

  template <class Handler>
  void start_send(Handler handler, T value) {
    std::shared_ptr<Waiter<std::optional<T>>> receiver;
    std::shared_ptr<Waiter<bool>> ready;
    auto waiter = make_waiter<WaiterImpl<Handler, bool>>(std::move(handler));
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        // completed below
      } else if (receiver_) {
        receiver = std::move(receiver_);
        receiver_.reset();
      } else if (queue_.size() < capacity_ && waiting_senders_.empty()) {
        queue_.push_back(std::move(value));
        ready = std::move(ready_);
        ready_.reset();
      } else {
        auto slot = boost::asio::get_associated_cancellation_slot(waiter->handler);
        std::uint64_t key = ++next_waiter_id_;
        waiting_senders_.push_back(PendingSend{std::move(value), waiter, key});
        if (slot.is_connected()) {
          std::weak_ptr<Mailbox> weak = this->shared_from_this();
          slot.assign([weak, key](boost::asio::cancellation_type) {
            if (auto self = weak.lock()) self->cancel_send(key);
          });
        }
        return;
      }
    }
    if (receiver) {
      finish(receiver, std::optional<T>(std::move(value)));
      finish(waiter, true);
      return;
    }
    if (ready) {
      finish(ready, true);
      finish(waiter, true);
      return;
    }
    finish(waiter, !closed_now());
  }

  bool closed_now() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  void cancel_send(std::uint64_t key) {
    std::shared_ptr<Waiter<bool>> found;
    std::optional<T> dropped;
    {
      std::lock_guard lock(mutex_);
      for (auto it = waiting_senders_.begin(); it != waiting_senders_.end(); ++it) {
        if (it->id != key) continue;
        found = std::move(it->waiter);
        dropped.emplace(std::move(it->value));
        waiting_senders_.erase(it);
        break;
      }
    }
    if (found) finish(found, false);
  }

  template <class Handler>
  void start_receive(Handler handler) {
    auto waiter = make_waiter<WaiterImpl<Handler, std::optional<T>>>(std::move(handler));
    std::optional<T> out;
    std::shared_ptr<Waiter<bool>> sender;
    {
      std::lock_guard lock(mutex_);
      if (!closed_ && !queue_.empty()) {
        out.emplace(std::move(queue_.front()));
        queue_.pop_front();
        sender = admit_waiting_sender();
      } else if (!closed_ && !waiting_senders_.empty()) {
        // Capacity 0: take straight from the first waiting sender.
        PendingSend s = std::move(waiting_senders_.front());
        waiting_senders_.pop_front();
        out.emplace(std::move(s.value));
        sender = std::move(s.waiter);
      } else if (!closed_ && senders_ > 0) {
        park<&Mailbox::receiver_, &Mailbox::receiver_id_>(waiter);
        return;
      }
    }
    if (sender) finish(sender, true);
    finish(waiter, std::move(out));
  }

  // Under the lock: `waiter` becomes the receiving side's wait held in `Place` (receiver_ or
  // ready_), under a new id kept in `Id`; cancelling it ends it as nothing came (unpark).
  template <auto Place, auto Id, class W>
  void park(const std::shared_ptr<W>& waiter) {
    auto slot = boost::asio::get_associated_cancellation_slot(waiter->handler);
    this->*Place = waiter;
    this->*Id = ++next_waiter_id_;
    if (slot.is_connected()) {
      std::weak_ptr<Mailbox> weak = this->shared_from_this();
      std::uint64_t key = this->*Id;
      slot.assign([weak, key](boost::asio::cancellation_type) {
        if (auto self = weak.lock()) self->template unpark<Place, Id>(key);
      });
    }
  }

  // Ends the wait parked in `Place` under `key`, if it is still that one, with an empty
  // outcome (no value; false).
  template <auto Place, auto Id>
  void unpark(std::uint64_t key) {
    using Parked = std::remove_reference_t<decltype(this->*Place)>;
    Parked found;
    {
      std::lock_guard lock(mutex_);
      if (!(this->*Place) || this->*Id != key) return;
      found = std::move(this->*Place);
      (this->*Place).reset();
    }
    finish(found, typename Parked::element_type::Outcome{});
  }

  template <class Handler>
  void start_wait_ready(Handler handler) {
    auto waiter = make_waiter<WaiterImpl<Handler, bool>>(std::move(handler));
    bool queued = false;
    {
      std::lock_guard lock(mutex_);
      if (!closed_ && !queue_.empty()) {
        queued = true;
      } else if (!closed_ && senders_ > 0) {
        park<&Mailbox::ready_, &Mailbox::ready_id_>(waiter);
        return;
      }
    }
    finish(waiter, queued);
  }

  T* head_in_place() {
    if (closed_ || queue_.empty()) return nullptr;
    // A queue that moves its values when it grows gets its full size now, while the receiver
    // holds no reference into it.
    if constexpr (requires(Queue & q, std::size_t n) { q.reserve(n); }) queue_.reserve(capacity_);
    return &queue_.front();
  }

  T* pop_front_then_front(bool peek) {
    std::shared_ptr<Waiter<bool>> sender;
    T* head = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return nullptr;
      queue_.pop_front();
      sender = admit_waiting_sender();
      if (peek) head = head_in_place();
    }
    if (sender) finish(sender, true);
    return head;
  }

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::size_t senders_;
  bool closed_ = false;
  std::atomic<bool> closed_seen_{false};  // closed_, for is_closed()
  bool take_at_once_ = true;
  Queue queue_;
  // A list: nothing allocated while nobody waits (most mailboxes, every reply, never see a
  // waiting sender).
  std::list<PendingSend> waiting_senders_;
  std::shared_ptr<Waiter<std::optional<T>>> receiver_;
  std::uint64_t receiver_id_ = 0;
  // The receiver waiting for a value to be queued (async_wait_ready), not for the value.
  std::shared_ptr<Waiter<bool>> ready_;
  std::uint64_t ready_id_ = 0;
  std::uint64_t next_waiter_id_ = 0;
};

}  // namespace zelk::transport::detail
