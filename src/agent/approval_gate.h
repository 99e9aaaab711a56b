#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/approval.h"
#include "agent/dispatch/call_checks.h"
#include "core/sharded_map.h"

// The owner's approval of calls to caps that require it: the gate holds such a call, files
// it in the approval queue, announces it on standard error and waits for the owner's decision
// (delivered through the approval API) or a time-out.
namespace zelk::agent::approval_gate {

// The node's waiting calls and how long they wait.
struct ApprovalGate {
  explicit ApprovalGate(std::chrono::milliseconds timeout) : timeout(timeout) {}

  std::atomic<std::uint64_t> next_seq{0};
  // Held calls by gate id: the table the approval API's decide handler reaches.
  std::shared_ptr<approval::HeldTable> pending = std::make_shared<approval::HeldTable>();
  std::chrono::milliseconds timeout;
};

// The caps that require approval: presence of the id alone marks one.
using ApprovalMap = ShardedMap<std::string, bool>;

struct GateCall {
  std::string cap_id;
  std::string task_id;
  dispatch::CapRequirements requirements;
  nlohmann::json input;
  std::string caller_peer_id;
  std::string own_peer_id;
  std::optional<std::string> caller_owner_fingerprint;
};

inline constexpr const char* kDenied = "denied by operator";
inline constexpr const char* kTimedOut = "approval timed out";

// Whether the call goes through without asking the operator (the gate is off, the cap needs no
// approval, or the caller is trusted for it); `input` is not read.
bool may_pass(const ApprovalMap& approval_map, const GateCall& call);

// None when the call may proceed; otherwise the refusal text. ZELK_APPROVAL_GATE=off (read
// on every call) lets every call through.
boost::asio::awaitable<std::optional<std::string>> gate_call(ApprovalGate& gate,
                                                             const ApprovalMap& approval_map,
                                                             GateCall call);

// The summary a held call is announced with: the input's "text", else its "prompt", else its
// compact JSON, cut to 200 characters.
std::string approval_summary(const nlohmann::json& input);
// A peer id text longer than 14 bytes as its first 6 bytes, "…" and its last 4.
std::string short_peer(std::string_view peer_id);

}  // namespace zelk::agent::approval_gate
