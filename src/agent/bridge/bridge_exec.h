#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include "agent/capability.h"
#include "core/process.h"
#include "core/result.h"
#include "protocol/descriptor.h"
#include "protocol/session_strategy.h"
#include "sandbox/sandbox.h"
#include "session/strategy.h"

// The bridged child processes of running tasks: one process-wide table of them by task id,
// through which a cancelled task, an ended session, the daemon's shutdown or the periodic
// zombie reaper finds and stops a task's child. Every child taken out of the table is killed
// and reaped, so none is left as a zombie.
namespace zelk::agent::bridge::bridge_exec {

// A child process this program started, through the program's one child-process layer
// (core/process). Whoever owns it must reap it: `wait` does, and so does the destructor of a
// child that was never reaped (it kills the child's whole group first).
class Child {
 public:
  // Starts argv[0] (looked up on PATH) with the given arguments; with `own_group` the child
  // leads a new session and process group. Standard streams are inherited.
  static Result<std::unique_ptr<Child>> spawn(const std::vector<std::string>& argv, bool own_group);
  static Result<std::unique_ptr<Child>> spawn(const core::process::SpawnOptions& options);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::uint32_t pid() const { return static_cast<std::uint32_t>(process_.pid()); }
  std::optional<int> pgid() const { return process_.pgid(); }
  bool reaped() const { return process_.status().has_value(); }
  core::process::Process& process() { return process_; }

  // SIGKILL to the process itself.
  Result<void> kill();
  // A signal to the child's process group (to the child when it leads none).
  void kill_group(int signo) { process_.signal_group(signo); }
  // Reaps the child if it has exited; its wait status then.
  std::optional<int> try_wait() { return process_.try_wait(); }
  // Waits for the child to exit and reaps it: its wait status. With a deadline, fails with
  // Errc::timed_out when the child still runs then (it is left unreaped).
  boost::asio::awaitable<Result<int>> wait(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  explicit Child(core::process::Process p) : process_(std::move(p)) {}
  core::process::Process process_;
};

// A shared slot around a task's child: the registrant keeps one handle, the table another;
// whoever takes the child out owns it.
struct ChildSlotState {
  std::mutex mutex;
  std::unique_ptr<Child> child;

