/*
 * Races one coroutine against a timer and stop(), recording the first cut in a State that the
 * timer handler shares. A cut emits a cancellation signal into the coroutine, and run_erased still
 * waits for it to complete, so work that ignores the signal delays the caller. State has no lock:
 * everything must run on the one executor.
 */
#include "net/deadline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::net {

namespace asio = boost::asio;

struct Deadline::State {
  State(const asio::any_io_executor& ex, std::chrono::steady_clock::duration limit)
      : timer(ex, limit) {}

  // The first cut wins; none counts once the work has ended.
  void cut_short(Cut why) {
    if (ended || cut != Cut::none) return;
    cut = why;
    // Before the work is spawned there is nothing to signal; run_erased sees the recorded cut
    // instead.
    if (running) cancel.emit(asio::cancellation_type::terminal);
  }

  asio::steady_timer timer;
  asio::cancellation_signal cancel;
  std::function<void()> on_expiry;
  Cut cut = Cut::none;
  bool armed = true;
  bool running = false;  // the work is spawned and its coroutine has not completed
  bool ended = false;    // the work ran to its end
};

std::shared_ptr<Deadline::State> Deadline::make_state(const asio::any_io_executor& ex,
                                                      std::chrono::steady_clock::duration limit) {
  auto st = std::make_shared<State>(ex, limit);
  st->timer.async_wait([st](const boost::system::error_code& ec) {
    // `armed` is needed besides `ec`: an expiry already queued when the destructor cancels the
    // timer still arrives without an error.
    if (ec || !st->armed) return;
    st->armed = false;
    if (st->on_expiry) st->on_expiry();
    st->cut_short(Cut::deadline);
  });
  return st;
}

Deadline::Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::duration limit)
    : state_(make_state(ex, limit)) {}

Deadline::~Deadline() {
  state_->armed = false;
  state_->timer.cancel();
}

void Deadline::on_expiry(std::function<void()> fn) {
  state_->on_expiry = std::move(fn);
}

void Deadline::stop() {
  state_->cut_short(Cut::stopped);
}

Cut Deadline::cut() const {
  return state_->cut;
}

void Deadline::mark_ended(State& state) {
  state.ended = true;
}

asio::awaitable<Cut> Deadline::run_erased(asio::awaitable<void> work) {
  std::shared_ptr<State> st = state_;
  if (st->cut != Cut::none) co_return st->cut;  // cut before it began: never started
  st->running = true;
  auto spawned = asio::co_spawn(
      st->timer.get_executor(), std::move(work),
      asio::bind_cancellation_slot(st->cancel.slot(), asio::as_tuple(asio::use_awaitable)));
  auto [thrown] = co_await std::move(spawned);
  st->running = false;
  if (thrown) std::rethrow_exception(thrown);
  co_return st->cut;
}

}  // namespace zelk::net
