// Restart strategies, the service manager's commands, supervisor detection and the check of a
// restart's result.
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "cli/auto_update/auto_update.h"
#include "cli/auto_update/detail.h"
#include "cli/daemon_fmt.h"
#include "codec/text_forms.h"
#include "core/env.h"
#include "core/process.h"
#include "http/client.h"

namespace zelk::cli::auto_update {

namespace asio = boost::asio;

namespace {

// Strips ASCII white space from both ends; text made of nothing else gives an empty string.
std::string trim_text(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// A program run to its end with empty input and both outputs captured; none when it could
// not be started.
std::optional<core::process::Output> run_captured(std::string program,
                                                  std::vector<std::string> args,
                                                  std::optional<std::filesystem::path> cwd = {}) {
  core::process::SpawnOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  o.cwd = std::move(cwd);
  auto out = core::process::run(std::move(o));
  if (!out) return std::nullopt;
  return std::move(*out);
}

// The range check comes before the cast, which would otherwise wrap: 4294967297 would turn into
// PID 1.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  auto n = parse_unsigned(text);
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// Debug form of an optional value in the verification reasons: None, Some(5), Some("x").
std::string debug_of(const std::optional<std::uint32_t>& v) {
  return v ? daemon_fmt("Some({})", *v) : std::string("None");
}
// The quotes keep a missing value apart from a text that happens to read None.
std::string debug_of(const std::optional<std::string>& v) {
  return v ? "Some(" + codec::debug_quoted(*v) + ")" : std::string("None");
}

std::string first_word(std::string_view s) {
  std::string t = trim_text(s);
  auto end = t.find_first_of(" \t\r\n\v\f");
  return end == std::string::npos ? t : t.substr(0, end);
}

}  // namespace

// Picks the strategy from the kind of supervisor alone; nothing is run here. With no supervisor
// the result is SpawnDetachFallback, which restart_via_supervisor refuses to carry out. A missing
// WinSW path becomes an empty string, which that method replaces with a default directory.
RestartStrategy choose_restart_strategy(const DetectedSupervisor& detected) {
  if (const auto* unit = std::get_if<SystemdUnit>(&detected))
    return SystemctlRestart{unit->unit, unit->scope == UnitScope::system ? "system" : "user"};
  if (const auto* winsw = std::get_if<WinswService>(&detected))
    return WinswRestart{winsw->service_name, winsw->exe_path.value_or("")};
  if (const auto* job = std::get_if<LaunchdJob>(&detected)) {
    std::string_view label = job->label;
    // A label such as "gui/501/name" names the login session of user 501. When this process runs
    // under another uid, the job is left to the operator through ManualOnly. A label whose uid
    // part is not a number skips this check and is kickstarted.
    if (label.starts_with("gui/")) {
      auto rest = label.substr(4);
      auto uid = parse_u32(rest.substr(0, rest.find('/')));
      if (uid && *uid != ::getuid()) return ManualOnly{};
    }
    return LaunchctlKickstart{job->label};
  }
  return SpawnDetachFallback{};
}

// Runs the service manager's command and waits for it to end. Success means that the command
// exited 0, not that the new daemon is up; verify_restart checks that separately. Failure to start
// the command is returned as it is, while a non-zero exit becomes an error with the status and the
// trimmed standard error.
Result<void> restart_via_supervisor(const RestartStrategy& strategy) {
  auto failed = [](const core::process::Output& out) { return trim_text(out.err); };
  if (const auto* k = std::get_if<LaunchctlKickstart>(&strategy)) {
    // With -k launchctl kills a running instance first; without it a job that is already running
    // would keep its old process.
    core::process::SpawnOptions o{.program = "launchctl", .args = {"kickstart", "-k", k->domain}};
    auto out = core::process::run(std::move(o));
    if (!out) return std::move(out).error();
    if (out->status != 0)
      return Error(daemon_fmt("launchctl kickstart -k {} exit {}: {}", k->domain,
                              wait_status_text(out->status), failed(*out)));
    return {};
  }
  if (const auto* s = std::get_if<SystemctlRestart>(&strategy)) {
    std::vector<std::string> args;
    // Any scope other than "user" goes to the system manager, which systemctl addresses by
    // default.
    if (s->scope == "user") args.push_back("--user");
    args.push_back("restart");
    args.push_back(s->unit);
    core::process::SpawnOptions o{.program = "systemctl", .args = std::move(args)};
    auto out = core::process::run(std::move(o));
    if (!out) return std::move(out).error();
    if (out->status != 0)
      return Error(daemon_fmt("systemctl restart {} (scope={}) exit {}: {}", s->unit, s->scope,
                              wait_status_text(out->status), failed(*out)));
    return {};
  }
  if (const auto* w = std::get_if<WinswRestart>(&strategy)) {
    std::filesystem::path dir;
    std::filesystem::path exe(w->exe_path);
    // A bare file name has no parent path, so it takes the default directory just as an empty path
    // does.
    if (!w->exe_path.empty() && exe.has_parent_path()) {
      dir = exe.parent_path();
    } else {
      const char* pd = std::getenv("ProgramData");
      dir = std::filesystem::path(pd ? pd : "C:\\ProgramData") / "zelk" / "bin";
    }
    // The order matters: stop has to succeed before start is tried, and a failure of either ends
    // the restart with an error naming the verb. The working directory is set to dir because
    // zelk.xml is passed as a relative name.
    for (const char* verb : {"stop", "start"}) {
      core::process::SpawnOptions o{
          .program = (dir / "winsw.exe").string(), .args = {verb, "zelk.xml"}, .cwd = dir};
      auto out = core::process::run(std::move(o));
      if (!out) return std::move(out).error();
      if (out->status != 0)
        return Error(daemon_fmt("winsw {} {} exit {}: {}", verb, w->service_name,
                                wait_status_text(out->status), failed(*out)));
    }
    return {};
  }
  if (std::holds_alternative<SpawnDetachFallback>(strategy))
    return Error("SpawnDetachFallback is dispatched by try_upgrade, not restart_via_supervisor");
  if (std::holds_alternative<ManualOnly>(strategy))
    return Error("ManualOnly strategy — operator must run the printed command");
  return {};  // NoOp
}

// Finds the program in either form of ExecStart. From "{ path=/usr/bin/zelk ; argv[]=/usr/bin/zelk
// run }" the braces are dropped, the text is split at semicolons and the path= part gives
// "/usr/bin/zelk". A plain "/usr/bin/zelk run" has no such part, so its first word is used. The
// word ends at white space, so a path with a space in it is cut there.
std::optional<std::string> start_program_of(std::string_view exec_start) {
  std::string value = trim_text(exec_start);
  if (value.size() > 1 && value.front() == '{' && value.back() == '}')
    value = trim_text(std::string_view(value).substr(1, value.size() - 2));
  std::string_view rest = value;
  while (true) {
    auto semi = rest.find(';');
    std::string part = trim_text(rest.substr(0, semi));
    if (part.size() > 4 && part.starts_with("path=")) {
      std::string word = first_word(std::string_view(part).substr(5));
      if (word.empty()) return std::nullopt;
      return word;
    }
    if (semi == std::string_view::npos) break;
    rest = rest.substr(semi + 1);
  }
  std::string word = first_word(value);
  if (word.empty()) return std::nullopt;
  return word;
}

// Reads the Key=Value lines of "systemctl show" in whatever order they come. The split is at the
// first equals sign, since an ExecStart value contains more of them. Lines without one are
// skipped.
std::optional<SystemdUnit> parse_systemctl_show(std::string_view output, UnitScope scope) {
  SystemdUnit unit;
  unit.unit = "zelk.service";
  unit.scope = scope;
  unit.raw = std::string(output);
  std::optional<std::string> load, active, exec;
  std::optional<std::uint32_t> main_pid;
  std::string_view rest = output;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = trim_text(line.substr(0, eq));
    std::string value = trim_text(line.substr(eq + 1));
    if (key == "LoadState") load = value;
    if (key == "ActiveState") active = value;
    // systemd reports MainPID=0 for a unit with no main process, so 0 is stored as no PID;
    // otherwise it could be taken for a real process in the PID comparison.
    if (key == "MainPID") {
      auto pid = parse_u32(value);
      main_pid = pid && *pid != 0 ? pid : std::nullopt;
    }
    // ExecStart may appear more than once; the first one is kept, whereas the other keys take
    // their last value.
    if (key == "ExecStart" && !exec) exec = value;
  }
  // systemctl show can exit 0 for a unit that does not exist and report it as not-found, so the
  // exit status alone proves nothing. A missing LoadState also ends here, which makes the
  // dereference below valid. ActiveState is not checked: a loaded but stopped unit still counts as
  // the supervisor.
  if (load != "loaded") return std::nullopt;
  unit.load_state = *load;
  unit.active_state = active;
  unit.main_pid = main_pid;
  if (exec) unit.program = start_program_of(*exec);
  return unit;
}

// Asks the user manager first and then the system manager, so a loaded user unit wins when both
// have one. A systemctl that cannot be started or exits non-zero just moves on to the next scope.
// This blocks on child processes, which is why the coroutines below run it on the blocking pool.
DetectedSupervisor detect_supervisor() {
  for (UnitScope scope : {UnitScope::user, UnitScope::system}) {
    std::vector<std::string> args;
    if (scope == UnitScope::user) args.push_back("--user");
    for (const char* a : {"show", "zelk.service",
                          "--property=LoadState,ActiveState,SubState,MainPID,FragmentPath,"
                          "ExecStart"})
      args.push_back(a);
    auto out = run_captured("systemctl", std::move(args));
    if (!out || out->status != 0) continue;
    if (auto unit = parse_systemctl_show(out->out, scope)) return std::move(*unit);
  }
  return NoSupervisor{};
}

// With -t lsof prints bare PIDs, one per line. Several processes can share a listening socket; the
// first line is the one reported. No listener, a failed lsof and an unreadable number all give an
// empty result.
std::optional<std::uint32_t> find_listen_pid(std::uint16_t port) {
  auto out = run_captured("lsof", {"-nP", daemon_fmt("-iTCP:{}", port), "-sTCP:LISTEN", "-t"});
  if (!out || out->status != 0) return std::nullopt;
  std::string_view text = out->out;
  if (text.empty()) return std::nullopt;
  return parse_u32(trim_text(text.substr(0, text.find('\n'))));
}

bool looks_running(std::string_view state) {
  std::string lower(state);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("running") != std::string::npos ||
         lower.find("starting") != std::string::npos ||
         lower.find("continuing") != std::string::npos;
}

// Checks up to `rounds` times that the supervisor's process holds the port, that it runs the
// expected program and that it reports the target version. It returns at the first round in which
// all three hold, otherwise with the findings of the last round. A round lasts one second plus the
// time of its probes, so the total can exceed `rounds` seconds.
asio::awaitable<RestartVerifyOutcome> verify_restart(std::uint16_t api_port, std::string target,
                                                     int rounds) {
  RestartVerifyOutcome outcome;
  auto made = http::Client::create({.timeout = std::chrono::seconds(5)});
  if (!made) {
    outcome.reason = "build verify client: " + made.error().message();
    co_return outcome;
  }
  std::string url = daemon_fmt("http://127.0.0.1:{}/info", api_port);
  auto ex = co_await asio::this_coro::executor;
  for (int round = 0; round < rounds; ++round) {
    asio::steady_timer timer(ex, std::chrono::seconds(1));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));

