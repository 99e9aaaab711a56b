#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

}  // namespace zelk::cli::cmds::ps
