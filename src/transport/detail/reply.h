#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "core/kept_nodes.h"
#include "core/result.h"
#include "net/runtime.h"
#include "transport/detail/mailbox.h"
#include "transport/node_command.h"

// The two ends of a command's one-shot reply.
namespace zelk::transport::node::detail {

template <class T>
using ReplyBox = transport::detail::Mailbox<Result<T>, std::list<Result<T>>>;

// A reply's senders are counted by its box itself: no block of their own beside it.
template <class T>
inline constexpr ReplySenderOps kReplySenderOps{
    [](void* box) { static_cast<ReplyBox<T>*>(box)->add_sender(); },
    [](void* box) { static_cast<ReplyBox<T>*>(box)->release_sender(); },
    [](void* box, void* value) {
      (void)static_cast<ReplyBox<T>*>(box)->try_send(std::move(*static_cast<Result<T>*>(value)));
    }};

// The box of a reply that one waiter awaits once: the answer is moved in once by its sender
// and taken once by the waiter, which is resumed on its own executor without carrying it. An
// answer sent on that executor's thread while the waiter waits resumes it there and then (the
// waiter is suspended, and the sender runs on a stack of its own): no turn of the loop between
// the answer and the waiter. Every other wake goes through a post. As with a reply box, the waiter
// wakes with nothing when every sender went without answering, or when its wait is cancelled; an
// answer that comes after that, or a second one, is dropped.
template <class T>
class AnswerBox : public std::enable_shared_from_this<AnswerBox<T>> {
 public:
  AnswerBox() = default;
  AnswerBox(const AnswerBox&) = delete;
  AnswerBox& operator=(const AnswerBox&) = delete;
  ~AnswerBox() {
    if (destroy_) destroy_(handler_);
  }

  // The senders are counted apart from the lock: the last one gone after the answer (the
  // usual end, a sender that answered and is dropped) takes no lock.
  void add_sender() { senders_.fetch_add(1, std::memory_order_relaxed); }
  void release_sender() {
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (ended_.load(std::memory_order_acquire)) return;
    std::unique_lock lock(mutex_);
    if (ended_) return;
    ended_ = true;
    wake(lock);
  }
  void send(Result<T>&& value) {
    std::unique_lock lock(mutex_);
    if (ended_) return;
    ended_ = true;
    // A waiter that takes the answer, waiting on this thread: resumed at once with the answer
    // itself, which is not kept in the box on the way.
    if (waiting_ && give_ != nullptr && net::runs_in_this_thread(*work_)) {
      auto work = end_wait(lock);
      auto give = std::exchange(give_, nullptr);
      run_ = nullptr;
      destroy_ = nullptr;
      give(handler_, std::move(value));
      return;
    }
    answer_.emplace(std::move(value));
    wake(lock, true);
  }

