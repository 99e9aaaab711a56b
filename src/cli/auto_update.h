#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "codec/declare.h"
#include "core/result.h"

// Self-update: the supervised restart after a new version was installed and the check of
// its result, as the auto-update status reports them and auto_update_state.json keeps them.
namespace zelk::cli::auto_update {

// What the check after a supervised restart observed. Every member is written, absent ones
// as null; when read, only `ok` is required.
struct RestartVerifyOutcome {
  std::optional<std::uint32_t> supervisor_pid;
  std::optional<std::uint32_t> listen_pid;
  std::optional<std::string> listen_pid_command;
  std::optional<std::string> supervisor_program;
  std::optional<std::string> agent_version_observed;
  std::optional<std::string> peer_id_observed;
  bool ok = false;
  std::optional<std::string> reason;

  friend bool operator==(const RestartVerifyOutcome&, const RestartVerifyOutcome&) = default;
};
ZELK_CODEC(RestartVerifyOutcome);

// How a restart was dispatched, tagged by "kind".
struct LaunchctlKickstart {
  std::string domain;
  friend bool operator==(const LaunchctlKickstart&, const LaunchctlKickstart&) = default;
};
struct SystemctlRestart {
  std::string unit;
  std::string scope;  // "user" or "system"
  friend bool operator==(const SystemctlRestart&, const SystemctlRestart&) = default;
};
struct SpawnDetachFallback {
  friend bool operator==(const SpawnDetachFallback&, const SpawnDetachFallback&) = default;
};
struct ManualOnly {
  friend bool operator==(const ManualOnly&, const ManualOnly&) = default;
};
struct NoOp {
  friend bool operator==(const NoOp&, const NoOp&) = default;
};
struct WinswRestart {
  std::string service_name;
  std::string exe_path;
  friend bool operator==(const WinswRestart&, const WinswRestart&) = default;
};
struct RestartStrategy : std::variant<LaunchctlKickstart, SystemctlRestart, SpawnDetachFallback,
                                      ManualOnly, NoOp, WinswRestart> {
  using variant::variant;
};
ZELK_CODEC(RestartStrategy);

}  // namespace zelk::cli::auto_update

namespace zelk::auto_update {

// Opens a listening TCP socket on `addr` ("127.0.0.1:7878", "[::1]:80") with SO_REUSEADDR
// and a backlog of 1024. While the port is held by another socket (a daemon that is still
// draining), it retries with a doubling delay from 100 ms up to 5 s until `budget_secs`
// have passed, logging each retry; then the last error. A malformed address fails at once
// with Errc::invalid_data ("parse bind addr <addr>: ...") and every other error without a
// retry.
boost::asio::awaitable<Result<boost::asio::ip::tcp::acceptor>> bind_with_retry(
    boost::asio::any_io_executor ex, std::string addr, std::uint64_t budget_secs);

// The short form of a retry delay in the log: "100ms", "1.6s", "5s".
std::string retry_delay_text(std::chrono::milliseconds delay);

}  // namespace zelk::auto_update
