/*
 * Describes how workflow runs are encoded and stores each run as one JSON file. The macros give
 * the words of the two state enums and the keys of NodeSnapshot and RunSnapshot. write_snapshot
 * uses them to render a whole run and replace its earlier file. Saving is best effort: failures
 * reported by the directory setup or the file write are logged rather than returned, so the caller
 * does not learn of them.
 */
#include "workflow/snapshot.h"

#include <system_error>

#include "codec/codec.h"
#include "core/files.h"
#include "core/log.h"

namespace zelk::workflow::engine {

using codec::field;

ZELK_DEFINE_WORDS(RunStatus, "RunStatus", {RunStatus::pending, "pending"},
                  {RunStatus::running, "running"}, {RunStatus::completed, "completed"},
                  {RunStatus::failed, "failed"});

ZELK_DEFINE_WORDS(NodeState, "NodeState", {NodeState::pending, "pending"},
                  {NodeState::ready, "ready"}, {NodeState::running, "running"},
                  {NodeState::completed, "completed"}, {NodeState::failed, "failed"},
                  {NodeState::skipped, "skipped"});

// The key "renderedInput" differs in style from its neighbours and from the member's name;
// changing it would change the stored format.
ZELK_DEFINE_STRUCT(NodeSnapshot, "NodeSnapshot", field("id", &NodeSnapshot::id),
                   field("role", &NodeSnapshot::role), field("state", &NodeSnapshot::state),
                   field("task_id", &NodeSnapshot::task_id).or_default(),
                   field("cap_id", &NodeSnapshot::cap_id).or_default(),
                   field("peer_id", &NodeSnapshot::peer_id).or_default(),
                   field("renderedInput", &NodeSnapshot::rendered_input).or_default(),
                   field("selection", &NodeSnapshot::selection).or_default(),
                   field("text", &NodeSnapshot::text).or_default(),
                   field("result", &NodeSnapshot::result).or_default(),
                   field("error", &NodeSnapshot::error).or_default(),
                   field("started_at", &NodeSnapshot::started_at).or_default(),
                   field("completed_at", &NodeSnapshot::completed_at).or_default(),
                   field("latency_ms", &NodeSnapshot::latency_ms).or_default());

ZELK_DEFINE_STRUCT(RunSnapshot, "RunSnapshot", field("run_id", &RunSnapshot::run_id),
                   field("workflow", &RunSnapshot::workflow),
                   field("spec", &RunSnapshot::spec).or_default(),
                   field("status", &RunSnapshot::status),
                   field("started_at", &RunSnapshot::started_at),
                   field("finished_at", &RunSnapshot::finished_at).or_default(),
                   field("error", &RunSnapshot::error).or_default(),
                   field("inputs", &RunSnapshot::inputs).or_default().skip_empty(),
                   field("nodes", &RunSnapshot::nodes));

void write_snapshot(const std::optional<std::filesystem::path>& runs_dir,
                    const RunSnapshot& snapshot) {
  // Without a directory the run is simply not stored, and nothing is logged.
  if (!runs_dir) return;
  std::error_code ec;
  std::filesystem::create_directories(*runs_dir, ec);
  // The second test catches a path that is no directory although create_directories reported no
  // error. ec is then still clear, so it is given a code to let the warning state a reason.
  if (ec || !std::filesystem::is_directory(*runs_dir)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    log::warn("zelk_workflow::engine",
              "[workflow] mkdir " + runs_dir->string() + " failed: " + ec.message());
    return;
  }
  const auto path = *runs_dir / (snapshot.run_id + ".json");
  // Each run has its own file and its writes are serialized by the run's lock, so one
  // temporary sibling per run is enough.
  auto tmp = path;
  // += extends the file name, where /= would add a path component: run "r7" gives r7.json.tmp
  // beside r7.json, so the rename stays within one directory.
  tmp += ".tmp";
  if (auto w = write_file_atomic(path, codec::to_json_pretty(snapshot), FileMode::normal, tmp); !w)
    log::warn("zelk_workflow::engine",
              "[workflow] write " + path.string() + " failed: " + w.error().message());
}

}  // namespace zelk::workflow::engine
