#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/auth_proxy/credentials.h"
#include "cli/auth_proxy/providers.h"
#include "cli/auth_proxy/usage.h"
#include "core/result.h"
#include "http/client.h"
#include "http/url.h"

// The shared state of one credential proxy listener: its usage tally and limits, the cached
// upstream credential and the session tokens handed out by its checkout route.
namespace zelk::cli::auth_proxy::state {

struct UsageLimits {
  std::uint32_t requests_per_min = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t requests_per_hour = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t requests_per_day = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t tokens_per_day = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t tokens_per_month = std::numeric_limits<std::uint64_t>::max();
};

// A copy of the tally and the number of requests counted when it was taken (later copies
// have larger numbers, so an older copy never overwrites a newer one on disk).
struct UsageSnapshot {
  AuthProxyUsage usage;
  std::uint64_t generation = 0;
};

// The listener's tally: request times of the last 24 hours and the token counters of the
// current UTC day and month, with the limits checked before each request. Thread-safe.
class UsageState {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds since the Unix epoch

  UsageState(std::filesystem::path file, UsageLimits limits, AuthProxyUsage loaded,
             Clock clock = {});

  // The reason text of the first limit reached ("requests/min 2/2"), none when the request
  // may proceed.
  std::optional<std::string> check();
  // Counts one request with its tokens; the tally afterwards.
  UsageSnapshot tally(std::uint64_t input, std::uint64_t output);
  // Writes the usage file (through "<file>.tmp" and a rename). Writes of one listener take
  // turns: a request that finds a write under way leaves its snapshot to that writer, which
  // always ends with the newest; an older snapshot never replaces a newer file. A failure is
  // logged.
  void persist(const UsageSnapshot& snapshot);
  // The tally brought up to date.
  AuthProxyUsage snapshot();

  const UsageLimits& limits() const { return limits_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  void roll();  // with mutex_ held
  std::int64_t now_ms() const;

  std::filesystem::path file_;
  UsageLimits limits_;
  Clock clock_;
  std::mutex mutex_;
  AuthProxyUsage usage_;
  std::uint64_t generation_ = 0;
  void write_file(const UsageSnapshot& snapshot);
  std::mutex write_mutex_;  // guards the three below
  std::optional<UsageSnapshot> pending_;
  bool writing_ = false;
  std::uint64_t written_generation_ = 0;
};

// The "%Y-%m-%d" and "%Y-%m" UTC keys of a time in milliseconds since the Unix epoch.
std::string utc_day_key(std::int64_t ms);
std::string utc_month_key(std::int64_t ms);

// The upstream credential, fetched from its source at most once per reuse period and
// forgotten after an upstream 401.
class CredentialCache {
 public:
  CredentialCache(std::shared_ptr<const CredentialSource> source,
                  std::chrono::milliseconds reuse = std::chrono::seconds(5));
  Result<Credential> get();
  void invalidate();
  const CredentialSource& source() const { return *source_; }

 private:
  std::shared_ptr<const CredentialSource> source_;
  std::chrono::milliseconds reuse_;
  std::mutex mutex_;
  std::optional<std::pair<Credential, std::chrono::steady_clock::time_point>> cached_;
};

struct SessionGrant {
  std::string peer_id;
  std::string session_id;
  std::chrono::steady_clock::time_point issued;
};

// Session tokens handed out by the checkout route; each is live for 300 seconds.
class SessionTokens {
 public:
  static constexpr std::chrono::seconds kLifetime{300};

  void insert(std::string token, SessionGrant grant);
  // True for a live grant; a dead one met here is removed.
  bool take_live(const std::string& token);
  // Removes every dead grant.
  void sweep();
  std::size_t size() const;

 private:
  static bool live(const SessionGrant& g, std::chrono::steady_clock::time_point now);
  mutable std::mutex mutex_;
  std::unordered_map<std::string, SessionGrant> grants_;
};

// One listener's state, shared by every request it serves.
struct ProxyState {
  http::Url upstream;
  std::vector<std::string> allowlist;  // never empty
  std::string proxy_secret;
  std::optional<std::string> admin_bearer;
  std::shared_ptr<UsageState> usage;
  std::shared_ptr<CredentialCache> credentials;
  http::Client client;
  std::shared_ptr<SessionTokens> sessions;
  WireFormat wire_format = WireFormat::anthropic;
  bool session_tokens_accepted = false;
};

}  // namespace zelk::cli::auth_proxy::state
