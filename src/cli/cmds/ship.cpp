/*
 * Walks a release through a fixed sequence of steps, from tests and builds through publishing to
 * moving the `latest` tag. run() resolves the plan from arguments and environment, prints it, then
 * takes the steps in table order and records each one completed, which lets it check that no
 * prerequisite was skipped. In a dry run each step prints the commands it stands for. The final
 * tag move has its own barriers: an explicit confirmation and, outside dry runs, a gate that asks
 * the local daemon for proof of a verified restart unless an override is set.
 */
#include "cli/cmds/ship.h"
#include "cli/cmds/ship_cleanup.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "cli/cmds/daemon.h"
#include "cli/cmds/release_args.h"
#include "codec/codec.h"
#include "codec/text_forms.h"
#include "core/files.h"
#include "core/paths.h"
#include "http/client.h"

namespace zelk::cli::cmds::ship {

using codec::field;

// `ok` has no or_default(), unlike the observed version, which may be absent from the daemon's
// answer.
ZELK_DEFINE_STRUCT(
    ShipRestartVerifyOk, "ShipRestartVerifyOk",
    field("agent_version_observed", &ShipRestartVerifyOk::agent_version_observed).or_default(),
    field("ok", &ShipRestartVerifyOk::ok));

// Both fields may be missing. decide_gate then sees no verified state and keeps the gate closed.
ZELK_DEFINE_STRUCT(
    ShipRestartStatus, "ShipRestartStatus",
    field("restart_dispatch_state", &ShipRestartStatus::restart_dispatch_state).or_default(),
    field("last_restart_verify", &ShipRestartStatus::last_restart_verify).or_default());

namespace {

// The order must match the ShipStep enumerators: run() works out the required next step by adding
// one to the last completed value. The number of steps is also written out in the closing message
// and in the name table.
constexpr std::array kSteps = {ShipStep::CargoTest,
                               ShipStep::CargoBuildRelease,
                               ShipStep::ScpBinariesToBootstraps,
                               ShipStep::RestartBootstraps,
                               ShipStep::CrossNatEcho,
                               ShipStep::NpmPublishNext,
                               ShipStep::LocalDaemonInstallNext,
                               ShipStep::LocalCheckUpdate,
                               ShipStep::DogfoodWindow,
                               ShipStep::HumanGate,
                               ShipStep::BumpLatestTag};

constexpr const char* kPublicRegistry = "https://registry.npmjs.org";

void out(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}
// Flushes stdout first, so that buffered progress lines appear before the error when both streams
// go to the same terminal.
void err(const std::string& line) {
  std::fflush(stdout);
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// A variable that is set but empty gives an empty string, not an absent value, so it still takes
// precedence over the fallbacks in resolve_plan.
std::optional<std::string> env(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

// Same fields as Irreversible, but a distinct type, so the variant itself records which kind of
// failure happened.
struct Reversible {
  ShipStep step;
  std::string err;
};
// Marks a failure at the publishing step. The failure report tests for this type to add its
// warning that a fresh target version is needed.
struct Irreversible {
  ShipStep step;
  std::string err;
};
// Records the step attempted and the one that had to come first, for example CargoBuildRelease
// tried while CargoTest is missing.
struct OrderViolation {
  ShipStep tried;
  ShipStep prereq_missing;
};
using ShipFailure = std::variant<Reversible, Irreversible, OrderViolation>;

// Renders a failure on one line for the log. The error text goes through debug_quoted so that it
// stays delimited inside the braces, and the mitigation list is fixed text, not derived from the
// failure.
std::string debug_form(const ShipFailure& f) {
  if (auto* r = std::get_if<Reversible>(&f))
    return "StepFailedReversible { step: " + std::string(step_name(r->step)) +
           ", err: " + codec::debug_quoted(r->err) + " }";
  if (auto* r = std::get_if<Irreversible>(&f))
    return "StepFailedIrreversible { step: " + std::string(step_name(r->step)) +
           ", err: " + codec::debug_quoted(r->err) +
           ", mitigation: [RemoveNextTag, BumpToNewVersion] }";
  auto& o = std::get<OrderViolation>(f);
  return "OrderViolation { tried: " + std::string(step_name(o.tried)) +
         ", prereq_missing: " + std::string(step_name(o.prereq_missing)) + " }";
}

// Produces just the text that a dry run prints; nothing is executed. A step may need several
// lines, such as one for each of the two bootstrap hosts. A value outside the listed cases gives
// no lines.
std::vector<std::string> would_lines(ShipStep step, const ShipPlan& p) {
  switch (step) {
    case ShipStep::CargoTest:
      return {"  would: cargo test --workspace"};
    case ShipStep::CargoBuildRelease:
      return {"  would: cargo build --release -p zelk-cli"};
    case ShipStep::ScpBinariesToBootstraps:
      return {"  would: scp target/release/zelk " + p.varnu_ssh + ":~/zelk-" + p.target_version,
              "  would: scp target/release/zelk " + p.hk_ssh + ":~/zelk-" + p.target_version};
    case ShipStep::RestartBootstraps:
      return {"  would: ssh " + p.varnu_ssh + " 'sudo systemctl restart zelk-bootstrap'",
              "  would: ssh " + p.hk_ssh + " 'sudo systemctl restart zelk-bootstrap'"};
    case ShipStep::CrossNatEcho:
      return {"  would: 6-cell matrix Mac↔Varnu↔HK echo (cap=echo)"};
    case ShipStep::NpmPublishNext:
      return {"  would: npm version " + p.target_version + " && npm publish --tag " + p.npm_tag +
              " --registry " + p.registry + " (IRREVERSIBLE)"};
    case ShipStep::LocalDaemonInstallNext:
      return {"  would: npm install -g " + p.pkg + "@" + p.target_version + " --registry " +
              p.registry + " (install exact version per §8.3)"};
    case ShipStep::LocalCheckUpdate:
      return {"  would: zelk update --check (verify daemon latest_seen)"};
    case ShipStep::DogfoodWindow:
      return {"  would: window >= " + std::to_string(p.dogfood_min_secs) +
              "s, evidence e1..e5 (active local cap + cross-NAT trigger)"};
    case ShipStep::HumanGate:
      return {"  HUMAN GATE: review dogfood evidence; re-run with --confirm-bump-latest"};
    case ShipStep::BumpLatestTag:
      return {"  would: npm dist-tag add " + p.pkg + "@" + p.target_version +
              " latest --registry " + p.registry};
  }
  return {};
}

// Builds an error and runs nothing, so a run without dry_run ends at the first step it starts.
Error real_exec(ShipStep step) {
  return Error("ship: real-exec for step " + std::string(step_name(step)) +
               " not yet enabled (cap A.S ships dry-run + state machine only). Re-run with "
               "--dry-run.");
}

// Collects the daemon's live status and leaves the verdict to decide_gate, which does no I/O. Any
// failure on the way (client, connection, status code, parsing) comes back as an error, so the
// gate stays closed when the daemon can't be asked.
Result<void> bump_latest_gate(const ShipPlan& plan, const std::optional<DogfoodEvidence>& ev) {
  std::string url = "http://127.0.0.1:" + std::to_string(zelk::cmds::daemon::config_api_port()) +
                    "/admin/auto-update";
  auto client = http::Client::create({.timeout = std::chrono::seconds(5)});
  if (!client) return client.error().context("build the HTTP client for /admin/auto-update");
  http::Headers headers;
  // The token is optional: without the file, or with a blank one, the request goes out without the
  // header.
  if (auto token = read_file(core::zelk_home() / ".admin-token")) {
    std::string t = *token;
    // Trims both ends: " ab\n" becomes "ab\n", then "ab". For pure whitespace the first search
    // gives npos and erases everything; the second then also gives npos, and npos + 1 wraps to 0,
    // a valid position in the empty string.
    t.erase(0, t.find_first_not_of(" \t\r\n"));
    t.erase(t.find_last_not_of(" \t\r\n") + 1);
    if (!t.empty()) headers.set("X-Zelk-Admin-Token", t);
  }
  auto answer = client->get_blocking(url, headers);
  if (!answer) return answer.error().context("GET " + url + " (is the local daemon running?)");
  if (answer->status < 200 || answer->status > 299)
    return Error("GET " + url + " returned HTTP " + std::to_string(answer->status));
  auto status = codec::from_json<ShipRestartStatus>(answer->body);
  if (!status) return status.error().context("parse /admin/auto-update JSON body");
  return decide_gate(*status, plan.target_version, ev);
}

}  // namespace

// Indexes the table by the enumerator's value, so a step inserted or moved in ShipStep must be
// inserted or moved here as well. The returned view refers to a string literal and stays valid for
// the whole program.
std::string_view step_name(ShipStep step) {
  static constexpr std::array<std::string_view, 11> kNames = {"CargoTest",
                                                              "CargoBuildRelease",
                                                              "ScpBinariesToBootstraps",
                                                              "RestartBootstraps",
                                                              "CrossNatEcho",
                                                              "NpmPublishNext",
                                                              "LocalDaemonInstallNext",
                                                              "LocalCheckUpdate",
                                                              "DogfoodWindow",
                                                              "HumanGate",
                                                              "BumpLatestTag"};
  return kNames[static_cast<std::size_t>(step)];
}

// Lists the unmet items in a fixed order, so the same evidence gives the same error text. The
// length of the evidence window is not covered here; decide_gate checks it.
std::vector<std::string> missing_evidence(const DogfoodEvidence& e) {
  std::vector<std::string> out;
  if (!e.e1_agent_version_match) out.push_back("e1_agent_version_match");
  if (!e.e2_pid_and_binary_resolved) out.push_back("e2_pid_and_binary_resolved");
  if (!e.e3_local_cap_call) out.push_back("e3_local_cap_call");
  if (!e.e4_cross_nat_call) out.push_back("e4_cross_nat_call");
  if (!e.e5_relay_status_fresh) out.push_back("e5_relay_status_fresh");
  return out;
}

// Opens only if the daemon reports a verified restart, the version it observed is the target, and
// the evidence is complete with a long enough window. They are tested in that order, so the error
// names the first obstacle.
Result<void> decide_gate(const ShipRestartStatus& status, std::string_view target_version,
                         const std::optional<DogfoodEvidence>& evidence) {
  const auto& verify = status.last_restart_verify;
  // An absent state does not equal "verified", and an absent verify record is caught before `ok`
  // is read.
  if (status.restart_dispatch_state == "verified" && verify && verify->ok) {
    // An absent version is unequal to every target, so it is refused as well and shown as None.
    // This stops proof from an earlier release from opening the gate for a new one.
    if (verify->agent_version_observed != target_version) {
      std::string observed =
          verify->agent_version_observed
              ? "Some(" + codec::debug_quoted(*verify->agent_version_observed) + ")"
              : "None";
      return Error(
          "ship: refusing BumpLatestTag — verified evidence is stale "
          "(agent_version_observed=" +
          observed + ", target=" + std::string(target_version) +
          ").\nLikely a previous sprint's verify; cap E.B must re-run for " +
          std::string(target_version) + ".");
    }
    // No evidence is no proof: the gate stays closed.
    DogfoodEvidence e = evidence.value_or(DogfoodEvidence{});
    std::vector<std::string> missing = missing_evidence(e);
    // The end must not precede the start; testing this first keeps a negative difference from
    // turning into a huge unsigned number. Division drops fractions, so 59,999 ms counts as 59 s
    // and does not meet a minimum of 60.
    bool window = e.window_started_ms && e.window_ended_ms &&
                  *e.window_ended_ms >= *e.window_started_ms &&
                  static_cast<std::uint64_t>((*e.window_ended_ms - *e.window_started_ms) / 1000) >=
                      e.min_secs;
    if (evidence && missing.empty() && window) return ok();
    std::string list = "[";
    // Names just the five evidence items. If they are all met and the window alone is too short,
    // the list prints as [].
    for (std::size_t i = 0; i < missing.size(); ++i)
      list += (i ? ", " : "") + codec::debug_quoted(missing[i]);
    list += "]";
    return Error("ship: refusing BumpLatestTag — dogfood evidence incomplete (missing: " + list +
                 "). R5 fleet-blast containment requires the §8.5 5-item checklist + window.");
  }
  // Reached when the restart is not verified. A missing state is reported as "idle", and a missing
  // verify record as ok=false.
  return Error(
      "ship: refusing BumpLatestTag — local daemon's restart_dispatch_state=\"" +
      status.restart_dispatch_state.value_or("idle") +
      "\", last_restart_verify.ok=" + (verify && verify->ok ? "true" : "false") +
      ".\nThis is the R5 fleet-blast containment: Mac E7 production proof must succeed before "
      "bumping `latest`.");
}

// Settles each setting once, so the printed plan is the one used. The registry comes from the
// argument, then ZELK_NPM_REGISTRY, then the public registry; the tag from ZELK_NPM_TAG, then
// ZELK_UPDATE_CHANNEL, then "next". The package name is not set here and keeps the value ShipPlan
// gives it.
ShipPlan resolve_plan(const zelk::cmds::ShipArgs& args) {
  ShipPlan p;
  p.target_version = args.target;
  p.varnu_ssh = args.varnu_ssh;
  p.hk_ssh = args.hk_ssh;
  p.registry = args.registry ? *args.registry : env("ZELK_NPM_REGISTRY").value_or(kPublicRegistry);
  p.npm_tag = env("ZELK_NPM_TAG").value_or(env("ZELK_UPDATE_CHANNEL").value_or("next"));
  p.dogfood_min_secs = args.dogfood_min_secs;
  p.dry_run = args.dry_run;
  p.confirm_bump_latest = args.confirm_bump_latest;
  p.bump_latest_boundary_override = args.bump_latest_boundary_override;
  return p;
}

Result<void> run(const zelk::cmds::ShipArgs& args) {
  ShipPlan p = resolve_plan(args);
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  out("ship plan:");
  out("  target_version    = " + p.target_version);
  out("  pkg               = " + p.pkg);
  out("  registry          = " + p.registry);
  out("  npm_tag           = " + p.npm_tag + " (env ZELK_NPM_TAG)");
  out("  varnu_ssh         = " + p.varnu_ssh);
  out("  hk_ssh            = " + p.hk_ssh);
  out("  dogfood_min_secs  = " + std::to_string(p.dogfood_min_secs));
  out("  dry_run           = " + b(p.dry_run));
  out("  confirm_bump_latest = " + b(p.confirm_bump_latest));
  out("  bump_latest_boundary_override = " + b(p.bump_latest_boundary_override));

  std::vector<ShipStep> completed;
  std::optional<DogfoodEvidence> evidence;
  std::optional<ShipFailure> failure;
  // Reads `failure` by reference, so a caller that has details must store them before calling. A
  // refused gate stores none and gets just the message.
  auto fail = [&](const Error& e) -> Result<void> {
    err("");
    err("ship: failed — " + e.message());
    if (failure) {
      err("ship: failure detail = " + debug_form(*failure));
      if (std::holds_alternative<Irreversible>(*failure))
        err("ship: ⚠️  IRREVERSIBLE PUBLISH OCCURRED, mitigation required (see failure "
            "detail). "
            "Re-ship requires a fresh target version.");
    }
    return e;
  };
  for (ShipStep step : kSteps) {
    const std::string name(step_name(step));
    // Confirmation and gate come before the "start" line, so a refused bump is not shown as
    // started.
    if (step == ShipStep::BumpLatestTag) {
      // Stopping here is a normal end: the loop breaks and run() still returns ok().
      if (!p.confirm_bump_latest) {
        out("");
        out("[step " + name + "] skipped — set --confirm-bump-latest to run (HUMAN GATE per §8.4)");
        break;
      }
      // The override skips the gate whether or not this is a dry run. Without it, a dry run does
      // not contact the daemon either.
      if (p.bump_latest_boundary_override) {
        out("[step BumpLatestTag] R5 GATE BYPASSED via --bump-latest-boundary-override (alpha.79 "
            "cap-A.B per design §1.5 — one-time boundary)");
      } else if (!p.dry_run) {
        if (auto gate = bump_latest_gate(p, evidence); !gate) return fail(gate.error());
      }
    }
    if (completed.empty() && step != ShipStep::CargoTest) {
      failure = OrderViolation{step, ShipStep::CargoTest};
      return fail(Error("ship: must start at CargoTest, tried " + name));
    }
    if (!completed.empty()) {
      // Relies on consecutive enumerators: after CargoTest, value 0, the required step has value
      // 1, CargoBuildRelease. The check passes as long as kSteps and ShipStep agree.
      auto next = static_cast<ShipStep>(static_cast<int>(completed.back()) + 1);
      if (step != next) {
        failure = OrderViolation{step, next};
        return fail(Error("ship: order violation, tried " + name + " but next required is " +
                          std::string(step_name(next))));
      }
    }
    out("");
    out("[step " + name + "] start");
    if (!p.dry_run) {
      Error e = real_exec(step);
      // Publishing is the one step classed as irreversible, and this choice decides whether the
      // failure report carries the mitigation warning.
      if (step == ShipStep::NpmPublishNext)
        failure = Irreversible{step, e.message()};
      else
        failure = Reversible{step, e.message()};
      return fail(e);
    }
    for (const std::string& line : would_lines(step, p)) out(line);
    // Carries the required minimum from the plan; the start and end times stay empty.
    if (step == ShipStep::DogfoodWindow)
      evidence = DogfoodEvidence{std::nullopt, std::nullopt, p.dogfood_min_secs};
    out("[step " + name + "] ok");
    completed.push_back(step);
  }
  out("");
  // A dry run without confirmation reports 10 of 11 steps, ending at HumanGate; with confirmation
  // it reports 11.
  out("ship: completed " + std::to_string(completed.size()) + " of 11 steps");
  if (!completed.empty() && completed.back() == ShipStep::HumanGate && !p.confirm_bump_latest)
    out("ship: stopped at HUMAN GATE. To bump dist-tag latest, re-run with --confirm-bump-latest");
  // Cleanup follows just a real move of the tag. A dry run reaches the same last step without
  // having changed anything.
  if (!completed.empty() && completed.back() == ShipStep::BumpLatestTag && !p.dry_run)
    post_cleanup(p);
  return ok();
}

}  // namespace zelk::cli::cmds::ship
