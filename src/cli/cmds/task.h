#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace zelk::cmds {
struct Task;
}

// `zelk task`: the daemon's tasks (list, get, wait, cancel, follow the live output).
namespace zelk::cli::cmds::task {

boost::asio::awaitable<Result<void>> run(zelk::cmds::Task args);

// The monotonic instant `secs` seconds from now; none without a timeout (or when it cannot be
// represented, which waits without limit as well).
std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::optional<std::uint64_t> secs);

// The AGE column: "{}s", "{}m{}s" or "{}h{}m" for a signed number of seconds.
std::string age_text(std::int64_t secs);

// One table line of `task list` for an element of the GET /tasks reply.
std::string list_row(const nlohmann::json& row, std::chrono::system_clock::time_point now);

// Feeds the bytes of a task's event stream and writes what its complete events say.
class EventPrinter {
 public:
  void feed(std::string_view bytes);

 private:
  void handle(std::string_view block);
  std::string buffer_;
};

}  // namespace zelk::cli::cmds::task