  std::unique_ptr<Child> take() {
    std::lock_guard lock(mutex);
    return std::move(child);
  }
};
using ChildSlot = std::shared_ptr<ChildSlotState>;

struct InflightEntry {
  std::string task_id;
  std::string cap_id;  // empty when the registrant did not know it
  std::optional<int> pgid;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  ChildSlot child;
  std::uint32_t pid = 0;
};

// Registration by bridged execution: the entry replaces one of the same task id.
void register_inflight(InflightEntry entry);
// The registrant's own removal when its child ended normally.
void unregister_inflight(const std::string& task_id);

// Whether a child is registered under the task id.
bool is_inflight(const std::string& task_id);
// How many children are registered.
boost::asio::awaitable<std::size_t> inflight_count();
// How many children are registered per cap id.
boost::asio::awaitable<std::map<std::string, std::size_t>> inflight_counts_by_cap();
// Kills the task's child at once (SIGKILL to its whole process group when it leads one, so
// that a sandbox engine and the tool inside it both stop) and reaps it. True when an entry
// existed.
boost::asio::awaitable<bool> kill_inflight(std::string task_id);
// SIGTERM to the child's process group, 30 s to exit, then SIGKILL to the group; a child
// without its own group is killed at once. True when an entry existed.
boost::asio::awaitable<bool> kill_inflight_graceful(std::string task_id);
// Kills, one after another, the children registered longer than `max_age`; how many.
boost::asio::awaitable<std::size_t> reap_stale_inflight(
    std::chrono::steady_clock::duration max_age);

// The grace window of kill_inflight_graceful; tests shorten it.
void set_grace_window_for_tests(std::chrono::steady_clock::duration window);

// --- Bridged command-line caps ---------------------------------------------------------

// How the call input reaches the tool: "stdin-json", "prompt-arg" or "stdin-text".
enum class BridgeMode : std::uint8_t { stdin_json, prompt_arg, stdin_text };
// How the tool's standard output is read while streaming.
enum class OutputMode : std::uint8_t { text_lines = 0, ndjson_events = 1 };

// The local credential proxy a cap's tool reaches its model through.
struct AuthProxyBinding {
  std::string base_url;
  std::string key;
  bool openai_style = false;  // OPENAI_* variables, else ANTHROPIC_*
};

// What a bridged cap is built from (a caps.json entry and runtime state).
struct BridgeCapSettings {
  std::string id;
  std::string cmd;  // program and arguments separated by white space
  std::vector<std::string> trusted_peers;
  std::vector<std::string> identity_trusted_peers;
  std::vector<std::string> credential_trusted_peers;
  std::vector<std::string> network_outbound;
  std::vector<std::string> accepts;
  std::vector<std::string> experimental_emits;
  std::vector<std::string> requires_features;
  std::optional<std::string> short_description;
  std::optional<std::string> description;
  std::optional<AuthProxyBinding> auth_proxy;
  std::optional<std::string> owner_fingerprint;
  std::optional<std::string> workspace_env;
  std::optional<::zelk::session::ProxyCheckout> proxy_checkout;
  std::optional<std::vector<std::string>> requires_reverse_tools;
  std::optional<std::vector<std::string>> optional_reverse_tools;
  std::optional<std::string> workspace_mode;
  std::optional<protocol::ToolPolicy> tool_policy;
  protocol::SessionStrategy session_strategy;
  std::optional<nlohmann::json> input_schema;
  std::optional<nlohmann::json> output_schema;
  std::map<std::string, std::string> env;
  OutputMode output_mode = OutputMode::text_lines;
  bool use_auth_proxy = false;
  bool trust_caller = false;
  BridgeMode mode = BridgeMode::stdin_json;
  bool allow_plain_fallback = false;
  std::optional<sandbox::SandboxLevel> sandbox_level;
};

// The settings a built cap keeps beside its descriptor; its runs read them.
struct BridgeCapConfig {
  std::string cmd;
  std::vector<std::string> args;
  std::vector<std::string> network_outbound;
  std::optional<std::vector<std::string>> env_passthrough;
  std::optional<std::string> workspace_env;
  std::optional<std::string> agent_name;
  std::optional<AuthProxyBinding> auth_proxy;
  std::optional<std::string> owner_fingerprint;
  std::optional<::zelk::session::ProxyCheckout> proxy_checkout;
  std::optional<protocol::ToolPolicy> tool_policy;
  protocol::SessionStrategy session_strategy;
  std::optional<std::uint32_t> cpu_limit_secs;
  std::optional<std::uint32_t> memory_limit_mb;
  std::set<std::string> trusted_peers;
  std::set<std::string> identity_trusted_peers;
  std::set<std::string> credential_trusted_peers;
  std::uint64_t bridge_timeout_secs = 600;
  std::uint64_t bridge_max_secs = 7200;
  std::uint64_t bridge_idle_secs = 600;
  std::map<std::string, std::string> env;
  bool restrict_network = false;
  bool network_loopback_only = false;
  OutputMode output_mode = OutputMode::text_lines;
  bool per_caller_workspace = false;
  BridgeMode mode = BridgeMode::stdin_json;
  bool allow_plain_fallback = false;
  sandbox::SandboxLevel sandbox_level = sandbox::SandboxLevel::l0;
};

// A cap whose work an outside command-line tool does, run as a child per call.
class BridgeCapability final : public capability::Capability {
 public:
  // Builds the cap from its settings: the cap and a copy of its descriptor, or the refusal
  // ("cmd 不能空", or the credential-proxy level refusal).
  static Result<std::pair<std::shared_ptr<BridgeCapability>, protocol::CapabilityDescriptor>>
  create(BridgeCapSettings settings);
  BridgeCapability(protocol::CapabilityDescriptor descriptor, BridgeCapConfig config)
      : descriptor_(std::move(descriptor)), config_(std::move(config)) {}

  const protocol::CapabilityDescriptor& descriptor() const override { return descriptor_; }
  const BridgeCapConfig& config() const { return config_; }
  BridgeCapConfig& mutable_config() { return config_; }
  capability::CapRequirements requirements() const override;
  boost::asio::awaitable<capability::ExecResult> execute(nlohmann::json input) const override;
  boost::asio::awaitable<capability::ExecResult> execute_with_context(
      capability::ExecContext ctx, nlohmann::json input) const override;
  boost::asio::awaitable<std::unique_ptr<capability::ExecStream>> execute_stream(
      nlohmann::json input) const override;
  boost::asio::awaitable<std::unique_ptr<capability::ExecStream>> execute_stream_with_context(
      capability::ExecContext ctx, nlohmann::json input) const override;
  const protocol::SessionStrategy* as_bridged() const override { return &config_.session_strategy; }
  boost::asio::awaitable<capability::ExecResult> execute_with_options(
      capability::ExecContext ctx, nlohmann::json input,
      protocol::SessionStrategy strategy) const override;

