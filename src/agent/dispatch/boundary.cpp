#include "agent/dispatch/boundary.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent/consent.h"
#include "agent/jsonl_file.h"
#include "codec/codec.h"
#include "codec/text_forms.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/trace.h"
#include "core/uuid.h"

namespace zelk::agent::dispatch {

namespace {

constexpr std::string_view kDispatchTarget = "zelk_agent::dispatch";
constexpr std::string_view kTraceKind = "dispatch.assert_boundary";

thread_local std::shared_ptr<consent::AuditLog> t_audit_log;
thread_local AuditLineWrite t_audit_write = AuditLineWrite::at_once;
// The logs holding lines of this thread (rarely more than one), and the requests admitted on
// this thread's loop that have not started yet.
thread_local std::vector<std::shared_ptr<consent::AuditLog>> t_held_logs;
thread_local std::size_t t_requests_waiting = 0;
thread_local bool t_lines_per_turn = false;
// Lines held since the last write; the writes still expected to carry company (kCompanyWrites
// after one that carried more than one line, and at the start: a loop begins as if calls came
// several at a time; counting down by the writes of one line); the times asked since the last
// wait to find out, and how many times a wait to find out waits for (kFindOutFirst after a
// write with company, twice as many after each such wait, kFindOutAtMost at most: one call at
// a time finds no company, and each wait sends its answer in a write of its own).
constexpr unsigned kCompanyWrites = 16, kFindOutFirst = 8, kFindOutAtMost = 256;
thread_local std::size_t t_lines_held = 0;
thread_local unsigned t_writes_with_company = kCompanyWrites;
thread_local unsigned t_expect_asked = 0;
thread_local unsigned t_find_out_every = kFindOutFirst;

void warn_with(std::string_view message, std::initializer_list<log::Field> fields) {
  log::emit({log::Level::warn, kDispatchTarget, message, {fields.begin(), fields.size()}});
}

// The texts that identify a call in the trace and the audit note (views into the context).
struct CallTexts {
  std::string_view session_id;
  std::string_view actor_id;
  std::string_view peer_id;
  std::string_view cap_id;
  std::string_view request_id;
};

CallTexts call_texts(std::string_view cap_id, const ExecContext& ctx) {
  const BridgeExecInput& b = ctx.bridge;
  const std::string& actor =
      b.caller_owner_fingerprint ? *b.caller_owner_fingerprint : b.caller_peer_id();
  return CallTexts{b.session_id() ? std::string_view(*b.session_id()) : std::string_view(), actor,
                   b.caller_peer_id(), cap_id, b.task_id()};
}

// One line in <dir_text>/<UTC date>.jsonl (the directory ZELK_TRACE_JSONL_DIR names).
void write_sidecar(const char* dir_text, const std::string& rendered_fields) {
  const std::filesystem::path dir(dir_text);
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      warn_with("trace jsonl sidecar mkdir failed", {{"error", ec.message()}});
      return;
    }
  }
  const DateTime now = now_utc();
  const std::filesystem::path path = daily_jsonl_path(dir, now);
  std::string line = "{\"at\":\"" + format_rfc3339(now, /*offset_suffix=*/true) +
                     "\",\"trace_fields\":" + rendered_fields + ",\"trace_kind\":\"" +
                     std::string(kTraceKind) + "\"}\n";
  auto file = AppendFile::open(path);
  if (!file) {
    warn_with("trace jsonl sidecar open failed",
              {{"error", file.error().message()}, {"path", path.string()}});
    return;
  }
  if (auto w = file->write_all(line); !w)
    warn_with("trace jsonl sidecar write failed",
              {{"error", w.error().message()}, {"path", path.string()}});
}

