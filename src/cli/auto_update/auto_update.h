#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <functional>
#include <vector>

#include "codec/declare.h"
#include "core/process.h"
#include "core/result.h"

// Self-update of a long-running process (the daemon, the bootstrap node): a poller that asks
// the package registry for a newer version, an upgrade attempt (verified download, install,
// version check, hand-over to the new program, rollback on failure), the supervised restart
// and the check of its result, and the one process-wide status that mirrors all of it (served
// by the admin API, read by `zelk update`). The restart-related part of the status survives a
// process change in auto_update_state.json.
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

// The service manager found to own the running daemon.
struct LaunchdJob {
  std::string label;
  std::optional<std::string> state;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> program;
};
enum class UnitScope : std::uint8_t { user, system };
struct SystemdUnit {
  std::string unit;
  UnitScope scope = UnitScope::user;
  std::string load_state;
  std::optional<std::string> active_state;
  std::optional<std::uint32_t> main_pid;  // a reported 0 counts as none
  std::optional<std::string> program;     // the start program of ExecStart
  std::string raw;                        // the whole output of the query
};
struct WinswService {
  std::string service_name;
  std::optional<std::string> state;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> exe_path;
};
struct NoSupervisor {};
using DetectedSupervisor = std::variant<NoSupervisor, LaunchdJob, SystemdUnit, WinswService>;

// The self-update's status. Members in the order of its JSON form.
struct AutoUpdateStatus {
  bool enabled = false;
  std::string current_version;  // the program's own version
  std::optional<std::string> latest_seen;
  std::optional<std::int64_t> last_check_at_ms;
  std::optional<std::string> last_error;
  bool upgrade_in_progress = false;
  std::optional<std::int64_t> poll_loop_alive_at_ms;
  std::optional<std::int64_t> last_poll_started_at_ms;
  std::uint64_t poll_interval_secs = 3600;
  std::uint64_t check_attempts = 0;
  std::uint64_t install_attempts = 0;
  std::uint64_t restart_attempts = 0;
  std::optional<std::int64_t> last_install_at_ms;
  std::optional<std::int64_t> last_restart_at_ms;
  std::optional<RestartStrategy> last_restart_strategy;
  std::uint64_t backoff_current_secs = 0;
  std::optional<std::string> opt_out_reason;
  std::optional<std::string> binary_path_resolved;
  std::optional<std::string> supervisor_label = std::string("zelk.service");
  std::optional<std::string> restart_dispatch_state;
  std::optional<RestartVerifyOutcome> last_restart_verify;
  bool supervisor_unowned_orphan_before_restart = false;
  std::optional<std::string> pending_upgrade_target;
  std::optional<std::string> manual_recovery_hint;  // left out of the JSON when absent

  AutoUpdateStatus();
};
ZELK_CODEC(AutoUpdateStatus);

// auto_update_state.json: the restart-related members of the status.
struct PersistedRestartState {
  std::uint32_t schema_version = 2;
  std::optional<std::string> restart_dispatch_state;
  std::optional<RestartVerifyOutcome> last_restart_verify;
  bool supervisor_unowned_orphan_before_restart = false;
  std::optional<std::string> pending_upgrade_target;
  std::optional<std::string> manual_recovery_hint;
};
ZELK_CODEC(PersistedRestartState);

// ---- the status and its locks (one of each per process) ----

// A consistent copy of the status.
boost::asio::awaitable<AutoUpdateStatus> status_snapshot();
// Changes the status under its lock (for writers outside this module: the update command).
boost::asio::awaitable<void> update_status(std::function<void(AutoUpdateStatus&)> change);
// The admin check: loads the state file (once per process), starts one upgrade attempt in
// the background unless one is running, and returns the snapshot at once.
boost::asio::awaitable<AutoUpdateStatus> trigger_check_now();
// The poller task body; never completes. `opt_out`: ZELK_NO_AUTO_UPDATE is present.
boost::asio::awaitable<void> run_auto_update_poller(std::uint16_t api_port, bool opt_out);
// Whether ZELK_NO_AUTO_UPDATE is present in the environment (any value).
bool opt_out_from_env();
// The poll interval from ZELK_AUTO_UPDATE_INTERVAL_SECS: 3600 when unset or malformed; a
// value below kMinPollIntervalSecs (0 included) is raised to it so the loop never spins.
inline constexpr std::uint64_t kMinPollIntervalSecs = 60;
std::uint64_t poll_interval_from_env();
std::uint64_t poll_interval_from_text(std::optional<std::string_view> text);

// ---- persisted restart state ----

std::filesystem::path state_file_path();
Result<void> write_state_file(const PersistedRestartState& state);
// Never fails: a missing file is the empty state; an unreadable or unparsable one is logged
// ("[auto-update] read/parse ...") and also gives the empty state, the file kept.
PersistedRestartState read_state_file();
// Loads the state file into the status once per process.
boost::asio::awaitable<void> init_status_from_disk();
// Forgets that the state was loaded (tests).
void reset_loaded_flag_for_tests();
// Copies the persisted members out under the lock and writes the file; failures are logged.
boost::asio::awaitable<void> persist_restart_state();

// ---- supervised restart ----