    auto detecting = detail::on_blocking_pool([] { return detect_supervisor(); });
    DetectedSupervisor sup = co_await std::move(detecting);
    // Each round starts from an empty outcome, so a PID or version seen earlier, perhaps from the
    // old daemon, cannot help a later round to pass.
    RestartVerifyOutcome o;
    bool winsw_running = false;
    bool is_winsw = false;
    if (const auto* u = std::get_if<SystemdUnit>(&sup)) {
      o.supervisor_pid = u->main_pid;
      o.supervisor_program = u->program;
    } else if (const auto* j = std::get_if<LaunchdJob>(&sup)) {
      o.supervisor_pid = j->pid;
      o.supervisor_program = j->program;
    } else if (const auto* w = std::get_if<WinswService>(&sup)) {
      is_winsw = true;
      o.supervisor_pid = w->pid;
      o.supervisor_program = w->exe_path;
      winsw_running = w->state && looks_running(*w->state);
    }
    auto probing = detail::on_blocking_pool([api_port] { return find_listen_pid(api_port); });
    o.listen_pid = co_await std::move(probing);
    if (o.listen_pid) {
      std::uint32_t pid = *o.listen_pid;
      auto reading = detail::on_blocking_pool([pid] { return process_command_line(pid); });
      o.listen_pid_command = co_await std::move(reading);
    }
    auto getting = made->get(url);
    auto res = co_await std::move(getting);
    if (res && res->status >= 200 && res->status < 300) {
      // Parsing without exceptions yields a discarded value for bad JSON, which is not an object.
      // A daemon that is still starting therefore just leaves the version empty for this round.
      auto body = nlohmann::json::parse(res->body, nullptr, false);
      if (body.is_object()) {
        if (auto it = body.find("agentVersion"); it != body.end() && it->is_string())
          o.agent_version_observed = it->get<std::string>();
        if (auto it = body.find("peerId"); it != body.end() && it->is_string())
          o.peer_id_observed = it->get<std::string>();
      }
    }
    // WinSW is a wrapper that runs the program as a child, so its PID is not expected to equal the
    // listener's. For it a running state and some listener are enough, and the command check below
    // is skipped too.
    bool pid_ok = is_winsw
                      ? (winsw_running && o.listen_pid.has_value())
                      : (o.supervisor_pid && o.listen_pid && *o.supervisor_pid == *o.listen_pid);
    bool cmd_ok =
        is_winsw || (o.listen_pid_command && o.supervisor_program &&
                     o.listen_pid_command->find(*o.supervisor_program) != std::string::npos);
    // Exact version: the observed text names the target as a whole word, so a daemon of
    // 0.1.0-alpha.840 does not pass for 0.1.0-alpha.84.
    bool version_ok =
        o.agent_version_observed && version_output_matches(*o.agent_version_observed, target);
    // Only the first failed check is named, in the order PID, command, version. A wrong PID makes
    // the later comparisons less telling, as they may describe another process.
    if (!pid_ok)
      o.reason = daemon_fmt("supervisor PID {} != LISTEN PID {}", debug_of(o.supervisor_pid),
                            debug_of(o.listen_pid));
    else if (!cmd_ok)
      o.reason = daemon_fmt("LISTEN command {} does not contain supervisor program {}",
                            debug_of(o.listen_pid_command), debug_of(o.supervisor_program));
    else if (!version_ok)
      o.reason = daemon_fmt("/info.agentVersion {} != target {}",
                            debug_of(o.agent_version_observed), target);
    o.ok = pid_ok && cmd_ok && version_ok;
    outcome = std::move(o);
    if (outcome.ok) co_return outcome;
  }
  co_return outcome;
}

