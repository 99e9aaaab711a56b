#include "cli/cmds/ps.h"

#include "codec/codec.h"

namespace zelk::cli::cmds::ps {

using codec::field;

ZELK_FIELDS(Completed, field("latency_ms", &Completed::latency_ms).or_default());
ZELK_FIELDS(Failed, field("error", &Failed::error).or_default());
ZELK_DEFINE_TAGGED(TaskStatusJson, "TaskStatusJson", "state",
                   codec::unit_variant<Running>("running", "Running"),
                   codec::variant<Completed>("completed", "Completed", zelk_fields_Completed),
                   codec::variant<Failed>("failed", "Failed", zelk_fields_Failed),
                   codec::unit_variant<Cancelled>("cancelled", "Cancelled"));

ZELK_DEFINE_STRUCT(TaskRow, "TaskRow", field("id", &TaskRow::id),
                   field("capability", &TaskRow::capability),
                   field("peerId", &TaskRow::peer_id).or_default(),
                   field("status", &TaskRow::status), field("createdAt", &TaskRow::created_at),
                   field("updatedAt", &TaskRow::updated_at).or_default(),
                   field("phase", &TaskRow::phase).or_default(),
                   field("lastActivityAt", &TaskRow::last_activity_at).or_default());

Result<std::vector<TaskRow>> read_tasks_reply(std::string_view body) {
  return codec::from_json<std::vector<TaskRow>>(body).context(
      "parse /tasks json (daemon may be pre-alpha.70)");
}

}  // namespace zelk::cli::cmds::ps
