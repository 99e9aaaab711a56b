/*
 * Builds streamed bodies, either straight from a callback or as a bounded in-memory pipe between a
 * producer and a reader. Both pipe ends share one mutex-guarded state: send queues a piece and
 * wakes the reader, next takes the oldest piece and wakes the senders. A side that can't go on
 * parks its coroutine on a fresh one-shot waiter, then loops to test the state again, since a wake
 * proves nothing by itself. Destroying either end tells the other one to stop.
 */
#include <deque>
#include <mutex>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/message.h"

namespace zelk::http {

namespace {

namespace asio = boost::asio;

// Adds no buffer or lock: each read is one call of the stored function, whose result is passed on
// unchanged.
class FunctionSource final : public BodySource {
 public:
  explicit FunctionSource(std::function<asio::awaitable<Result<std::optional<std::string>>>()> next)
      : next_(std::move(next)) {}
  asio::awaitable<Result<std::optional<std::string>>> next() override { return next_(); }

 private:
  std::function<asio::awaitable<Result<std::optional<std::string>>>()> next_;
};

// One parked coroutine waiting for the pipe to change: woken at most once, by whoever comes
// first (the other side of the pipe, or the idle timer).
struct Waiter {
  std::mutex mu;
  std::function<void()> resume;  // empty once fired
  void fire() {
    std::function<void()> r;
    {
      std::lock_guard lock(mu);
      r = std::move(resume);
      // A moved-from function has no guaranteed value, so this assignment is what makes a second
      // fire do nothing.
      resume = nullptr;
    }
    if (r) r();
  }
};

// Lock order is this mutex first, then a waiter's own, because the wake functions fire while
// holding it.
struct PipeState {
  std::mutex mu;
  std::deque<std::string> queue;
  std::size_t capacity = 64;
  bool finished = false;
  std::optional<Error> failure;
  bool reader_gone = false;
  // Room for one parked reader only: a second concurrent next would replace the first one's
  // waiter, so reads must not overlap.
  std::shared_ptr<Waiter> reader_waiter;
  std::vector<std::shared_ptr<Waiter>> writer_waiters;

  // Wakes the parked reader (call with mu held; the wake itself runs on the reader's
  // executor after the lock is gone).
  void wake_reader() {
    if (auto w = std::move(reader_waiter)) {
      reader_waiter = nullptr;
      w->fire();
    }
  }
  // Wakes every parked sender even if one slot came free; those that find the queue full again
  // park again.
  void wake_writers() {
    auto ws = std::move(writer_waiters);
    writer_waiters.clear();
    for (auto& w : ws) w->fire();
  }
};

// Parks the calling coroutine until `waiter` fires. `arm` runs under the pipe's lock with the
// waiter installed; it returns false when there is no need to wait after all.
asio::awaitable<void> park(std::shared_ptr<Waiter> waiter, std::function<bool()> arm) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The completion handler is move-only while std::function needs a copyable target, hence
        // the shared pointer.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        {
          std::lock_guard lock(waiter->mu);
          waiter->resume = [ex, h, slot]() mutable {
            // Posting instead of calling matters: fire may run under the pipe's lock, which the
            // resumed coroutine takes again.
            asio::post(ex, [h, slot]() mutable {
              if (slot.is_connected()) slot.clear();
              (*h)();
            });
          };
        }
        if (slot.is_connected()) slot.assign([waiter](asio::cancellation_type) { waiter->fire(); });
        // Arming comes after resume is set, so a wake from the other side can't be lost. The
        // waiter's lock is already released here, which keeps the lock order.
        if (!arm()) waiter->fire();
      },
      asio::use_awaitable);
}

class PipeSource final : public BodySource {
 public:
  PipeSource(std::shared_ptr<PipeState> state, BodyPipeOptions options)
      : state_(std::move(state)), options_(std::move(options)) {}
  // Unread pieces are dropped, and parked senders wake to find the reader gone and return false.
  ~PipeSource() override {
    std::lock_guard lock(state_->mu);
    state_->reader_gone = true;
    state_->queue.clear();
    state_->wake_writers();
  }

