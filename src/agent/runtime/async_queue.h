#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

// A bounded queue between tasks on any threads, with an end: the sending side waits while the
// queue is full, the receiving side while it is empty. Closing the sending side lets the
// receiver take what is queued and then see the end; closing the receiving side makes every
// later push fail at once.
namespace zelk::agent::runtime {

template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False when the receiver is gone.
  boost::asio::awaitable<bool> push(T value) {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<Wake> wake;
      {
        std::lock_guard lock(mutex_);
        if (receiver_closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(value));
          signal(receiver_wake_);
          co_return true;
        }
        wake = std::make_shared<Wake>(ex, 1);
        sender_wake_ = wake;
      }
      boost::system::error_code ec;
      co_await wake->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

  // Queues the value unless the queue is full or the receiver is gone.
  bool try_push(T value) {
    std::lock_guard lock(mutex_);
    if (receiver_closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    signal(receiver_wake_);
    return true;
  }

  // The next value; none once the sender closed and everything was taken, or once the
  // receiving side was closed.
  boost::asio::awaitable<std::optional<T>> pop() {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<Wake> wake;
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          T v = std::move(items_.front());
          items_.pop_front();
          signal(sender_wake_);
          co_return v;
        }
        if (sender_closed_ || receiver_closed_) co_return std::nullopt;
        wake = std::make_shared<Wake>(ex, 1);
        receiver_wake_ = wake;
      }
      boost::system::error_code ec;
      co_await wake->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    signal(receiver_wake_);
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    items_.clear();
    signal(sender_wake_);
  }
  bool sender_closed() const {
    std::lock_guard lock(mutex_);
    return sender_closed_;
  }

 private:
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  static void signal(std::shared_ptr<Wake>& w) {
    if (w) std::exchange(w, nullptr)->try_send(boost::system::error_code{});
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  std::shared_ptr<Wake> sender_wake_;
  std::shared_ptr<Wake> receiver_wake_;
};

// The sending end of a queue: closes the sending side when the last holder lets go.
template <class T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<AsyncQueue<T>> q) : q_(std::move(q)) {}
  ~QueueSender() {
    if (q_) q_->close_sender();
  }
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender&&) noexcept = default;
  QueueSender(const QueueSender&) = delete;
  QueueSender& operator=(const QueueSender&) = delete;

  boost::asio::awaitable<bool> send(T value) {
    auto op = q_->push(std::move(value));
    co_return co_await std::move(op);
  }

 private:
  std::shared_ptr<AsyncQueue<T>> q_;
};

}  // namespace zelk::agent::runtime
