#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/declare.h"
#include "core/datetime.h"
#include "p2p/peer_id.h"

// The pipe table: per remote peer, how far the last conversation got, for diagnostics only
// (the admin listing and doctor read it; nothing decides from it).
namespace zelk::transport::pipe_phase {

enum class PipePhase : std::uint8_t {
  idle = 0,
  dialing = 1,
  connected = 2,
  request_sent = 3,
  response_streaming = 4,
  stalled = 5,
  closed = 6,
  dial_failed = 7,
  reservation_denied = 8,
};
ZELK_CODEC(PipePhase);

// The stall sweep looks at active phases; eviction prefers terminal ones, which the age
// sweep removes.
bool is_active(PipePhase p);
bool is_terminal(PipePhase p);

struct PipeEntry {
  std::string peer_id;
  std::optional<std::string> request_id;  // "OutboundRequestId(<n>)" of the last agent request
  std::optional<std::string> error;
  std::uint64_t bytes_in = 0;  // 256 per agent-protocol message received
  std::uint64_t bytes_out = 0;
  DateTime dialed_at;
  DateTime last_byte_at;
  PipePhase phase = PipePhase::idle;

  friend bool operator==(const PipeEntry&, const PipeEntry&) = default;
};
ZELK_CODEC(PipeEntry);

inline constexpr std::int64_t kFinishedPipeAgeSecs = 300;

// ZELK_PIPE_TABLE_CAP (default 256, values below 16 give the default) and ZELK_PIPE_STALL_SECS
// (default 30; 0 allowed), read from the environment at each use.
std::size_t pipe_table_cap();
std::uint64_t pipe_stall_secs();

class PipeTable {
 public:
  PipeTable() = default;
  PipeTable(const PipeTable&) = delete;
  PipeTable& operator=(const PipeTable&) = delete;

  void set_phase(const p2p::PeerId& peer, PipePhase phase);
  void on_request_sent(const p2p::PeerId& peer, std::string_view request_id);
  void on_response(const p2p::PeerId& peer);
  void on_failure(const p2p::PeerId& peer, const std::string& error);
  // Newest first by dialed_at; ties keep table order.
  std::vector<PipeEntry> snapshot() const;
  std::size_t sweep_stalled(std::uint64_t stall_secs);
  void remove_finished();

  // The same operations at a given time (the ones above use the wall clock).
  void set_phase_at(const std::string& peer, PipePhase phase, DateTime now);
  void on_request_sent_at(const std::string& peer, std::string_view request_id, DateTime now);
  void on_response_at(const std::string& peer, DateTime now);
  void on_failure_at(const std::string& peer, const std::string& error, DateTime now);
  std::size_t sweep_stalled_at(std::uint64_t stall_secs, DateTime now);
  void remove_finished_at(DateTime now);

 private:
  // Under the lock.
  PipeEntry* find(const std::string& peer);
  PipeEntry* find(const p2p::PeerId& peer);
  PipeEntry& insert(PipeEntry entry);
  PipeEntry& insert(const p2p::PeerId& peer, PipeEntry entry);
  void erased() { last_ = nullptr; }

  mutable std::mutex mutex_;
  std::deque<PipeEntry> entries_;
  // The entry last looked up by peer id, and its peer: the same peer comes back with every
  // request, and its text need not be written out and compared each time. Forgotten whenever
  // an entry leaves the table (entries added at the end keep their places).
  PipeEntry* last_ = nullptr;
  p2p::PeerId last_peer_;
};

}  // namespace zelk::transport::pipe_phase