RestartStrategy choose_restart_strategy(const DetectedSupervisor& detected);
// Runs the service manager's restart command and waits for it.
Result<void> restart_via_supervisor(const RestartStrategy& strategy);
boost::asio::awaitable<void> set_restart_dispatch_state(std::string state);
boost::asio::awaitable<void> note_restart_attempt(RestartStrategy strategy);
boost::asio::awaitable<void> set_pending_upgrade_target(std::optional<std::string> target);

// ---- post-boot verification ----

DetectedSupervisor detect_supervisor();
// The start program of a systemd ExecStart value.
std::optional<std::string> start_program_of(std::string_view exec_start);
// Parses `systemctl show` output of one scope; none unless LoadState is "loaded".
std::optional<SystemdUnit> parse_systemctl_show(std::string_view output, UnitScope scope);
std::optional<std::uint32_t> find_listen_pid(std::uint16_t port);

// ---- the blocking jobs (run on the blocking pool and awaited) ----
// Each starts its program with this process's directory and environment, standard input
// closed, and both outputs captured, and waits for it to exit.

// `<program> --version`: the start error, or the exit status with both outputs. The program
// is the installed program's path, so the probe checks the file the update replaced rather
// than whatever `zelk` comes first on PATH.
Result<core::process::Output> version_probe(const std::string& program);
// `npm <args>` (an `install -g` of `name@version`) within `limit`, its process
// group killed when the limit passes ("npm install timed out after {}s"). Errors: the start
// error, and "npm install exit {status}: {standard error}" for an exit other than 0.
Result<void> global_install(const std::vector<std::string>& args, std::chrono::seconds limit);
// `ps -p PID -o command=`: the trimmed output when ps exits 0 and it is not empty.
std::optional<std::string> process_command_line(std::uint32_t pid);
// `which zelk`: the trimmed output when which exits 0 and it is not empty.
std::optional<std::string> locate_installed_binary();
// An exit status as the jobs' messages show it: "exit status: 1", "signal: 9", or "exit
// status: could not be read" when the child's end was lost.
std::string wait_status_text(int status);
bool looks_running(std::string_view state);
// The three-way check after a restart: supervisor pid == listening pid, the listener runs
// the supervisor's program, /info reports exactly the target version. `rounds` one-second
// rounds (60 in the daemon).
boost::asio::awaitable<RestartVerifyOutcome> verify_restart(std::uint16_t api_port,
                                                            std::string target, int rounds = 60);
std::string manual_recovery_hint(const DetectedSupervisor& supervisor,
                                 const RestartVerifyOutcome& outcome);
boost::asio::awaitable<void> store_verify_outcome(RestartVerifyOutcome outcome);
boost::asio::awaitable<void> run_post_boot_verification(std::uint16_t api_port);

// ---- the upgrade attempt ----

// Registry settings, read from the environment at every call.
std::string default_registry();
std::string registry_from_env();
std::string package_name_from_env();
std::string npm_dist_tag();
// Refuses plain-HTTP registries except on a loopback host (and anything but http/https).
Result<void> check_registry_url(std::string_view base);
// "<base without trailing slashes>/<rest>".
std::string registry_url(std::string_view base, std::string_view rest);

// Full version order: whether `latest` is newer than `current` (never by the alpha number
// alone, so a lower major/minor/patch is never an upgrade).
bool is_newer(std::string_view latest, std::string_view current);
// The number after "alpha." (shown in logs only).
std::optional<std::uint32_t> alpha_number(std::string_view version);
// Whether the output of `zelk --version` names exactly this version (a whole word, so
// 0.1.0-alpha.840 is not 0.1.0-alpha.84).
bool version_output_matches(std::string_view output, std::string_view version);

// A verified package tarball: downloaded from the registry, its SHA-512 checked against the
// version document's dist.integrity.
struct VerifiedTarball {
  std::filesystem::path file;
  std::string version;
};
// Fetches <registry>/<pkg>/<version>, downloads its dist.tarball (the same registry only) and
// checks dist.integrity (sha512 SRI) before anything of it is used. `dir` holds the file.
boost::asio::awaitable<Result<VerifiedTarball>> fetch_verified_tarball(std::string registry,
                                                                       std::string package,
                                                                       std::string version,
                                                                       std::filesystem::path dir);
// The npm arguments of an install of a verified tarball from that registry, without install
// scripts.
std::vector<std::string> npm_install_args(const std::string& spec, const std::string& registry);

// Copies the backup over the target through a temporary sibling and a rename.
Result<void> restore_backup(const std::filesystem::path& target,
                            const std::filesystem::path& backup);
std::filesystem::path backup_path_for(const std::filesystem::path& exe);

// The running program's absolute path and arguments, kept at process start for the
// hand-over (which re-executes them).
void remember_invocation(int argc, char** argv);
std::filesystem::path own_executable();
std::vector<std::string> own_arguments();

// What the serving process lets the hand-over do with its API front: give up the listening
// port and daemon.pid so the new process can take them, and take them back when the new
// process failed.
struct HandoverHooks {
  std::function<boost::asio::awaitable<void>()> release;
  std::function<boost::asio::awaitable<Result<void>>()> resume;
};
void install_handover_hooks(HandoverHooks hooks);

boost::asio::awaitable<Result<void>> try_upgrade(std::uint16_t api_port);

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
