#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/capability.h"
#include "agent/task_registry.h"
#include "cli/api/state.h"
#include "codec/declare.h"
#include "core/result.h"
#include "http/message.h"
#include "http/server.h"
#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"
#include "protocol/attachment.h"
#include "protocol/chat_call.h"

// Outbound calls of the local API (POST /call): the request and its query, the in-band task
// keys of a call input, the time limit of a plain call, and the three ways a call runs:
// awaited for one JSON reply, streamed as server-sent events, or followed as an async task.
namespace zelk::cli::api::call {

// The body of POST /call.
struct CallReq {
  std::optional<std::string> peer;     // a multiaddr ending in /p2p/<id>
  std::optional<std::string> peer_id;  // "peerId"
  std::optional<std::string> query;    // free text for discovery when no target is named
  std::string capability;
  nlohmann::json input;
  std::optional<std::string> session_id;
  bool new_session = false;
  std::optional<std::uint64_t> max_wait_secs;
  std::vector<protocol::Attachment> attachments;
  std::optional<std::string> attach_save;
  // The chat's workspace, read beside the ten members of an object body; it travels to the
  // cap in the input as "__zelkWorkspaceSnapshot".
  std::optional<protocol::WorkspaceSnapshot> workspace_snapshot;
};
ZELK_CODEC(CallReq);

// The query of POST /call: a mode is on only when its value is 1.
struct CallQuery {
  std::optional<std::uint8_t> async;
  std::optional<std::uint8_t> stream;
};
// Reads "async" and "stream" (other keys are skipped); a repeated key or a value that is not
// an unsigned 8-bit decimal number (one leading "+" allowed) is an error.
Result<CallQuery> parse_call_query(std::string_view query);

// `__zelkTaskId` and `__zelkParentTaskId` of an object input, each only when it is a string.
std::pair<std::optional<std::string>, std::optional<std::string>> read_task_ids(
    const nlohmann::json& input);

// The time-limit policy of a plain call, from ZELK_TIMEOUT_MODE at each use: exactly "wall"
// or "none", anything else idle.
enum class TimeoutMode { idle, wall, none };
TimeoutMode timeout_mode_from_env();
std::string_view lower_name(TimeoutMode mode);    // "idle", "wall", "none"
std::string_view display_name(TimeoutMode mode);  // "Idle", "Wall", "None"

// The event built from a JSON payload, or an empty event when building failed (so a payload
// that cannot be written never ends a stream).
std::string result_or_default(Result<std::string> event);
// One server-sent event named `name` whose data is the compact JSON of `data`.
Result<std::string> json_event(std::string_view name, const nlohmann::json& data);

// A failed call: the status the local API answers and its text.
struct CallFailure {
  std::uint16_t status = 500;
  std::string message;
};
// A plain call's answer.
struct CallOk {
  nlohmann::json result;
  std::string summary;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> session_id;
  // Bookkeeping left for after the answer (the audit writer's wake-up): done when the last
  // holder drops it; handle_call hands it to the response.
  std::shared_ptr<void> after_answer;
};

// Dial failure diagnosis.
struct DialDiagnosis {
  std::string target;
  std::string error;
  bool hairpin_likely = false;
  std::optional<std::string> local_address;  // dotted IPv4, only when hairpin_likely
  std::optional<std::string> target_address;
};
// Whether an error text reads as a connectivity failure.
bool is_dial_error(std::string_view error_text);
// The address after the first "ip4" segment of an address text that reads as an IP address
// (dotted IPv4, else IPv6 text); segments are split at "/", a leading one is optional.
std::optional<std::string> multiaddr_ipv4(std::string_view addr);
// Checks whether the target shares a /16 network with one of this machine's outbound IPv4
// addresses (NAT hairpinning). `outbound` replaces the probe of the machine's addresses.
DialDiagnosis local_outbound_ip(std::string_view target, std::string_view error,
                                std::optional<std::vector<std::string>> outbound = std::nullopt);
// The multi-line hint shown for a failed dial.
std::string dial_failure_hint(const DialDiagnosis& diagnosis);

// The outcome of the execution step of a plain call.
struct DialFailed {
  std::string diagnosis;
};
using ExecOutcome = std::variant<agent::capability::ExecOutput, Error, DialFailed>;

// Runs the cap on this node (self) or sends the task request to the peer, dialling the
// given address or trying a relay first, and once more through a relay after a connectivity
// failure when no address was given.
boost::asio::awaitable<ExecOutcome> execute_or_send(std::shared_ptr<agent::node::NodeState> node,
                                                    std::string cap_id,
                                                    std::optional<std::string> session_id,
                                                    nlohmann::json input, bool self,
                                                    p2p::PeerId peer,
                                                    std::optional<p2p::Multiaddr> address);

// The target a request names: its peer and, for `peer`, the address. Failures carry the
// texts of the caller (`missing_text` when neither is given, `no_p2p_text` for a multiaddr
// without /p2p/).
struct Target {
  p2p::PeerId peer;
  std::optional<p2p::Multiaddr> address;
  // The peer's id as text (the request's own "peerId" when it named the peer that way).
  std::string peer_text;
};
std::variant<Target, CallFailure> resolve_target(const CallReq& req, std::string_view no_p2p_text,
                                                 std::string_view missing_text);

// One plain call with its gate, time limit, audit row, reputation and returned attachments.
// `state` and `req` are borrowed: the caller keeps them alive until the call has ended; the
// call takes the request's input.
boost::asio::awaitable<std::variant<CallOk, CallFailure>> call_remote(const state::AppState& state,
                                                                      CallReq& req);

// The streaming task of POST /call?stream=1: writes progress, chunk, result and error events
// to `sink` (events are dropped once the client is gone; the call still runs to its end).
boost::asio::awaitable<void> run_streamed_call(state::AppState state, CallReq req,
                                               std::string capability,
                                               std::shared_ptr<http::BodySink> sink);

// The task of POST /call?async=1: drives the call and writes each step into the task.
boost::asio::awaitable<void> run_async_call(state::AppState state, CallReq req, std::string task_id,
                                            agent::task_registry::CreatedTask task);

// The body of POST /call. A 4xx answer comes with its JSON rejection already shortened as
// api::rewrite_json_rejection would shorten it (the route is not behind that layer).
boost::asio::awaitable<http::Response> handle_call(state::AppState state, http::Headers headers,
                                                   CallQuery query, CallReq req);

// The route: query, content type and body checks (their refusals shortened alike), then
// handle_call.
boost::asio::awaitable<http::Response> call_route(state::AppState state, http::Request req);

// The routes of this area, or an empty handler for rows it does not serve.
http::Handler handler_for(std::string_view method, std::string_view path,
                          const state::AppState& state);

}  // namespace zelk::cli::api::call
