/*
 * Keeps time-limited consent grants in memory and appends audit events as JSON lines to one file
 * per UTC day. ConsentStore changes its map under its own mutex and, when it has an AuditLog,
 * hands it an event for a mint or a successful revoke; a failed append is logged and does not undo
 * the change. AuditLog has a second mutex over the open file and the held lines. Lines reach a
 * file either at once through append and append_line, or later in batches through hold_line
 * followed by write_held. The codec declarations near the top fix the JSON shape of events and
 * rows, and actor_denied reads a separate deny list straight from disk.
 */
#include "agent/consent.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>
#include "agent/jsonl_file.h"
#include "agent/time_util.h"

#include "codec/codec.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/trace.h"

namespace zelk::agent::consent {

using codec::field;

// The match is exact, so "Allow" becomes Code::other with its spelling kept. The three known words
// leave other_ empty, which lets a parsed "allow" compare equal to a plain Code::allow.
ConsentDecision ConsentDecision::from_text(std::string_view text) {
  if (text == "allow") return Code::allow;
  if (text == "deny") return Code::deny;
  if (text == "ask") return Code::ask;
  ConsentDecision d(Code::other);
  d.other_ = text;
  return d;
}

std::string ConsentDecision::text() const {
  switch (code_) {
    case Code::allow:
      return "allow";
    case Code::deny:
      return "deny";
    case Code::ask:
      return "ask";
    case Code::other:
      break;
  }
  return other_;
}

namespace {
std::string decision_to_text(const ConsentDecision& d) {
  return d.text();
}
ConsentDecision decision_from_text(std::string_view text) {
  return ConsentDecision::from_text(text);
}
}  // namespace

ZELK_DEFINE_AS_TEXT(ConsentDecision, decision_to_text, decision_from_text);

// These field lists must stay above the AuditKind definition, which refers to them by names such
// as zelk_fields_ConsentCheck.
ZELK_FIELDS(ConsentCheck, field("decision", &ConsentCheck::decision));
ZELK_FIELDS(ConsentChecked, field("decision", &ConsentChecked::decision));
ZELK_FIELDS(ConsentSwept, field("count", &ConsentSwept::count));
ZELK_FIELDS(BridgePermissionDecided, field("tool", &BridgePermissionDecided::tool),
            field("scope", &BridgePermissionDecided::scope).write_null(),
            field("decision", &BridgePermissionDecided::decision),
            field("session_id", &BridgePermissionDecided::session_id).write_null());

ZELK_DEFINE_TAGGED(
    AuditKind, "AuditKind", "type",
    codec::unit_variant<ConsentGranted>("consent_granted", "ConsentGranted"),
    codec::unit_variant<ConsentDenied>("consent_denied", "ConsentDenied"),
    codec::unit_variant<ConsentRevoked>("consent_revoked", "ConsentRevoked"),
    codec::variant<ConsentCheck>("consent_check", "ConsentCheck", zelk_fields_ConsentCheck),
    codec::variant<ConsentChecked>("consent_checked", "ConsentChecked", zelk_fields_ConsentChecked),
    codec::variant<ConsentSwept>("consent_swept", "ConsentSwept", zelk_fields_ConsentSwept),
    codec::variant<BridgePermissionDecided>("bridge_permission_decided", "BridgePermissionDecided",
                                            zelk_fields_BridgePermissionDecided));

ZELK_DEFINE_STRUCT(AuditEvent, "AuditEvent", field("at", &AuditEvent::at),
                   field("kind", &AuditEvent::kind),
                   field("peer_id", &AuditEvent::peer_id).write_null(),
                   field("cap_id", &AuditEvent::cap_id).write_null(),
                   field("note", &AuditEvent::note));

ZELK_DEFINE_STRUCT(GrantRow, "GrantRow", field("actor_id", &GrantRow::actor_id),
                   field("actor_name", &GrantRow::actor_name), field("cap_id", &GrantRow::cap_id),
                   field("expires_at", &GrantRow::expires_at),
                   field("granted_at", &GrantRow::granted_at),
                   field("grant_id", &GrantRow::grant_id));

// ---------------------------------------------------------------------------------------------
// Audit log

std::filesystem::path AuditLog::file_for(DateTime at) const {
  return daily_jsonl_path(dir_, at);
}

AuditLog::AuditLog(std::filesystem::path dir) : dir_(std::move(dir)) {}

AuditLog::~AuditLog() {
  // Runs while the mutex and the file are still alive, since members are destroyed only after this
  // body ends.
  write_held();
}

Result<void> AuditLog::append(const AuditEvent& event) {
  std::string line = codec::to_json(event);
  line += '\n';
  return append_line(event.at, line);
}

Result<void> AuditLog::open_for(DateTime at) {
  // Flooring to whole days gives the UTC date, so 23:59:59 and 00:00:00 a second later use
  // different files. A file removed from outside is dropped too, as writes to it would go to a
  // file without a name.
  const auto day = std::chrono::floor<std::chrono::days>(at);
  if (file_ && (day != open_day_ || file_->unlinked())) file_.reset();
  if (file_) return ok();
  auto path = file_for(at);
  // A file that does not open sends us to make the directory first (on the first event, or
  // when it went missing since).
  auto opened = AppendFile::open(path);
  if (!opened) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return Error(ec.message()).context("create " + dir_.string());
    auto again = AppendFile::open(path);
    if (!again) return std::move(again).error().context("open " + path.string());
    file_ = std::make_unique<AppendFile>(std::move(*again));
  } else {
    file_ = std::make_unique<AppendFile>(std::move(*opened));
  }
  // Path and day change only after a successful open. After a failure file_ stays null, so the
  // next call tries again and does not trust a stale day.
  open_path_ = std::move(path);
  open_day_ = day;
  return ok();
}

