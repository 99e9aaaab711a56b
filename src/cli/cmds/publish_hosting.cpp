/*
 * Suspends a publisher until it has to stop: on its own it waits for a signal, and under a host it
 * runs the host's callback and then sleeps until cancelled.
 */
#include "cli/cmds/publish_hosting.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::cli::cmds::publish_hosting {

namespace asio = boost::asio;

asio::awaitable<Result<void>> wait_until_stopped(const Hosted* hosted,
                                                 std::initializer_list<int> signals) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  if (!hosted) {
    asio::signal_set interrupt(ex);
    for (int s : signals) interrupt.add(s);
    co_await interrupt.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error(ec.message()).context("wait for Ctrl-C");
    co_return ok();
  }
  if (hosted->serving) {
    auto telling = hosted->serving();
    co_await std::move(telling);
  }
  // Only a cancellation of the task ends this wait.
  asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The cancellation stays recorded after the wait ends, and a coroutine with a pending one throws
  // at its next co_await, so clean-up in the caller would fail without this reset.
  co_await asio::this_coro::reset_cancellation_state();
  co_return ok();
}

}  // namespace zelk::cli::cmds::publish_hosting
