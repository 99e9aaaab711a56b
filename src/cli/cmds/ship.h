#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "codec/declare.h"
#include "core/result.h"

// The maintainers' release pipeline.
namespace zelk::cli::cmds::ship {

// What the promotion guard reads of the restart check in GET /admin/auto-update; unlike the
// full outcome, a missing `ok` reads as false.
struct ShipRestartVerifyOk {
  bool ok = false;
  std::optional<std::string> agent_version_observed;
};
ZELK_CODEC(ShipRestartVerifyOk);

// The guard's view of the GET /admin/auto-update reply.
struct ShipAutoUpdateStatus {
  std::optional<std::string> restart_dispatch_state;
  std::optional<ShipRestartVerifyOk> last_restart_verify;
};
ZELK_CODEC(ShipAutoUpdateStatus);

// The promotion guard, before the registry's latest tag moves to `target_version`: the
// local daemon must have restarted into a verified state with a passing check, and must
// report a version that contains `target_version`. The failure says which test refused.
Result<void> check_restart_evidence(const ShipAutoUpdateStatus& status,
                                    std::string_view target_version);

}  // namespace zelk::cli::cmds::ship