Result<void> AuditLog::append_line(DateTime at, std::string_view line) {
  // One lock covers both the open and the write; otherwise another thread could switch file_ to a
  // different day in between.
  std::lock_guard lock(mutex_);
  if (auto opened = open_for(at); !opened) return opened;
  auto written = file_->write_all(line);
  if (!written) return std::move(written).context("write " + open_path_.string());
  return written;
}

void AuditLog::hold_line(DateTime at, std::string_view line) {
  std::lock_guard lock(mutex_);
  held_.append(line);
  // The end is taken after the append, so lines of 10 and 20 bytes get the ends 10 and 30. Each
  // line starts where the one before it ends, which is why held_ and held_lines_ must grow and be
  // cleared together.
  held_lines_.push_back({at, held_.size()});
}

void AuditLog::write_held() {
  // The failures are logged once the lock is let go: one warning per line not written.
  std::vector<std::pair<std::string, std::size_t>> failed;
  {
    std::lock_guard lock(mutex_);
    if (held_lines_.empty()) return;
    std::size_t from = 0;  // the first held byte not handled yet
    for (std::size_t i = 0; i < held_lines_.size();) {
      // A run of lines of one day goes to that day's file in one write.
      const auto day = std::chrono::floor<std::chrono::days>(held_lines_[i].at);
      std::size_t j = i + 1;
      while (j < held_lines_.size() &&
             std::chrono::floor<std::chrono::days>(held_lines_[j].at) == day)
        ++j;
      const std::size_t to = held_lines_[j - 1].end;
      // When the open fails, written stays 0 and the whole run counts as lost, but the loop still
      // goes on to the next day's run.
      Result<void> r = open_for(held_lines_[i].at);
      std::size_t written = 0;
      if (r) {
        r = file_->write_all(std::string_view(held_).substr(from, to - from), written);
        if (!r) r = std::move(r).context("write " + open_path_.string());
      }
      if (!r) {
        std::size_t lost = 0;
        // A line counts as written only if its last byte was. With from at 0, line ends 10, 30 and
        // 60 and 25 bytes written, the ends 30 and 60 lie beyond 25, so lost is 2.
        for (std::size_t k = i; k < j; ++k)
          if (held_lines_[k].end > from + written) ++lost;
        failed.emplace_back(r.error().message(), lost);
      }
      from = to;
      i = j;
    }
    // Failed lines are cleared along with the written ones; they are reported once and not tried
    // again.
    held_.clear();
    held_lines_.clear();
  }
  for (const auto& [error, lines] : failed) {
    const log::Field fields[] = {{"error", error}};
    for (std::size_t n = 0; n < lines; ++n)
      log::emit({log::Level::warn, "zelk_agent::dispatch", "boundary audit append failed", fields});
  }
}

// ---------------------------------------------------------------------------------------------
// Grants

std::string ConsentStore::mint(const GrantRequest& request, std::int64_t ttl_secs) {
  return mint_at(request, ttl_secs, now_utc());
}