void trace_call(const CallTexts& t) {
  // Nothing is rendered unless a log sink shows trace events or the sidecar is on.
  const char* dir_text = core::trace::jsonl_sidecar_dir();
  const bool traced = core::trace::enabled();
  if (!traced && !dir_text) return;
  const std::string request_id =
      t.request_id.empty() ? "boundary-" + uuid::v4() : std::string(t.request_id);
  const std::initializer_list<core::trace::Pair> pairs = {{"session_id", t.session_id},
                                                          {"actor_id", t.actor_id},
                                                          {"peer_id", t.peer_id},
                                                          {"cap_id", t.cap_id},
                                                          {"request_id", request_id}};
  if (traced) core::trace::emit(kTraceKind, pairs);
  if (dir_text) write_sidecar(dir_text, core::trace::render_fields(pairs));
}

// Appends `"key":` and the value as a JSON string (null when absent) to a compact object.
void note_member(std::string& out, std::string_view key, std::optional<std::string_view> value) {
  if (out.size() > 1) out.push_back(',');
  codec::append_json_string(out, key);
  out.push_back(':');
  if (value)
    codec::append_json_string(out, *value);
  else
    out += "null";
}

// The audit note: a compact JSON object with its members ordered by key. Texts that are not
// UTF-8 go through the JSON library, which puts U+FFFD in place of the bad bytes.
std::string audit_note(const CallTexts& t, std::string_view decision, std::string_view dim,
                       std::optional<std::string_view> violation,
                       std::optional<std::string_view> message) {
  const std::string_view texts[] = {t.session_id, t.actor_id, t.peer_id, t.cap_id,
                                    t.request_id, decision,   dim};
  bool plain = std::all_of(std::begin(texts), std::end(texts),
                           [](std::string_view s) { return codec::is_valid_utf8(s); });
  plain = plain && (!violation || codec::is_valid_utf8(*violation)) &&
          (!message || codec::is_valid_utf8(*message));
  if (!plain) {
    nlohmann::json note = nlohmann::json::object();
    note["session_id"] = t.session_id;
    note["actor_id"] = t.actor_id;
    note["peer_id"] = t.peer_id;
    note["cap_id"] = t.cap_id;
    note["request_id"] = t.request_id;
    note["decision"] = decision;
    note["dim"] = dim;
    note["grant_id"] = nullptr;
    note["violation"] = violation ? nlohmann::json(*violation) : nlohmann::json(nullptr);
    note["message"] = message ? nlohmann::json(*message) : nlohmann::json(nullptr);
    return note.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string out;
  out.reserve(256 + (message ? message->size() : 0));
  out.push_back('{');
  note_member(out, "actor_id", t.actor_id);
  note_member(out, "cap_id", t.cap_id);
  note_member(out, "decision", decision);
  note_member(out, "dim", dim);
  note_member(out, "grant_id", std::nullopt);
  note_member(out, "message", message);
  note_member(out, "peer_id", t.peer_id);
  note_member(out, "request_id", t.request_id);
  note_member(out, "session_id", t.session_id);
  note_member(out, "violation", violation);
  out.push_back('}');
  return out;
}

// Writes pieces one after the other into room made beforehand.
struct LineWriter {
  char* at;
  void add(std::string_view piece) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
};

// Writes the consent-check audit line (with its newline) into `w`, from texts that all go in
// verbatim. The note is a JSON string inside the line, so its own quotes come escaped:
// `{\"actor_id\":\"...\"`. `request_at`, when given, gets where the request id starts.
void write_verbatim_line(LineWriter& w, std::string_view when, const CallTexts& t,
                         std::string_view decision, std::string_view dim,
                         std::optional<std::string_view> violation,
                         std::optional<std::string_view> message, char** request_at = nullptr) {
  constexpr std::string_view kQuote = "\\\"";  // a quote of the note, escaped
  // `key` is the member's name with its quotes and colon (and the comma before it).
  auto member = [&](std::string_view key, std::optional<std::string_view> value) {
    w.add(key);
    if (!value) {
      w.add("null");
      return;
    }
    w.add(kQuote);
    w.add(*value);
    w.add(kQuote);
  };
  w.add(R"({"at":")");
  w.add(when);
  w.add(R"(","kind":{"type":"consent_check","decision":")");
  w.add(decision);
  w.add(R"("},"peer_id":")");
  w.add(t.peer_id);
  w.add(t.cap_id.empty() ? R"(","cap_id":null)" : R"(","cap_id":")");
  if (!t.cap_id.empty()) {
    w.add(t.cap_id);
    w.add("\"");
  }
  w.add(R"(,"note":"{)");
  member(R"(\"actor_id\":)", t.actor_id);
  member(R"(,\"cap_id\":)", t.cap_id);
  member(R"(,\"decision\":)", decision);
  member(R"(,\"dim\":)", dim);
  member(R"(,\"grant_id\":)", std::nullopt);
  member(R"(,\"message\":)", message);
  member(R"(,\"peer_id\":)", t.peer_id);
  w.add(R"(,\"request_id\":)");
  w.add(kQuote);
  if (request_at) *request_at = w.at;
  w.add(t.request_id);
  w.add(kQuote);
  member(R"(,\"session_id\":)", t.session_id);
  member(R"(,\"violation\":)", violation);
  w.add("}\"}\n");
}

// The line of an allowed or refused call without a violation or message, around its time and
// request id, for the texts the thread saw last: most calls differ from the one before only
// in those two.
struct LineParts {
  bool valid = false;
  bool actor_is_peer = false;
  std::string decision;
  std::string middle;  // from after the time up to the request id
  std::string tail;    // after the request id, with the newline
};

// The consent-check audit line (with its newline) exactly as the codec writes the AuditEvent
// that boundary_audit would make, when every text goes in verbatim, written into `line`; false
// (and `line` as it was) otherwise. Written straight into one buffer, without the note as a
// text of its own and its second escaping.
bool verbatim_audit_line(std::string& line, DateTime at, const CallTexts& t,
                         std::string_view decision, std::string_view dim,
                         std::optional<std::string_view> violation,
                         std::optional<std::string_view> message) {
  if (decision != "allow" && decision != "deny") return false;
  // The actor is most often the peer's own text (no owner certificate): checked once then.
  const bool actor_is_peer =
      t.actor_id.data() == t.peer_id.data() && t.actor_id.size() == t.peer_id.size();
  // The texts that come again from call to call (the caller, its session, the cap, the
  // dimension) are checked once while they stay the same; the task id is new each time.
  const std::string_view repeated[] = {
      t.session_id, actor_is_peer ? std::string_view() : t.actor_id, t.peer_id, t.cap_id, dim};
  thread_local std::string t_verbatim_seen[std::size(repeated)];
  thread_local LineParts t_parts;
  for (std::size_t i = 0; i < std::size(repeated); ++i) {
    if (repeated[i] == t_verbatim_seen[i]) continue;
    if (!codec::json_verbatim(repeated[i])) return false;
    t_verbatim_seen[i].assign(repeated[i]);
    t_parts.valid = false;  // made for other texts
  }
  if (!codec::json_verbatim(t.request_id)) return false;
  if ((violation && !codec::json_verbatim(*violation)) ||
      (message && !codec::json_verbatim(*message)))
    return false;
  char when_text[kRfc3339Max];
  const std::string_view when(when_text, format_rfc3339_to(when_text, at));
  constexpr std::string_view kStart = R"({"at":")";
  if (!violation && !message) {
    LineParts& parts = t_parts;
    if (!parts.valid || parts.actor_is_peer != actor_is_peer || parts.decision != decision) {
      // The line without a time and request id, cut where they go.
      std::string bare(320 + t.session_id.size() + t.actor_id.size() + 2 * t.peer_id.size() +
                           2 * t.cap_id.size() + dim.size(),
                       '\0');
      CallTexts no_request = t;
      no_request.request_id = {};
      LineWriter w{bare.data()};
      char* request_at = nullptr;
      write_verbatim_line(w, {}, no_request, decision, dim, std::nullopt, std::nullopt,
                          &request_at);
      const std::size_t cut = static_cast<std::size_t>(request_at - bare.data());
      const std::size_t end = static_cast<std::size_t>(w.at - bare.data());
      parts.middle.assign(bare, kStart.size(), cut - kStart.size());
      parts.tail.assign(bare, cut, end - cut);
      parts.decision.assign(decision);
      parts.actor_is_peer = actor_is_peer;
      parts.valid = true;
    }
    line.resize(kStart.size() + when.size() + parts.middle.size() + t.request_id.size() +
                parts.tail.size());
    LineWriter w{line.data()};
    w.add(kStart);
    w.add(when);
    w.add(parts.middle);
    w.add(t.request_id);
    w.add(parts.tail);
    return true;
  }
  // The line's fixed text is under 320 bytes; peer and cap ids appear twice.
  std::size_t texts_size = t.session_id.size() + t.actor_id.size() + 2 * t.peer_id.size() +
                           2 * t.cap_id.size() + t.request_id.size() + dim.size();
  line.resize(320 + when.size() + texts_size + (violation ? violation->size() : 0) +
              (message ? message->size() : 0));
  LineWriter w{line.data()};
  write_verbatim_line(w, when, t, decision, dim, violation, message);
  line.resize(static_cast<std::size_t>(w.at - line.data()));
  return true;
}

BoundaryViolation deny(const protocol::CapabilityDescriptor& cap, const ExecContext& ctx,
                       BoundaryReason reason, std::string dim, std::string detail) {
  boundary_audit(cap.id, ctx, "deny", dim, reason_label(reason), detail);
  return BoundaryViolation{std::move(detail), reason};
}

}  // namespace