// Builds the operator's text from a fresh detection and the failed outcome. The two may differ,
// because the supervisor is looked up again after the last verification round.
std::string manual_recovery_hint(const DetectedSupervisor& supervisor,
                                 const RestartVerifyOutcome& outcome) {
  std::string line;
  if (const auto* u = std::get_if<SystemdUnit>(&supervisor))
    line = u->scope == UnitScope::system ? daemon_fmt("  systemctl restart {}", u->unit)
                                         : daemon_fmt("  systemctl --user restart {}", u->unit);
  else if (const auto* j = std::get_if<LaunchdJob>(&supervisor))
    line = daemon_fmt("  launchctl kickstart -k {}", j->label);
  else if (const auto* w = std::get_if<WinswService>(&supervisor))
    line = daemon_fmt("  winsw restart <zelk.xml>  (WinSW service: {})", w->service_name);
  else
    line = "  (no supervisor — restart zelk manually)";
  std::string text = daemon_fmt("restart verification failed: {}\n\nmanual recovery:\n{}",
                                outcome.reason.value_or("unknown"), line);
  // The orphan note needs a listener that the supervisor does not own: listener 41 with supervisor
  // PID 40 or none gets it, while 41 and 41 does not.
  if (outcome.listen_pid &&
      (!outcome.supervisor_pid || *outcome.supervisor_pid != *outcome.listen_pid))
    text += daemon_fmt(
        "\n\nobserved orphan PID {} listening on :7878 (supervisor-unowned).\nif it persists, "
        "inspect with: ps -p {} -o command= and decide whether to\nterminate manually before "
        "re-running `zelk update --apply`.",
        *outcome.listen_pid, *outcome.listen_pid);
  return text;
}