 private:
  protocol::CapabilityDescriptor descriptor_;
  BridgeCapConfig config_;
};

// Every occurrence of $HOME's value replaced by "~" (unchanged when HOME is unset or empty).
std::string replace_home_with_tilde(std::string_view text);
// The file name of a path when it is a plain name, else the whole text.
std::string command_basename(std::string_view cmd);
nlohmann::json default_input_schema();
nlohmann::json default_output_schema();
// An unsigned decimal (optional leading "+") from the environment, else `fallback`.
std::uint64_t env_u64(const char* name, std::uint64_t fallback);

// --- Execution input and caller workspaces ------------------------------------------------

// "__zelkTaskId" of an object input when a string, else the session id.
std::optional<std::string> parent_task_id(const nlohmann::json& input,
                                          const capability::ExecContext& ctx);
// Removes the node's in-band keys from an object input.
nlohmann::json strip_inband_keys(nlohmann::json input);
// The child's CPU-time limit: "__zelkDeadlineMs" in whole seconds (at least 1), narrowed by
// the cap's own limit.
std::optional<std::uint32_t> effective_cpu_limit_secs(const nlohmann::json& input,
                                                      std::optional<std::uint32_t> cap_limit);
// The 16-character caller token of a peer id, salted per user.
std::string caller_dir_token(std::string_view peer_id);
// The caller's workspace (created), none when the call gets none. Refused when the cap's
// agent name is not one plain name.
Result<std::optional<std::filesystem::path>> caller_workspace(const BridgeCapConfig& cap,
                                                              const capability::ExecContext& ctx);
// <workspace>/sessions/<session id> (created). Refused when the session id is not one plain
// name.
Result<std::optional<std::filesystem::path>> session_dir(
    const std::optional<std::filesystem::path>& workspace, const capability::ExecContext& ctx);
// The skills directory the child sees (skill file written once), or none.
std::optional<std::filesystem::path> ensure_skills_dir(
    const BridgeCapConfig& cap, const std::optional<std::filesystem::path>& workspace);
std::optional<std::string> run_workdir(const std::optional<std::filesystem::path>& workspace,
                                       const std::optional<std::filesystem::path>& session);
// The prompt: a string input, else its "prompt" or "text" string, else its compact JSON.
std::string prompt_text(const nlohmann::json& input);
// Directories of the tool's own runtime that a sandboxed child must be able to read.
std::vector<std::string> tool_dirs(const std::string& cmd);

// --- Outside-agent configuration ----------------------------------------------------------

enum class ToolKind : std::uint8_t { claude, codex, other };
ToolKind tool_kind(std::string_view command_word);
// The Claude-style tool flags of a policy. An empty allowed list allows no tool at all.
std::vector<std::string> claude_tool_flags(const protocol::ToolPolicy& policy);
// config.toml of a Codex-style tool routed to the credential proxy. Never fails.
void write_codex_config(const std::filesystem::path& dir, const std::string& base_url);
// Writes the policy's [tools] section into config.toml in `dir`, replacing one that is there
// (the child may have edited the file since the last launch).
Result<void> append_codex_tool_policy(const std::filesystem::path& dir,
                                      const protocol::ToolPolicy& policy);
using FailedAttempts = std::vector<std::pair<std::string, std::string>>;
std::string spawn_failure_text(const FailedAttempts& failed, bool strict_message,
                               bool auth_proxy_bound);
// The given task id, else "local-" and a fresh UUID (logged at debug level).
std::string ensure_task_id(const std::optional<std::string>& task_id);

// --- Child resource limits ----------------------------------------------------------------

// systemd-run --user --scope with CPUQuota and MemoryMax around the command.
Result<core::process::SpawnOptions> apply_cgroup_limits(core::process::SpawnOptions command,
                                                        std::uint32_t cpu_pct,
                                                        std::uint64_t memory_bytes);
// Starts the command under the cgroup limits the environment chooses (ZELK_CGROUP_*).
Result<std::unique_ptr<Child>> spawn_with_cgroup_limits(
    const core::process::SpawnOptions& command, const std::optional<std::string>& cap_label);

// --- Output ------------------------------------------------------------------------------

// Removes "__attachments" and "__attachments_pending" from an object result.
void strip_reserved_attachment_keys(nlohmann::json& value);

// Byte caps of one run's buffers: the collected output of each stream, one line, and the
// decoded size of the attachments a child emits. Exceeding one fails the run and kills the
// child's group.
struct OutputLimits {
  std::size_t max_output_bytes = 64u << 20;
  std::size_t max_line_bytes = 32u << 20;
  std::size_t max_attachment_bytes = 64u << 20;
};
OutputLimits output_limits();
void set_output_limits_for_tests(const OutputLimits& limits);

// One call of a cap: when a bridged cap's resumed native session turns out to be lost and its
// strategy is a fallback, the call runs once more with the fallback's secondary strategy.
// The context and the input are taken over when the call starts (the caller keeps neither).
boost::asio::awaitable<capability::ExecResult> execute_with_session_fallback(
    const capability::Capability& cap, capability::ExecContext&& ctx, nlohmann::json&& input);

}  // namespace zelk::agent::bridge::bridge_exec
