#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/dispatch/exec_context.h"
#include "protocol/descriptor.h"

namespace zelk::agent::consent {
class AuditLog;
}

// The last check before a cap runs. It traces the call (a structured trace event, and a line
// in a daily JSONL sidecar when ZELK_TRACE_JSONL_DIR is set), then refuses the call when its
// deadline has passed, an unexpired result is stored under its idempotency key, or the
// workspace or reverse tools the cap demands are missing. Every decision is audited.
namespace zelk::agent::dispatch {

enum class BoundaryReason { deadline, idempotency, workspace, reverse_tool, other };

// "deadline_exceeded", "idempotency_hit", "missing_workspace", "missing_reverse_tool",
// "other": the audit's violation and the metric's cross_cut.
std::string_view reason_label(BoundaryReason reason);

struct BoundaryViolation {
  std::optional<std::string> detail;
  BoundaryReason reason = BoundaryReason::other;

  // An in-band key error: reason other, with its text.
  static BoundaryViolation other(std::string detail) { return {std::move(detail)}; }
  // "boundary violation: {detail, or the reason's label}"
  std::string display() const;
};

// Allowed (none) or the first condition that fails, in the order deadline, idempotency,
// workspace, reverse tools. Trace, sidecar and audit failures are logged and change nothing.
// Reads the descriptor's id, workspaceMode and requiresReverseTools.
std::optional<BoundaryViolation> assert_boundary(const protocol::CapabilityDescriptor& cap,
                                                 const ExecContext& ctx);

// Puts the calling thread's audit log (the one assert_boundary writes to) and returns the
// previous one. The handler sets the node's log around assert_boundary and puts the
// previous one back.
std::shared_ptr<consent::AuditLog> set_thread_audit_log(std::shared_ptr<consent::AuditLog> log);

// How boundary_audit hands a line to the thread's log: at once, or held for the end of the
// event-loop turn (only on a thread that runs one of the runtime's loops, whose handler then
// calls write_held_audit_lines before the call's answer and before anything that may wait).
enum class AuditLineWrite { at_once, held_for_turn };

// Sets the thread's audit log for one scope.
class ScopedThreadAuditLog {
 public:
  explicit ScopedThreadAuditLog(std::shared_ptr<consent::AuditLog> log,
                                AuditLineWrite write = AuditLineWrite::at_once);
  ~ScopedThreadAuditLog();
  ScopedThreadAuditLog(const ScopedThreadAuditLog&) = delete;
  ScopedThreadAuditLog& operator=(const ScopedThreadAuditLog&) = delete;

 private:
  std::shared_ptr<consent::AuditLog> previous_;
  AuditLineWrite previous_write_;
};

// Whether this thread holds consent-check lines not written yet.
bool audit_lines_held();
// Writes the lines this thread holds (each log's in one write per day).
void write_held_audit_lines();
// Whether the lines this thread holds wait a round of the loop before they are written, to
// share one write with the lines of the turn's other requests: only when the call may wait,
// and while admitted requests have not reached their checks yet, or more than one line is
// held, or a recent write carried more than one (one of the last 16); now and then it says
// yes all the same, to find out: one time in eight after a write with company, ever more
// rarely (down to one time in 256) while these waits find none.
bool held_audit_lines_wait_a_round(bool may_wait);
// Whether one of the last 16 writes of this thread's held lines carried more than one: calls
// come several at a time, and a request is better served in the turn with the others.
bool held_audit_lines_had_company();

// Whether this thread runs one of the runtime's loops that serves a node's requests (set by
// the node's inbound loop): its handlers hold their consent-check lines for the turn.
void set_audit_lines_per_turn(bool on);
bool audit_lines_per_turn();

// The requests of this thread's loop that were admitted and have not reached their checks
// yet: while some are left, the lines held now are better written together with theirs.
void note_request_admitted();
void note_request_started();

// Appends one consent_check line for a decision ("allow" or "deny") to the thread's audit
// log; nothing without one.
void boundary_audit(std::string_view cap_id, const ExecContext& ctx, std::string_view decision,
                    std::string_view dim, std::optional<std::string_view> violation,
                    std::optional<std::string_view> message);

// Adds 1 to zelk_boundary_decisions_total{decision, cross_cut}.
void count_boundary_decision(std::string_view decision, std::string_view cross_cut);

}  // namespace zelk::agent::dispatch