// Finishes an upgrade that the previous process began. The target comes from the status, so
// init_status_from_disk must have run first; without it every boot would look as if nothing were
// pending.
asio::awaitable<void> run_post_boot_verification(std::uint16_t api_port) {
  auto snap = status_snapshot();
  AutoUpdateStatus s = co_await std::move(snap);
  if (!s.pending_upgrade_target) {
    log::emit({log::Level::debug, detail::kTarget,
               "[auto-update] no pending upgrade target on boot; skip verify"});
    co_return;
  }
  std::string target = *s.pending_upgrade_target;
  detail::log_line(log::Level::info,
                   daemon_fmt("[auto-update] post-boot verify for pending_upgrade_target={}; "
                              "running 3-way invariant check (60s budget)",
                              target));
  auto verifying = verify_restart(api_port, target);
  RestartVerifyOutcome outcome = co_await std::move(verifying);
  std::optional<std::string> hint;
  if (!outcome.ok) {
    auto detecting = detail::on_blocking_pool([] { return detect_supervisor(); });
    DetectedSupervisor sup = co_await std::move(detecting);
    // On success the hint stays empty and the assignment below removes one left by an earlier
    // failure.
    hint = manual_recovery_hint(sup, outcome);
  }
  auto storing = store_verify_outcome(outcome);
  co_await std::move(storing);
  auto setting = update_status([hint](AutoUpdateStatus& st) { st.manual_recovery_hint = hint; });
  co_await std::move(setting);
  // update_status changes memory only, and store_verify_outcome saved the file before the hint was
  // set, so the hint needs a write of its own.
  co_await persist_restart_state();
  // The target is cleared last, after the outcome and hint have been saved. If the process dies
  // before this point, the target is still on disk and the next boot verifies again. It is cleared
  // after a failed check as well, so one failure is not checked anew at each boot.
  auto clearing = set_pending_upgrade_target(std::nullopt);
  co_await std::move(clearing);
}

}  // namespace zelk::cli::auto_update
