/*
 * Keeps a bounded table of entries for remote peers and moves their phases as requests, responses
 * and failures are reported. The operations lock the table's mutex, look the entry up and apply a
 * shared mark helper; setting a phase or sending a request also inserts a missing entry, while a
 * response or failure for an unknown peer is ignored. Lookups by peer id pass through a one-entry
 * cache that must be dropped on every erase; lookups by text scan the table. The two sweeps judge
 * age by last_byte_at, which each report renews.
 */
#include "transport/pipe_phase.h"

#include <algorithm>

#include "codec/codec.h"
#include "core/env.h"
#include "transport/peer_text.h"

namespace zelk::transport::pipe_phase {

using codec::field;

ZELK_DEFINE_WORDS(PipePhase, "PipePhase", {PipePhase::idle, "idle"},
                  {PipePhase::dialing, "dialing"}, {PipePhase::connected, "connected"},
                  {PipePhase::request_sent, "request-sent"},
                  {PipePhase::response_streaming, "response-streaming"},
                  {PipePhase::stalled, "stalled"}, {PipePhase::closed, "closed"},
                  {PipePhase::dial_failed, "dial-failed"},
                  {PipePhase::reservation_denied, "reservation-denied"});

ZELK_DEFINE_STRUCT(PipeEntry, "PipeEntry", field("peerId", &PipeEntry::peer_id),
                   field("requestId", &PipeEntry::request_id), field("phase", &PipeEntry::phase),
                   field("dialedAt", &PipeEntry::dialed_at),
                   field("lastByteAt", &PipeEntry::last_byte_at),
                   field("bytesIn", &PipeEntry::bytes_in), field("bytesOut", &PipeEntry::bytes_out),
                   field("error", &PipeEntry::error));

namespace {

constexpr std::size_t kDefaultCap = 256;
constexpr std::size_t kMinCap = 16;
constexpr std::uint64_t kDefaultStallSecs = 30;

// Whole seconds from `then` to `now`, 0 when `then` lies ahead.
std::uint64_t age_secs(DateTime then, DateTime now) {
  // Without this, a clock set back would give a negative difference, which the cast turns into a
  // huge age, and the sweeps would take fresh entries for old ones.
  if (now <= then) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

}  // namespace

bool is_active(PipePhase p) {
  return p == PipePhase::connected || p == PipePhase::request_sent ||
         p == PipePhase::response_streaming;
}

bool is_terminal(PipePhase p) {
  // Rests on the enum's numbering: closed (6) and up are finished, stalled (5) is not. A phase
  // added later must be numbered on the right side of 5.
  return static_cast<std::uint8_t>(p) > 5;
}

std::size_t pipe_table_cap() {
  const std::uint64_t v = env_unsigned("ZELK_PIPE_TABLE_CAP", kDefaultCap);
  return v < kMinCap ? kDefaultCap : static_cast<std::size_t>(v);
}

std::uint64_t pipe_stall_secs() {
  return env_unsigned("ZELK_PIPE_STALL_SECS", kDefaultStallSecs);
}

PipeEntry* PipeTable::find(const std::string& peer) {
  for (auto& e : entries_)
    if (e.peer_id == peer) return &e;
  return nullptr;
}

PipeEntry* PipeTable::find(const p2p::PeerId& peer) {
  // The pointer is tested first because last_peer_ keeps its old value after erased().
  if (last_ && last_peer_ == peer) return last_;
  PipeEntry* e = find(peer_text_ref(peer));
  // Only a hit is remembered; a miss leaves the former pair in place, still valid.
  if (e) {
    last_ = e;
    last_peer_ = peer;
  }
  return e;
}

PipeEntry& PipeTable::insert(PipeEntry entry) {
  if (entries_.size() >= pipe_table_cap() && !entries_.empty()) {
    // The first finished entry in table order goes, else the front one, even if active. One leaves
    // per insertion, so a cap lowered while running stops growth without shrinking the table.
    auto victim = std::find_if(entries_.begin(), entries_.end(),
                               [](const PipeEntry& e) { return is_terminal(e.phase); });
    entries_.erase(victim != entries_.end() ? victim : entries_.begin());
    // Erasing from a deque can shift the entries that stay, so the remembered pointer is dropped
    // whichever entry left.
    erased();
  }
  entries_.push_back(std::move(entry));
  return entries_.back();
}

PipeEntry& PipeTable::insert(const p2p::PeerId& peer, PipeEntry entry) {
  PipeEntry& e = insert(std::move(entry));
  // Set only after the insertion, since an eviction there clears last_.
  last_ = &e;
  last_peer_ = peer;
  return e;
}

namespace {

// What each event does to an entry that is there (the same whether it was found by peer id or
// by text).
void mark_phase(PipeEntry& e, PipePhase phase, DateTime now) {
  e.phase = phase;
  e.last_byte_at = now;
}
void mark_request_sent(PipeEntry& e, std::string_view request_id, DateTime now) {
  e.request_id = request_id;  // into the entry's own text when it has one
  e.phase = PipePhase::request_sent;
  e.last_byte_at = now;
}
void mark_response(PipeEntry& e, DateTime now) {
  e.bytes_in += 256;
  e.last_byte_at = now;
  // A response moves the phase only from these three; in the others, such as closed or dialing,
  // just the byte count and time change.
  if (e.phase == PipePhase::connected || e.phase == PipePhase::request_sent ||
      e.phase == PipePhase::stalled)
    e.phase = PipePhase::response_streaming;
}
void mark_failure(PipeEntry& e, const std::string& error, DateTime now) {
  e.phase = PipePhase::dial_failed;
  e.error = error;
  e.last_byte_at = now;
}

}  // namespace

void PipeTable::set_phase_at(const std::string& peer, PipePhase phase, DateTime now) {
  std::lock_guard lock(mutex_);
  if (PipeEntry* e = find(peer)) return mark_phase(*e, phase, now);
  // Both times start at now, but later events renew only last_byte_at, so dialed_at remains the
  // time the entry was created.
  insert(PipeEntry{peer, std::nullopt, std::nullopt, 0, 0, now, now, phase});
}

void PipeTable::on_request_sent_at(const std::string& peer, std::string_view request_id,
                                   DateTime now) {
  std::lock_guard lock(mutex_);
  if (PipeEntry* e = find(peer)) return mark_request_sent(*e, request_id, now);
  insert(PipeEntry{peer, std::string(request_id), std::nullopt, 0, 0, now, now,
                   PipePhase::request_sent});
}

void PipeTable::on_response_at(const std::string& peer, DateTime now) {
  std::lock_guard lock(mutex_);
  if (PipeEntry* e = find(peer)) mark_response(*e, now);
}

void PipeTable::on_failure_at(const std::string& peer, const std::string& error, DateTime now) {
  std::lock_guard lock(mutex_);
  if (PipeEntry* e = find(peer)) mark_failure(*e, error, now);
}

std::vector<PipeEntry> PipeTable::snapshot() const {
  std::vector<PipeEntry> out;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and sorted after its release, so that reports wait only for the copy.
    out.assign(entries_.begin(), entries_.end());
  }
  std::stable_sort(out.begin(), out.end(), [](const PipeEntry& a, const PipeEntry& b) {
    return a.dialed_at > b.dialed_at;
  });
  return out;
}

std::size_t PipeTable::sweep_stalled_at(std::uint64_t stall_secs, DateTime now) {
  std::lock_guard lock(mutex_);
  std::size_t changed = 0;
  for (auto& e : entries_) {
    // Ages are whole seconds: with a limit of 30, 29.9 s counts as 29 and is passed over, while 30
    // s stalls. A limit of 0 stalls every active entry.
    if (!is_active(e.phase) || age_secs(e.last_byte_at, now) < stall_secs) continue;
    e.phase = PipePhase::stalled;
    ++changed;
  }
  return changed;
}

void PipeTable::remove_finished_at(DateTime now) {
  std::lock_guard lock(mutex_);
  const std::size_t removed = std::erase_if(entries_, [&](const PipeEntry& e) {
    // Stalled entries are not terminal, so age alone never removes them.
    return is_terminal(e.phase) &&
           age_secs(e.last_byte_at, now) >= static_cast<std::uint64_t>(kFinishedPipeAgeSecs);
  });
  if (removed != 0) erased();
}

// By peer id, at the wall clock's time (read before the lock, as the text forms' callers do).
void PipeTable::set_phase(const p2p::PeerId& peer, PipePhase phase) {
  const DateTime now = now_utc();
  std::lock_guard lock(mutex_);
  if (PipeEntry* e = find(peer)) return mark_phase(*e, phase, now);
  insert(peer, PipeEntry{peer_text(peer), std::nullopt, std::nullopt, 0, 0, now, now, phase});
}
void PipeTable::on_request_sent(const p2p::PeerId& peer, std::string_view request_id) {
  const DateTime now = now_utc();
  std::lock_guard lock(mutex_);
  if (PipeEntry* e = find(peer)) return mark_request_sent(*e, request_id, now);
  insert(peer, PipeEntry{peer_text(peer), std::string(request_id), std::nullopt, 0, 0, now, now,
                         PipePhase::request_sent});
}
void PipeTable::on_response(const p2p::PeerId& peer) {
  const DateTime now = now_utc();
  std::lock_guard lock(mutex_);
  if (PipeEntry* e = find(peer)) mark_response(*e, now);
}
void PipeTable::on_failure(const p2p::PeerId& peer, const std::string& error) {
  const DateTime now = now_utc();
  std::lock_guard lock(mutex_);
  if (PipeEntry* e = find(peer)) mark_failure(*e, error, now);
}
std::size_t PipeTable::sweep_stalled(std::uint64_t stall_secs) {
  return sweep_stalled_at(stall_secs, now_utc());
}
void PipeTable::remove_finished() {
  remove_finished_at(now_utc());
}

}  // namespace zelk::transport::pipe_phase
