#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The two callbacks the daemon installs into the node after its start: the inbound audit hook
// receives a report of every finished call; the quota hook may refuse a call before it runs.
namespace zelk::agent::runtime {

struct CallReport {
  std::string cap_id;
  std::string task_id;
  std::string caller_peer_id;
  std::optional<std::string> session_id;
  std::optional<std::string> error;
  std::optional<nlohmann::json> usage;
  std::uint64_t latency_ms = 0;
  bool ok = false;
};

struct InboundAuditHook {
  std::mutex mutex;
  std::function<void(const CallReport&)> callback;
};

struct QuotaHook {
  std::mutex mutex;
  // The refusal text for (caller peer id, cap id), or none.
  std::function<std::optional<std::string>(std::string_view, std::string_view)> callback;
};

// The texts a report names the call by.
struct CallIds {
  std::string cap_id;
  std::string task_id;
  std::string caller_peer_id;
  std::optional<std::string> session_id;
};

// Builds the report (latency counted up to now) and calls the installed callback under the
// hook's lock; nothing without one.
void notify_inbound_audit_hook(InboundAuditHook* hook, const CallIds& ids,
                               std::chrono::steady_clock::time_point start, bool ok,
                               std::optional<std::string> error,
                               std::optional<nlohmann::json> usage);
// The same for ids held elsewhere: they are copied into the report only when a callback is
// installed.
void notify_inbound_audit_hook(InboundAuditHook* hook, const std::string& cap_id,
                               const std::string& task_id, const std::string& caller_peer_id,
                               const std::optional<std::string>& session_id,
                               std::chrono::steady_clock::time_point start, bool ok,
                               std::optional<std::string> error,
                               std::optional<nlohmann::json> usage);

// Whole milliseconds from `start` to now; 0 when the start lies ahead.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace zelk::agent::runtime