std::string_view reason_label(BoundaryReason reason) {
  switch (reason) {
    case BoundaryReason::deadline:
      return "deadline_exceeded";
    case BoundaryReason::idempotency:
      return "idempotency_hit";
    case BoundaryReason::workspace:
      return "missing_workspace";
    case BoundaryReason::reverse_tool:
      return "missing_reverse_tool";
    case BoundaryReason::other:
      break;
  }
  return "other";
}

std::string BoundaryViolation::display() const {
  return "boundary violation: " + (detail ? *detail : std::string(reason_label(reason)));
}

std::shared_ptr<consent::AuditLog> set_thread_audit_log(std::shared_ptr<consent::AuditLog> log) {
  return std::exchange(t_audit_log, std::move(log));
}

ScopedThreadAuditLog::ScopedThreadAuditLog(std::shared_ptr<consent::AuditLog> log,
                                           AuditLineWrite write)
    : previous_(set_thread_audit_log(std::move(log))),
      previous_write_(std::exchange(t_audit_write, write)) {}

ScopedThreadAuditLog::~ScopedThreadAuditLog() {
  t_audit_write = previous_write_;
  set_thread_audit_log(std::move(previous_));
}

bool audit_lines_held() {
  return !t_held_logs.empty();
}

bool held_audit_lines_wait_a_round(bool may_wait) {
  if (!may_wait) return false;
  if (t_requests_waiting > 0 || t_lines_held > 1 || t_writes_with_company > 0) return true;
  if (++t_expect_asked < t_find_out_every) return false;
  // A write with company that follows puts the count back to its start.
  t_expect_asked = 0;
  t_find_out_every = std::min(t_find_out_every * 2, kFindOutAtMost);
  return true;
}

