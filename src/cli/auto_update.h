#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "codec/declare.h"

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