  asio::awaitable<Result<std::optional<std::string>>> next() override {
    while (true) {
      {
        std::lock_guard lock(state_->mu);
        if (!state_->queue.empty()) {
          std::string piece = std::move(state_->queue.front());
          state_->queue.pop_front();
          state_->wake_writers();
          co_return std::optional<std::string>(std::move(piece));
        }
        // Tested after the queue and before the normal end, so queued pieces are still delivered
        // and a failure isn't hidden by the finish that the sink's destructor adds.
        if (state_->failure) co_return *state_->failure;
        if (state_->finished) co_return std::optional<std::string>();
      }
      auto waiter = std::make_shared<Waiter>();
      std::shared_ptr<asio::steady_timer> timer;
      if (options_.idle) {
        auto ex = co_await asio::this_coro::executor;
        timer = std::make_shared<asio::steady_timer>(ex, *options_.idle);
        // The error code is ignored because cancelling the timer also lands here, and firing a
        // spent waiter has no effect.
        timer->async_wait([waiter](auto) { waiter->fire(); });
      }
      auto state = state_;
      std::function<bool()> arm = [&] {
        std::lock_guard lock(state->mu);
        if (!state->queue.empty() || state->finished || state->failure) return false;
        state->reader_waiter = waiter;
        return true;
      };
      auto parked = park(waiter, std::move(arm));
      co_await std::move(parked);
      // Cancellation wakes the waiter like any other event, so it has to be told apart here. A
      // piece that arrived meanwhile stays queued.
      const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
      if (cancelled != asio::cancellation_type::none) {
        if (timer) timer->cancel();
        co_return Error("streamed body: cancelled", Errc::cancelled);
      }
      bool idle = false;
      {
        std::lock_guard lock(state_->mu);
        if (state_->reader_waiter == waiter) state_->reader_waiter = nullptr;
        // Still nothing to deliver after the wake means the timer ran out; a piece that arrived at
        // the same moment wins over the idle piece.
        idle = state_->queue.empty() && !state_->finished && !state_->failure;
      }
      if (timer) timer->cancel();
      if (idle && timer) co_return std::optional<std::string>(options_.idle_piece);
    }
  }

 private:
  std::shared_ptr<PipeState> state_;
  BodyPipeOptions options_;
};

class PipeSink final : public BodySink {
 public:
  explicit PipeSink(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}
  ~PipeSink() override { finish(); }

  asio::awaitable<bool> send(std::string piece) override {
    while (true) {
      {
        std::lock_guard lock(state_->mu);
        if (state_->reader_gone || state_->finished || state_->failure) co_return false;
        // An empty piece is never queued, but it still reports whether the pipe accepts data, as
        // the closed test comes first.
        if (piece.empty()) co_return true;
        // With capacity 2 and "a", "b" queued, sending "c" parks; once next takes "a" the size is
        // 1 and "c" goes in.
        if (state_->queue.size() < state_->capacity) {
          state_->queue.push_back(std::move(piece));
          state_->wake_reader();
          co_return true;
        }
      }
      auto waiter = std::make_shared<Waiter>();
      auto state = state_;
      std::function<bool()> arm = [&] {
        std::lock_guard lock(state->mu);
        if (state->reader_gone || state->queue.size() < state->capacity) return false;
        state->writer_waiters.push_back(waiter);
        return true;
      };
      auto parked = park(waiter, std::move(arm));
      co_await std::move(parked);
    }
  }

  // Leaves the queue alone: with "a" and "b" waiting, the reader gets both and then the empty
  // optional. Repeating it is harmless.
  void finish() override {
    std::lock_guard lock(state_->mu);
    state_->finished = true;
    state_->wake_reader();
  }

  void fail(Error error) override {
    std::lock_guard lock(state_->mu);
    // The first ending counts: a failure after finish, or a second failure, is ignored.
    if (!state_->finished && !state_->failure) state_->failure = std::move(error);
    state_->wake_reader();
  }

  // Turns true only when the source is destroyed, not on finish or fail.
  bool closed() const override {
    std::lock_guard lock(state_->mu);
    return state_->reader_gone;
  }

 private:
  std::shared_ptr<PipeState> state_;
};

}  // namespace

std::shared_ptr<BodySource> body_from(
    std::function<asio::awaitable<Result<std::optional<std::string>>>()> next) {
  return std::make_shared<FunctionSource>(std::move(next));
}

BodyPipe make_body_pipe(BodyPipeOptions options) {
  auto state = std::make_shared<PipeState>();
  // Zero becomes 1, since with no room at all every non-empty send would park for good. It must be
  // read before options is moved below.
  state->capacity = options.capacity == 0 ? 1 : options.capacity;
  return BodyPipe{std::make_shared<PipeSource>(state, std::move(options)),
                  std::make_shared<PipeSink>(state)};
}

}  // namespace zelk::http
