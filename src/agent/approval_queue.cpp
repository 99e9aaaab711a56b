/*
 * Keeps approval rows in memory and turns them into the JSON views the API returns. A row starts
 * as pending, and decide changes its status but leaves it in the table, so the caller can still
 * read it with get. Expiry concerns pending rows alone: they drop out of the views at their
 * time-out and out of the table at the next remove_expired. Nothing here locks, so callers that
 * share a queue must hold the mutex that guards it.
 */
#include "agent/approval_queue.h"

#include "agent/env_settings.h"
#include "codec/codec.h"
#include "core/trace.h"
#include "core/uuid.h"

namespace zelk::agent::approval_queue {

using codec::field;

ZELK_DEFINE_WORDS(ApprovalDecision, "ApprovalDecision", {ApprovalDecision::allow, "allow"},
                  {ApprovalDecision::deny, "deny"});

ZELK_DEFINE_STRUCT(PendingApprovalView, "PendingApprovalView",
                   field("id", &PendingApprovalView::id),
                   field("peer_id", &PendingApprovalView::peer_id),
                   field("cap_id", &PendingApprovalView::cap_id),
                   field("action", &PendingApprovalView::action),
                   field("requested_at", &PendingApprovalView::requested_at),
                   field("timeout_at", &PendingApprovalView::timeout_at),
                   field("kind", &PendingApprovalView::kind),
                   field("tool", &PendingApprovalView::tool),
                   field("session_id", &PendingApprovalView::session_id));

std::string ApprovalQueue::file(std::string_view trace_kind, std::string_view peer_id,
                                std::string_view cap_id, std::string_view action,
                                std::optional<L2ToolRequest> l2) {
  // One reading of the clock feeds the id, the creation time and the time-out, so the three agree.
  const DateTime now = now_utc();
  std::string id = uuid::v7(now);
  core::trace::emit(trace_kind, {{"peer_id", peer_id}, {"cap_id", cap_id}, {"request_id", id}});
  ApprovalRow row{
      id,  std::string(peer_id), std::string(cap_id),    std::string(action), std::move(l2),
      now, now + kTimeout,       ApprovalStatus::pending};
  // The row holds its own copy of the id, made above, so the local one can still serve as key and
  // return value.
  rows_.insert_or_assign(id, std::move(row));
  return id;
}

std::string ApprovalQueue::enqueue(std::string_view peer_id, std::string_view cap_id,
                                   std::string_view action) {
  // The empty last argument is what marks a peer cap row: the view then has no kind, and the
  // decide handler mints a consent grant instead of a tool permission.
  return file("approval_queue.enqueue", peer_id, cap_id, action, std::nullopt);
}

std::string ApprovalQueue::enqueue_l2(std::string_view peer_id, std::string_view cap_id,
                                      std::string_view action, L2ToolRequest l2) {
  return file("approval_queue.enqueue_l2", peer_id, cap_id, action, std::move(l2));
}

DecideResult ApprovalQueue::decide(std::string_view id, ApprovalDecision decision) {
  // Emitted before the lookup, so the trace also shows attempts on ids that have no row.
  core::trace::emit("approval_queue.decide", {{"request_id", id}});
  auto it = rows_.find(std::string(id));
  if (it == rows_.end()) return DecideResult::not_found;
  it->second.status =
      decision == ApprovalDecision::allow ? ApprovalStatus::allowed : ApprovalStatus::denied;
  return DecideResult::decided;
}

std::optional<ApprovalRow> ApprovalQueue::get(std::string_view id) const {
  auto it = rows_.find(std::string(id));
  if (it == rows_.end()) return std::nullopt;
  // Returns a copy, which stays valid after the caller drops the lock or the row is removed.
  return it->second;
}

std::size_t ApprovalQueue::remove_expired(DateTime now) {
  const std::size_t removed = std::erase_if(rows_, [&](const auto& kv) {
    // Decided rows are kept whatever their age. The limit is inclusive and complements the test in
    // pending_views: a row with a time-out of 12:00:00 is no longer listed at 12:00:00 and can be
    // removed from that moment.
    return kv.second.status == ApprovalStatus::pending && kv.second.timeout_at <= now;
  });
  core::trace::emit("approval_queue.cleanup", {{"count", std::to_string(removed)}});
  return removed;
}

PendingApprovalView::OptionalFields PendingApprovalView::optional_fields(const ApprovalRow& row) {
  // A peer cap row leaves all three fields absent, not filled with a default kind; a tool row may
  // still lack a session id.
  if (!row.l2) return {};
  return {"l2_tool", row.l2->tool, row.l2->session_id};
}

PendingApprovalView PendingApprovalView::of(const ApprovalRow& row) {
  auto extra = optional_fields(row);
  // The values are matched to members by position, so this order must follow the declaration order
  // of the struct.
  return PendingApprovalView{row.id,
                             row.peer_id,
                             row.cap_id,
                             row.action,
                             format_rfc3339(row.created_at, /*offset_suffix=*/true),
                             format_rfc3339(row.timeout_at, /*offset_suffix=*/true),
                             std::move(extra.kind),
                             std::move(extra.tool),
                             std::move(extra.session_id)};
}

void PendingApprovalView::write_json(const PendingApprovalView& view, std::string& out) {
  // Appends and does not clear, which lets list_pending build its array in a single string.
  out += codec::to_json(view);
}

std::vector<PendingApprovalView> pending_views(const ApprovalQueue& queue, DateTime now) {
  std::vector<PendingApprovalView> views;
  for (const auto& [id, row] : queue.rows())
    if (row.status == ApprovalStatus::pending && row.timeout_at > now)
      views.push_back(PendingApprovalView::of(row));
  return views;
}

std::optional<std::chrono::seconds> cleanup_period_from_env() {
  const std::uint64_t secs = env_unsigned("ZELK_APPROVAL_QUEUE_CLEANUP_SECS", 30);
  // Zero yields no period at all, since a period of zero seconds would mean cleaning up without a
  // pause.
  if (secs == 0) return std::nullopt;
  // Seconds are counted in a signed type, so a larger value is capped first; 2^63 would otherwise
  // turn negative in the cast.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(secs, INT64_MAX)));
}

}  // namespace zelk::agent::approval_queue
