#pragma once

// What the self-update's files share: the log target, the clock, and the pool on which its
// blocking work (child processes, file copies, the state file) runs.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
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
template <class F>
auto on_blocking_pool(F fn) -> boost::asio::awaitable<decltype(fn())> {
  using T = decltype(fn());
  // Held in an optional: the pool's completion needs a default-constructible value.
  auto body = [fn = std::move(fn)]() mutable -> boost::asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(fn());
  };
  auto running =
      boost::asio::co_spawn(blocking_pool(), std::move(body), boost::asio::use_awaitable);
  std::optional<T> result = co_await std::move(running);
  co_return std::move(*result);
}

}  // namespace zelk::cli::auto_update::detail
