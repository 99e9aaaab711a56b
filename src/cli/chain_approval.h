#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "codec/declare.h"
#include "core/sharded_map.h"

namespace zelk::cli::api::events {
class ChainEventSender;
}

// Chain approval: a call that a local agent wants to forward to another peer waits for the
// owner's decision.
namespace zelk::cli::chain_approval {

// Another target that could take a forwarded call.
struct AlternateOption {
  std::string peer_id;
  std::string cap_id;
  float similarity = 0;  // match score; null in JSON when not finite
  std::string short_description;

  friend bool operator==(const AlternateOption&, const AlternateOption&) = default;
};
ZELK_CODEC(AlternateOption);

// A held forwarded call: the data of the "chain.pending" event of the approvals watch and
// the pending file of the queue.
struct PendingChainCall {
  std::string id;
  std::string src_agent;
  std::string src_task_id;
  std::string dst_peer;
  std::string dst_cap;
  std::string input_preview;
  std::vector<AlternateOption> alternates;
  std::int64_t received_at = 0;  // milliseconds since the Unix epoch
  std::optional<std::string> session_id;

  friend bool operator==(const PendingChainCall&, const PendingChainCall&) = default;
};
ZELK_CODEC(PendingChainCall);

// The owner's decision on a held call.
struct ChainAccept {};
struct ChainReject {};
struct ChainPick {
  std::string peer_id;
  std::string cap_id;
};
struct ChainTimedOut {};
using ChainDecision = std::variant<ChainAccept, ChainReject, ChainPick, ChainTimedOut>;

// The decision as diagnostics show it: "Accept", "TimedOut",
// "Pick { peer_id: \"p\", cap_id: \"c\" }".
std::string display(const ChainDecision& decision);
// The same over several lines, each field on its own indented line ending in a comma.
std::string display_multiline(const ChainDecision& decision);
// "accept", "reject", "pick" or "timeout".
std::string_view decision_word(const ChainDecision& decision);

// The one-shot slot through which a decision reaches the gate that waits for it.
class DecisionSlot;

// One held call: its description and the way to wake its gate (taken by the first decision).
struct PendingEntry {
  PendingChainCall held_call;
  std::shared_ptr<DecisionSlot> slot;
  std::mutex mutex;
  bool taken = false;
};

// The daemon's queue of held forwarded calls. Each held call also has a pending file
// "{id}.json" in `pending_dir` while it waits; queue events go to the approvals watchers.
class ChainApprovalQueue {
 public:
  ChainApprovalQueue(std::filesystem::path pending_dir, std::chrono::seconds decision_timeout);
  ~ChainApprovalQueue();

  // ZELK_CHAIN_APPROVAL_TIMEOUT_SECS: decimal digits with at most one leading "+"; anything
  // else (or unset) gives 60 seconds.
  static std::chrono::seconds timeout_from_env();

  const std::filesystem::path& pending_dir() const { return pending_dir_; }
  std::chrono::seconds decision_timeout() const { return decision_timeout_; }
  api::events::ChainEventSender& events() const { return *events_; }
  // A stable per-queue identifier for log lines (lowercase hex).
  std::string identity() const;

  // Holds a call until its decision: enters it, writes its pending file, announces it, and
  // waits for at most the decision timeout (a lost decision counts as TimedOut). However the
  // wait ends, even when the waiting coroutine is dropped, the entry and its file go away.
  boost::asio::awaitable<ChainDecision> hold_and_wait(PendingChainCall call);
  // Delivers a decision: true when it reached the waiting gate.
  bool resolve(const std::string& id, ChainDecision decision);
  // Copies of the held calls, oldest first.
  std::vector<PendingChainCall> list_pending() const;
  std::uint64_t next_sequence() { return next_seq_.fetch_add(1) + 1; }

  // Rooms this daemon runs: calls made on behalf of "room:{id}" pass unheld only while the
  // room is registered here.
  void register_room(const std::string& room_id);
  void unregister_room(const std::string& room_id);
  bool runs_room(const std::string& room_id) const;

  // Removes the entry and its file (idempotent); true when the entry was still there.
  bool finish(const std::string& id);

 private:
  std::filesystem::path pending_dir_;
  std::chrono::seconds decision_timeout_;
  ShardedMap<std::string, std::shared_ptr<PendingEntry>> held_calls_;
  std::shared_ptr<api::events::ChainEventSender> events_;
  std::atomic<std::uint64_t> next_seq_{0};
  ShardedMap<std::string, bool> rooms_;
};

// The first 200 characters of the input's "text", "prompt", "query" or "input" string (the
// first that is a string), else of its compact JSON; "…" appended when longer.
std::string input_preview(const nlohmann::json& input);
// The peer as log lines show it: whole up to 14 bytes, else 6 characters, "…", 4 characters.
std::string short_peer(std::string_view peer);

}  // namespace zelk::cli::chain_approval
