#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/declare.h"
#include "core/result.h"

namespace zelk::cmds {
struct ShipArgs;
}

// The maintainers' release pipeline `ship`: a fixed state machine of eleven steps from the
// test run to moving the registry's `latest` tag. Only the dry run walks it; outside dry run
// every step's execution fails at once (reversibly), so such a run ends at CargoTest.
namespace zelk::cli::cmds::ship {

enum class ShipStep {
  CargoTest,
  CargoBuildRelease,
  ScpBinariesToBootstraps,
  RestartBootstraps,
  CrossNatEcho,
  NpmPublishNext,
  LocalDaemonInstallNext,
  LocalCheckUpdate,
  DogfoodWindow,
  HumanGate,
  BumpLatestTag,
};
std::string_view step_name(ShipStep step);

struct ShipPlan {
  std::string target_version;
  std::string varnu_ssh;
  std::string hk_ssh;
  std::string registry;
  std::string npm_tag;
  std::string pkg = "@tavirel/zelk";
  std::uint64_t dogfood_min_secs = 600;
  bool dry_run = false;
  bool confirm_bump_latest = false;
  bool bump_latest_boundary_override = false;
};

struct DogfoodEvidence {
  std::optional<std::int64_t> window_started_ms;
  std::optional<std::int64_t> window_ended_ms;
  std::uint64_t min_secs = 0;
  bool e1_agent_version_match = false;
  bool e2_pid_and_binary_resolved = false;
  bool e3_local_cap_call = false;
  bool e4_cross_nat_call = false;
  bool e5_relay_status_fresh = false;
};

// The names of the false checklist items, e1 to e5.
std::vector<std::string> missing_evidence(const DogfoodEvidence& evidence);

// What the gate reads of the restart check in GET /admin/auto-update: `ok` is required.
struct ShipRestartVerifyOk {
  std::optional<std::string> agent_version_observed;
  bool ok = false;
};
ZELK_CODEC(ShipRestartVerifyOk);

// The gate's view of the GET /admin/auto-update reply.
struct ShipRestartStatus {
  std::optional<std::string> restart_dispatch_state;
  std::optional<ShipRestartVerifyOk> last_restart_verify;
};
ZELK_CODEC(ShipRestartStatus);

// The decision of the gate before BumpLatestTag: the local daemon must have restarted into
// "verified" with a passing check on exactly `target_version`, and the dogfood evidence must
// be complete over a long enough window. Without evidence the gate refuses.
Result<void> decide_gate(const ShipRestartStatus& status, std::string_view target_version,
                         const std::optional<DogfoodEvidence>& evidence);

// The plan as the options and the environment give it.
ShipPlan resolve_plan(const zelk::cmds::ShipArgs& args);

// The run: plan, steps, summary or the failure report; the error when it failed.
Result<void> run(const zelk::cmds::ShipArgs& args);

}  // namespace zelk::cli::cmds::ship
