#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/declare.h"
#include "core/datetime.h"
#include "core/result.h"

// `ps`: the live tasks of the local daemon (GET /tasks), as this command reads them.
namespace zelk::cli::cmds::ps {

// The state of a task, tagged by "state". This view reads the snake_case members
// `latency_ms` and `error`, each with a default; running and cancelled ignore the rest.
struct Running {};
struct Completed {
  std::uint64_t latency_ms = 0;
};
struct Failed {
  std::string error;
};
struct Cancelled {};
struct TaskStatusJson : std::variant<Running, Completed, Failed, Cancelled> {
  using variant::variant;
  bool is_terminal() const { return !std::holds_alternative<Running>(*this); }
};
ZELK_CODEC(TaskStatusJson);

// One task of the reply.
struct TaskRow {
  std::string id;
  std::string capability;
  std::optional<std::string> peer_id;  // shown as "self" when none
  TaskStatusJson status;
  DateTime created_at;
  std::optional<DateTime> updated_at;
  std::optional<std::string> phase;
  std::optional<DateTime> last_activity_at;
};
ZELK_CODEC(TaskRow);

// The rows of a reply body; fails with context "parse /tasks json (daemon may be
// pre-alpha.70)".
Result<std::vector<TaskRow>> read_tasks_reply(std::string_view body);

// The elapsed time from `then` to `now` as the AGE and IDLE columns show it: "{s}s" up to 59
// seconds, "{m}m{s}s" below an hour, else "{h}h{m}m"; a negative span counts as 0.
std::string format_age(DateTime now, DateTime then);

// The table (or "(no active tasks)") of the rows at `now`.
std::string table_text(const std::vector<TaskRow>& rows, DateTime now);
// The JSON array of the rows, two-space indented with its line end.
std::string json_text(const std::vector<TaskRow>& rows);

// One GET of <api>/tasks; the running tasks (all with `all`) as a table or JSON.
boost::asio::awaitable<Result<void>> run(std::string api, bool all, bool json);

}  // namespace zelk::cli::cmds::ps