  // Completes (void()) once the answer is there, or there will be none.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [self = this->shared_from_this()](auto handler) { self->start_wait(std::move(handler)); },
        token);
  }

  // The answer, once the wait has ended; the error `none()` gives when there is none. Ends
  // the box: a later answer is dropped.
  template <class None>
  Result<T> take(None none) {
    std::unique_lock lock(mutex_);
    ended_ = true;
    if (answer_) return std::move(*answer_);
    lock.unlock();
    return none();
  }

  // The wait and the take in one: completes (void(Result<T>)) with the answer, or with what
  // `none()` gives when there is none. The handler of an awaiting coroutine is called with
  // the answer, so that the coroutine needs no second step (nor a frame of its own) to take it.
  // `hold_work`: whether the wait keeps its executor's work counted; a waiter whose answer comes
  // from work that already keeps that executor busy until it has answered (or dropped its reply)
  // leaves it out.
  template <class Handler>
  void start_take(Handler handler, Result<T> (*none)(), bool hold_work = true) {
    none_ = none;
    start_wait<Handler, true>(std::move(handler), hold_work);
  }

 private:
  // The awaiting coroutine's handler is held in place; a larger one goes to the heap.
  static constexpr std::size_t kInline = 32;

  // Calls the handler of a wait: with nothing, or (`Takes`) with the answer taken.
  template <bool Takes, class H>
  static void complete(H&& h, AnswerBox& box) {
    if constexpr (Takes)
      std::move(h)(box.take(box.none_));
    else
      std::move(h)();
  }

  template <class Handler, bool Takes = false>
  void start_wait(Handler handler, bool hold_work = true) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(mutex_);
    hold<Takes>(std::move(handler), hold_work);
    waiting_ = true;
    if (ended_) {
      wake(lock);
      return;
    }
    if (slot.is_connected()) {
      std::weak_ptr<AnswerBox> weak = this->shared_from_this();
      slot.assign([weak](boost::asio::cancellation_type) {
        auto self = weak.lock();
        if (!self) return;
        std::unique_lock lock(self->mutex_);
        if (!self->waiting_) return;
        self->ended_ = true;  // the waiter wakes with nothing; an answer after this is dropped
        self->wake(lock);
      });
    }
  }

  template <bool Takes, class Handler>
  void hold(Handler&& handler, bool hold_work) {
    using H = std::remove_cvref_t<Handler>;
    boost::asio::any_io_executor ex(boost::asio::get_associated_executor(handler));
    if (hold_work)
      work_.emplace(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked));
    else
      work_.emplace(std::move(ex));
    if constexpr (sizeof(H) <= kInline && alignof(H) <= alignof(std::max_align_t)) {
      ::new (static_cast<void*>(handler_)) H(std::forward<Handler>(handler));
      run_ = [](void* p, AnswerBox& box) {
        H& held = *static_cast<H*>(p);
        H h(std::move(held));
        held.~H();
        complete<Takes>(std::move(h), box);
      };
      if constexpr (Takes)
        give_ = [](void* p, Result<T>&& value) {
          H& held = *static_cast<H*>(p);
          H h(std::move(held));
          held.~H();
          std::move(h)(std::move(value));
        };
      destroy_ = [](void* p) { static_cast<H*>(p)->~H(); };
    } else {
      *reinterpret_cast<H**>(handler_) = new H(std::forward<Handler>(handler));
      run_ = [](void* p, AnswerBox& box) {
        std::unique_ptr<H> h(*static_cast<H**>(p));
        complete<Takes>(std::move(*h), box);
      };
      if constexpr (Takes)
        give_ = [](void* p, Result<T>&& value) {
          std::unique_ptr<H> h(*static_cast<H**>(p));
          H& held = *h;
          std::move(held)(std::move(value));
        };
      destroy_ = [](void* p) { delete *static_cast<H**>(p); };
    }
  }

  // Resumes the waiter, if one waits (under the lock, which it releases): the handler runs
  // through its executor, which holds the work (if the wait held it) from there on. `answered`:
  // woken by the answer, which resumes the waiter at once, here, when this thread runs its executor
  // (the sender holds the box meanwhile: it answers through a Reply); any other wake (the senders
  // gone, a cancellation, a wait that began after the end) is posted, as it may come from inside
  // the waiter's own start or from code that is not to be re-entered.
  void wake(std::unique_lock<std::mutex>& lock, bool answered = false) {
    if (!waiting_) return;
    auto work = end_wait(lock);
    if (answered && net::runs_in_this_thread(work)) {
      resume();  // as a dispatch would, without wrapping the call for the executor
      return;
    }
    auto resuming = [self = this->shared_from_this()] { self->resume(); };
    if (answered)
      boost::asio::dispatch(work, std::move(resuming));
    else
      boost::asio::post(work, std::move(resuming));
  }

  // Ends the wait of the held handler (under the lock, which it releases): the handler's
  // executor (with the work that kept it busy, if held), for the caller to hold until the
  // handler has run.
  boost::asio::any_io_executor end_wait(std::unique_lock<std::mutex>& lock) {
    waiting_ = false;
    auto work = std::move(*work_);
    work_.reset();
    lock.unlock();
    return work;
  }

  // Calls the held handler, once.
  void resume() {
    auto run = std::exchange(run_, nullptr);
    give_ = nullptr;
    destroy_ = nullptr;
    run(handler_, *this);
  }

  std::mutex mutex_;
  std::atomic<std::size_t> senders_{1};
  std::atomic<bool> ended_{false};  // answered, or every sender gone (set under the lock)
  bool waiting_ = false;            // a handler is held and not yet resumed
  std::optional<Result<T>> answer_;
  // The handler's executor, tracking its work unless the wait was started without.
  std::optional<boost::asio::any_io_executor> work_;
  alignas(std::max_align_t) unsigned char handler_[kInline];
  void (*run_)(void*, AnswerBox&) = nullptr;
  void (*give_)(void*, Result<T>&&) = nullptr;  // a taking wait's handler, called with the answer
  void (*destroy_)(void*) = nullptr;
  Result<T> (*none_)() = nullptr;  // what a take gives when there is no answer
};

template <class T>
inline constexpr ReplySenderOps kAnswerSenderOps{
    [](void* box) { static_cast<AnswerBox<T>*>(box)->add_sender(); },
    [](void* box) { static_cast<AnswerBox<T>*>(box)->release_sender(); },
    [](void* box, void* value) {
      static_cast<AnswerBox<T>*>(box)->send(std::move(*static_cast<Result<T>*>(value)));
    }};

// A fresh reply into an AnswerBox: the Reply to hand on, and the box to wait on. The box (one
// per exchange, made and gone with every call) takes a block the thread keeps.
template <class T>
std::pair<Reply<T>, std::shared_ptr<AnswerBox<T>>> make_answer() {
  auto box = std::allocate_shared<AnswerBox<T>>(KeptBlockAllocator<AnswerBox<T>>());
  return {Reply<T>(box, &kAnswerSenderOps<T>), box};
}

// A fresh reply: the Reply to put into the command, and the box to wait on.
template <class T>
std::pair<Reply<T>, std::shared_ptr<ReplyBox<T>>> make_reply() {
  auto box = std::make_shared<ReplyBox<T>>(1);
  return {Reply<T>(box, &kReplySenderOps<T>), box};
}

}  // namespace zelk::transport::node::detail

namespace zelk::transport::node {

template <class T>
void Reply<T>::send(Result<T> value) {
  if (!box_) return;
  ops_->send(box_.get(), &value);
  drop();
}

}  // namespace zelk::transport::node
