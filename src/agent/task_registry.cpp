#include "agent/task_registry.h"

#include "codec/codec.h"

namespace zelk::agent::task_registry {

using codec::field;

ZELK_DEFINE_WORDS(TaskPhase, "TaskPhase", {TaskPhase::created, "created"},
                  {TaskPhase::queued, "queued"}, {TaskPhase::dialing, "dialing"},
                  {TaskPhase::handshaking, "handshaking"}, {TaskPhase::running, "running"},
                  {TaskPhase::streaming, "streaming"}, {TaskPhase::idle, "idle"},
                  {TaskPhase::awaiting_approval, "awaiting-approval"},
                  {TaskPhase::completed, "completed"}, {TaskPhase::failed, "failed"},
                  {TaskPhase::cancelled, "cancelled"});

std::string_view as_string(TaskPhase phase) {
  return zelk_def_TaskPhase.text_of(phase);
}

ZELK_FIELDS(TaskCompleted, field("result", &TaskCompleted::result),
            field("summary", &TaskCompleted::summary),
            field("latencyMs", &TaskCompleted::latency_ms));
ZELK_FIELDS(TaskFailed, field("error", &TaskFailed::error),
            field("latencyMs", &TaskFailed::latency_ms));
ZELK_DEFINE_TAGGED(TaskStatusJson, "TaskStatusJson", "state",
                   codec::unit_variant<TaskRunning>("running", "Running"),
                   codec::variant<TaskCompleted>("completed", "Completed",
                                                 zelk_fields_TaskCompleted),
                   codec::variant<TaskFailed>("failed", "Failed", zelk_fields_TaskFailed),
                   codec::unit_variant<TaskCancelled>("cancelled", "Cancelled"));

ZELK_DEFINE_STRUCT(PhaseTransition, "PhaseTransition", field("from", &PhaseTransition::from),
                   field("to", &PhaseTransition::to), field("at", &PhaseTransition::at),
                   field("reason", &PhaseTransition::reason));

ZELK_FIELDS(ChunkEvent, field("text", &ChunkEvent::text));
ZELK_FIELDS(ProgressEvent, field("stage", &ProgressEvent::stage),
            field("detail", &ProgressEvent::detail).write_null());
ZELK_FIELDS(ResultEvent, field("result", &ResultEvent::result),
            field("summary", &ResultEvent::summary), field("latencyMs", &ResultEvent::latency_ms));
ZELK_FIELDS(ErrorEvent, field("code", &ErrorEvent::code), field("message", &ErrorEvent::message));
ZELK_FIELDS(HeartbeatEvent, field("phase", &HeartbeatEvent::phase),
            field("idleForMs", &HeartbeatEvent::idle_for_ms));
ZELK_DEFINE_TAGGED(TaskEvent, "TaskEvent", "event",
                   codec::variant<ChunkEvent>("chunk", "Chunk", zelk_fields_ChunkEvent),
                   codec::variant<ProgressEvent>("progress", "Progress", zelk_fields_ProgressEvent),
                   codec::variant<ResultEvent>("result", "Result", zelk_fields_ResultEvent),
                   codec::variant<ErrorEvent>("error", "Error", zelk_fields_ErrorEvent),
                   codec::variant<PhaseTransition>("phase-change", "PhaseChange",
                                                   zelk_fields_PhaseTransition),
                   codec::variant<HeartbeatEvent>("heartbeat", "Heartbeat",
                                                  zelk_fields_HeartbeatEvent));

}  // namespace zelk::agent::task_registry
