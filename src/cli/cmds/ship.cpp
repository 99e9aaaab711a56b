#include "cli/cmds/ship.h"

#include "codec/codec.h"

namespace zelk::cli::cmds::ship {

using codec::field;

ZELK_DEFINE_STRUCT(
    ShipRestartVerifyOk, "ShipRestartVerifyOk", field("ok", &ShipRestartVerifyOk::ok).or_default(),
    field("agent_version_observed", &ShipRestartVerifyOk::agent_version_observed).or_default());

ZELK_DEFINE_STRUCT(
    ShipAutoUpdateStatus, "ShipAutoUpdateStatus",
    field("restart_dispatch_state", &ShipAutoUpdateStatus::restart_dispatch_state).or_default(),
    field("last_restart_verify", &ShipAutoUpdateStatus::last_restart_verify).or_default());

Result<void> check_restart_evidence(const ShipAutoUpdateStatus& status,
                                    std::string_view target_version) {
  const std::string state = status.restart_dispatch_state.value_or("idle");
  const bool passed = status.last_restart_verify && status.last_restart_verify->ok;
  if (state != "verified" || !passed)
    return Error(
        "refusing to promote: the local daemon's restart is not verified "
        "(restart_dispatch_state=" +
        state + ", last_restart_verify.ok=" + (passed ? "true" : "false") + ")");
  const auto& observed = status.last_restart_verify->agent_version_observed;
  if (!observed || observed->find(target_version) == std::string::npos)
    return Error("refusing to promote: stale restart evidence: the daemon reports version " +
                 observed.value_or("(none)") + ", expected " + std::string(target_version));
  return ok();
}

}  // namespace zelk::cli::cmds::ship