bool held_audit_lines_had_company() {
  return t_writes_with_company > 0;
}

void write_held_audit_lines() {
  const std::size_t lines = std::exchange(t_lines_held, 0);
  if (lines > 1) {
    t_writes_with_company = kCompanyWrites;
    t_find_out_every = kFindOutFirst;
  } else if (lines == 1 && t_writes_with_company > 0)
    --t_writes_with_company;
  // Taken first: a warning logged on the way must find the thread's list in order.
  std::vector<std::shared_ptr<consent::AuditLog>> logs = std::move(t_held_logs);
  t_held_logs.clear();
  for (const auto& log : logs) log->write_held();
  logs.clear();
  if (t_held_logs.empty()) t_held_logs = std::move(logs);  // keeps the capacity
}

void set_audit_lines_per_turn(bool on) {
  t_lines_per_turn = on;
}

bool audit_lines_per_turn() {
  return t_lines_per_turn;
}

void note_request_admitted() {
  ++t_requests_waiting;
}

void note_request_started() {
  if (t_requests_waiting > 0) --t_requests_waiting;
}

std::optional<BoundaryViolation> assert_boundary(const protocol::CapabilityDescriptor& cap,
                                                 const ExecContext& ctx) {
  trace_call(call_texts(cap.id, ctx));

  if (ctx.deadline && now_utc() >= *ctx.deadline)
    return deny(cap, ctx, BoundaryReason::deadline, "deadline",
                "cap `" + cap.id + "` deadline exceeded (time dim)");

  if (ctx.idempotency_key && ctx.idempotency) {
    if (auto stored = ctx.idempotency->live_result(*ctx.idempotency_key, now_utc()))
      return deny(cap, ctx, BoundaryReason::idempotency, "idempotency",
                  "idempotency_hit:" + *stored);
  }

  bool demands_workspace = false;
  if (cap.workspace_mode == "trusted") {
    warn_with("workspace_mode=trusted is deprecated; use workspace_mode=workspace (alpha.73)",
              {{"cap", cap.id}});
    demands_workspace = true;
  } else if (cap.workspace_mode == "workspace") {
    demands_workspace = true;
  }
  if (demands_workspace && !ctx.workspace_dir)
    return deny(cap, ctx, BoundaryReason::workspace, "workspace",
                "cap `" + cap.id +
                    "` 声明 workspace_mode=workspace 但执行上下文无 workspace（拒绝静默失效）");

  std::string dims;
  if (demands_workspace) dims = "workspace";
  if (cap.requires_reverse_tools) {
    for (const std::string& name : *cap.requires_reverse_tools) {
      const std::string label = "reverse:" + name;
      const auto& granted = ctx.granted_reverse_tools;
      if (std::find(granted.begin(), granted.end(), label) == granted.end())
        return deny(cap, ctx, BoundaryReason::reverse_tool, label,
                    "cap `" + cap.id + "` 要求反向工具 `" + name +
                        "` 但 caller 未授予（拒绝静默失效；请在调用方授予该反向工具）");
      if (!dims.empty()) dims += ',';
      dims += label;
    }
  }
  boundary_audit(cap.id, ctx, "allow", dims.empty() ? std::string_view("default") : dims,
                 std::nullopt, std::nullopt);
  return std::nullopt;
}