std::string ConsentStore::mint_at(const GrantRequest& request, std::int64_t ttl_secs,
                                  DateTime now) {
  // Held to the end of the method, so numbers are unique and the audit line is attempted before
  // the grant can be listed or revoked. The log takes its own mutex inside this one, so AuditLog
  // must not call back into the store.
  std::lock_guard lock(mutex_);
  const std::uint64_t n = next_grant_number_++;
  std::string grant_id = "grant-" + std::to_string(n);
  const DateTime expires_at = saturating_add_seconds(now, ttl_secs);

  core::trace::emit("consent.granted", {{"request_id", request.request_id},
                                        {"peer_id", request.peer_id},
                                        {"cap_id", request.cap_id}});
  if (audit_) {
    std::int64_t ttl_ms;
    // The product is clamped rather than wrapped: 60 seconds give 60000, while 9223372036854776
    // seconds would overflow and are written as the largest 64-bit value.
    if (__builtin_mul_overflow(ttl_secs, 1000, &ttl_ms))
      ttl_ms = ttl_secs > 0 ? std::numeric_limits<std::int64_t>::max()
                            : std::numeric_limits<std::int64_t>::min();
    AuditEvent event{now, ConsentGranted{}, request.peer_id, request.cap_id,
                     "grant_id=" + grant_id + " ttl_ms=" + std::to_string(ttl_ms)};
    if (auto r = audit_->append(event); !r) {
      const log::Field fields[] = {{"error", r.error().message()}};
      log::emit({log::Level::warn, "zelk_agent::consent", "consent audit append failed", fields});
    }
  }

  grants_.insert_or_assign(grant_id, ConsentGrant{grant_id, request.request_id, request.peer_id,
                                                  request.cap_id, now, expires_at, false});
  return grant_id;
}

bool ConsentStore::revoke(std::string_view grant_id) {
  return revoke(grant_id, now_utc());
}

bool ConsentStore::revoke(std::string_view grant_id, DateTime now) {
  // A copy made under the lock lets the trace and the file write below run without blocking other
  // users of the store.
  std::optional<ConsentGrant> revoked;
  {
    std::lock_guard lock(mutex_);
    auto it = grants_.find(std::string(grant_id));
    // Expiry is exclusive: a grant whose expires_at equals now is already inactive, the same test
    // as in active_rows. Checking and setting the flag under one lock means that of two
    // simultaneous revokes only one returns true and writes an audit line.
    if (it == grants_.end() || it->second.revoked || it->second.expires_at <= now) return false;
    it->second.revoked = true;
    revoked = it->second;
  }
  core::trace::emit("consent.revoked", {{"grant_id", revoked->grant_id},
                                        {"peer_id", revoked->peer_id},
                                        {"cap_id", revoked->cap_id}});
  if (audit_) {
    AuditEvent event{now, ConsentRevoked{}, revoked->peer_id, revoked->cap_id,
                     "grant_id=" + revoked->grant_id};
    if (auto r = audit_->append(event); !r) {
      const log::Field fields[] = {{"error", r.error().message()}};
      log::emit({log::Level::warn, "zelk_agent::consent", "consent audit append failed", fields});
    }
  }
  return true;
}

std::filesystem::path deny_list_path() {
  return core::zelk_home() / "consent-deny-list.json";
}

bool actor_denied(const std::filesystem::path& deny_list, std::string_view actor_id) {
  std::error_code ec;
  // Only a definite "does not exist" denies nobody. If the lookup itself fails, ec is set and the
  // code goes on to the read, whose failure denies the actor.
  if (!std::filesystem::exists(deny_list, ec) && !ec) return false;
  auto text = read_file(deny_list);
  if (!text) return true;
  auto list = nlohmann::json::parse(*text, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return true;
  for (const auto& marker : list) {
    // An entry of the wrong shape is skipped and the rest still count, unlike a file that is not a
    // JSON array, which denies everyone.
    if (!marker.is_object()) continue;
    auto id = marker.find("actor_id");
    if (id != marker.end() && id->is_string() && id->get<std::string>() == actor_id) return true;
  }
  return false;
}

std::vector<GrantRow> ConsentStore::active_rows() const {
  return active_rows(now_utc());
}

std::vector<GrantRow> ConsentStore::active_rows(DateTime now) const {
  // Grants are copied under the lock, then filtered, formatted and sorted outside it, so a listing
  // holds up mint and revoke only for the copy.
  std::vector<ConsentGrant> copies;
  {
    std::lock_guard lock(mutex_);
    copies.reserve(grants_.size());
    for (const auto& [id, g] : grants_) copies.push_back(g);
  }
  std::vector<GrantRow> rows;
  for (const ConsentGrant& g : copies) {
    if (g.revoked || g.expires_at <= now) continue;
    // The store knows no separate display name, so the peer id fills both actor_id and actor_name.
    rows.push_back(GrantRow{g.peer_id, g.peer_id, g.cap_id, format_rfc3339(g.expires_at, true),
                            format_rfc3339(g.minted_at, true), g.grant_id});
  }
  // The formatted times are compared as text. Rows with equal times keep the map's iteration
  // order, which is unspecified.
  std::stable_sort(rows.begin(), rows.end(), [](const GrantRow& a, const GrantRow& b) {
    return a.granted_at > b.granted_at;
  });
  return rows;
}

}  // namespace zelk::agent::consent
