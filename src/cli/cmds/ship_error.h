#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// The failures the release pipeline reports: which step failed, whether what it did can be
// undone, and which targets of a fan-out failed.
namespace zelk::cli::cmds::ship_error {

enum class ShipStep : std::uint8_t {
  RunTests,
  BuildRelease,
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

enum class ShipTarget : std::uint8_t { Bootstrap1, Bootstrap2, LocalMachine };

enum class ShipMitigation : std::uint8_t { RemoveNextTag, BumpToNewVersion, RestorePreviousLatest };

struct StepFailedReversible {
  ShipStep step;
  std::string err;
};
struct StepFailedIrreversible {
  ShipStep step;
  std::string err;
  std::vector<ShipMitigation> mitigation;
};
struct OrderViolation {
  ShipStep tried;
  ShipStep prereq_missing;
};
struct PartialFanout {
  ShipStep step;
  std::vector<ShipTarget> succeeded;
  std::vector<std::pair<ShipTarget, std::string>> failed;
};

using ShipError =
    std::variant<StepFailedReversible, StepFailedIrreversible, OrderViolation, PartialFanout>;

const char* name(ShipStep s);
const char* name(ShipTarget t);
const char* name(ShipMitigation m);

// The structure form: `OrderViolation { tried: HumanGate, prereq_missing: RunTests }`; with
// `pretty`, each field (and each list element) on its own line indented by four spaces and
// followed by ",".
std::string debug_text(const ShipError& error, bool pretty = false);

}  // namespace zelk::cli::cmds::ship_error
