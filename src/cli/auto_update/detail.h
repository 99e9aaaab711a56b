#pragma once

// What the self-update's files share: the log target, the clock, and the pool on which its
// blocking work (child processes, file copies, the state file) runs.
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "cli/auto_update/auto_update.h"
#include "core/log.h"

namespace zelk::cli::auto_update::detail {

inline constexpr char kTarget[] = "zelk::auto_update";

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::int64_t now_ms();
void log_line(log::Level level, const std::string& line);

boost::asio::thread_pool& blocking_pool();

// Changes the status under its lock at once.
void change_status(const std::function<void(AutoUpdateStatus&)>& change);

// Runs `fn` on the blocking pool and resumes the caller with its result.
//
// The resumption is posted to the caller's executor together with the guard that keeps the
// caller's context running: once that post is made, the pool thread never touches the caller's
// context again, so a command may finish and destroy its context as soon as it resumes.
template <class F>
auto on_blocking_pool(F fn) -> boost::asio::awaitable<decltype(fn())> {
  using T = decltype(fn());
  auto caller = co_await boost::asio::this_coro::executor;
  std::optional<T> result;
  std::exception_ptr failure;
  auto start = [&](auto handler) {
    auto work = boost::asio::make_work_guard(caller);
    boost::asio::post(
        blocking_pool(), [&, handler = std::move(handler), work = std::move(work)]() mutable {
          try {
            result.emplace(fn());
          } catch (...) {
            failure = std::current_exception();
          }
          auto target = work.get_executor();
          boost::asio::post(target, [handler = std::move(handler),
                                     work = std::move(work)]() mutable { std::move(handler)(); });
        });
  };
  auto waiting = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      std::move(start), boost::asio::use_awaitable);
  co_await std::move(waiting);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

}  // namespace zelk::cli::auto_update::detail
