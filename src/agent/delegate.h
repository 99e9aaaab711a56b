#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/client.h"

// How code beside the daemon (the workflow engine, the room driver) hands work to whichever
// cap fits a role: the local daemon's search picks a peer and cap, its call route runs it.
// The delegate reaches the daemon only through its local HTTP API, like any outside client.
namespace zelk::agent::delegate {

// One delegation's ask.
struct DelegateRequest {
  // The caller's time limit; carried, not applied by the daemon delegate.
  std::optional<std::uint64_t> timeout_secs;
  // How many search hits to ask for; absent means 8.
  std::optional<std::uint64_t> k;
  // The search query; also named in the no-match error.
  std::string role;
  // Peer ids or cap ids that must not be chosen.
  std::vector<std::string> different_from;
  // The conversation to continue; absent asks the daemon for a new one.
  std::optional<std::string> session_id;
  // The task on whose behalf the call is made.
  std::optional<std::string> parent_task_id;
  // A fixed target (peer id, cap id): no search is made.
  std::optional<std::pair<std::string, std::string>> pinned;
  // Similarity floor for hits (an equal similarity passes).
  std::optional<float> min_similarity;
  // The call input. An object gets "__zelkTaskId" (and "__zelkParentTaskId") set.
  nlohmann::json input;
};

// What a successful delegation gives back.
struct DelegateOutcome {
  std::string cap_id;
  std::string peer_id;
  // The random version-4 UUID this delegate generated for the call.
  std::string task_id;
  // result.text when the result is an object with a text "text", else the summary, else "".
  std::string text;
  // The reply's "result" member (null when absent).
  nlohmann::json result;
  // Milliseconds from the start of the delegation (search included) to the call's reply.
  std::uint64_t latency_ms = 0;
  // The chosen hit's similarity; 1.0 for a pinned target.
  float similarity = 0;
};

// A cap the local daemon serves, listed in the no-match error.
struct CapCandidate {
  std::string id;
  bool has_derived_tags = false;
};

// Why a delegation failed. `display()` is the text callers show.
struct DelegateError {
  enum class Kind { http, transport, decode, no_match };
  Kind kind = Kind::transport;
  // http: the daemon's status and body.
  std::uint16_t status = 0;
  std::string body;
  // transport and decode: what failed ("find: ...", "call json: ...").
  std::string message;
  // no_match: the role, the candidates (absent when they could not be listed), the floor and
  // the effective k.
  std::string role;
  std::optional<std::vector<CapCandidate>> candidates;
  std::optional<float> min_similarity;
  std::uint64_t k = 8;

  static DelegateError http(std::uint16_t status, std::string body);
  static DelegateError transport(std::string message);
  static DelegateError decode(std::string message);
  static DelegateError no_match(std::string role,
                                std::optional<std::vector<CapCandidate>> candidates,
                                std::optional<float> min_similarity, std::uint64_t k);

  // "daemon HTTP 403: ...", "transport: ...", "decode: ...",
  // "no cap matched role=... (k=8, min_sim=None)" and the candidate list.
  std::string display() const;
};

using DelegateReply = std::variant<DelegateOutcome, DelegateError>;

// Finds and calls a cap for a role. Shared by reference; any number of delegations may run at
// once. Dropping the pending operation abandons the request in flight.
class Delegator {
 public:
  virtual ~Delegator() = default;
  virtual boost::asio::awaitable<DelegateReply> delegate(DelegateRequest request) = 0;
};

// The delegate that goes through a daemon's local API: GET {base}/find, GET
// {base}/capabilities (only to list candidates after no match) and POST {base}/call (with
// X-Zelk-Admin-Token when a token is given). Immutable after construction.
class DaemonDelegate final : public Delegator {
 public:
  DaemonDelegate(std::string base_url, std::optional<std::string> admin_token, http::Client client);

  boost::asio::awaitable<DelegateReply> delegate(DelegateRequest request) override;

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  std::optional<std::string> admin_token_;
  http::Client client_;
};

// The daemon delegate with a client whose requests each have a 900-second limit (a client
// with default settings when that cannot be built).
std::shared_ptr<Delegator> make_daemon_delegate(std::string base_url,
                                                std::optional<std::string> admin_token);
// The same with the given client.
std::shared_ptr<Delegator> make_daemon_delegate(std::string base_url,
                                                std::optional<std::string> admin_token,
                                                http::Client client);

}  // namespace zelk::agent::delegate