void boundary_audit(std::string_view cap_id, const ExecContext& ctx, std::string_view decision,
                    std::string_view dim, std::optional<std::string_view> violation,
                    std::optional<std::string_view> message) {
  const std::shared_ptr<consent::AuditLog>& audit = t_audit_log;
  if (!audit) return;
  const CallTexts t = call_texts(cap_id, ctx);
  const DateTime at = now_utc();
  auto put = [&](std::string_view line) {
    if (t_audit_write == AuditLineWrite::held_for_turn) {
      audit->hold_line(at, line);
      ++t_lines_held;
      if (std::find(t_held_logs.begin(), t_held_logs.end(), audit) == t_held_logs.end())
        t_held_logs.push_back(audit);
      return;
    }
    if (auto r = audit->append_line(at, line); !r)
      warn_with("boundary audit append failed", {{"error", r.error().message()}});
  };
  // The line is built in a buffer the thread keeps (no allocation per call).
  thread_local std::string line;
  if (verbatim_audit_line(line, at, t, decision, dim, violation, message)) {
    put(line);
    return;
  }
  consent::AuditEvent event;
  event.at = at;
  event.kind = consent::ConsentCheck{consent::ConsentDecision::from_text(decision)};
  event.peer_id = std::string(t.peer_id);
  if (!t.cap_id.empty()) event.cap_id = std::string(t.cap_id);
  event.note = audit_note(t, decision, dim, violation, message);
  std::string rendered = codec::to_json(event);
  rendered += '\n';
  put(rendered);
}

void count_boundary_decision(std::string_view decision, std::string_view cross_cut) {
  metrics::increment_counter("zelk_boundary_decisions_total",
                             {{"decision", decision}, {"cross_cut", cross_cut}});
}

}  // namespace zelk::agent::dispatch
