#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "adapter_bridge/proxy.h"
#include "core/result.h"
#include "sandbox/sandbox.h"

// The adapter behind an adapter-bridge cap: every call runs the cap's command line as a
// sandboxed child process behind its own credential-injecting loopback proxy, hands it the
// prompt and turns its standard output into {"text": ...}.
namespace zelk::adapter_bridge {

enum class StdinMode { stdin_text, stdin_json, prompt_arg };
enum class OutputMode { text_lines, ndjson_events };

// "stdin-json" and "prompt-arg" name their modes; any other text is stdin-text.
StdinMode stdin_mode_from(std::string_view text);
std::string_view stdin_mode_text(StdinMode mode);
// "ndjson-events" names its mode; any other text is text-lines.
OutputMode output_mode_from(std::string_view text);
std::string_view output_mode_text(OutputMode mode);

// The words of a command line: runs of Unicode white space separate them; no quoting.
std::vector<std::string> split_words(std::string_view cmd);

// The prompt of a call input: the input itself when it is a JSON string, else the first
// string member of "prompt", "text", "message".
Result<std::string> extract_prompt(const nlohmann::json& input);

// Whether L3 under this engine and these settings gives the child a network namespace (and
// so a loopback) of its own, where the daemon's 127.0.0.1 proxy cannot be reached.
bool engine_isolates_loopback(const sandbox::SandboxPolicy& policy);

// Runs one call: leak check, proxy start, child spawn under the sandbox wrapper with only the
// proxy URL (in `inject_env`) as a credential, input written while the outputs are read, proxy
// stopped, exit status checked. {"text": ...} or the failure text. Abandoning it kills and
// reaps the child and stops the proxy.
boost::asio::awaitable<Result<nlohmann::json>> run_subprocess(
    proxy::BridgeProxySettings proxy_settings, std::string cmd,
    std::vector<std::string> env_passthrough, nlohmann::json input,
    sandbox::SandboxPolicy sandbox_settings, StdinMode stdin_mode, OutputMode output_mode);

// The result text of a child's standard output in ndjson-events mode.
std::string ndjson_result_text(std::string_view output);

// The configuration an adapter is started with; `extra` is the BridgeAdapterConfig object.
struct AdapterStartConfig {
  std::string id;
  std::string protocol;  // "bridge"
  nlohmann::json extra = nlohmann::json::object();
};

// One call as the cap hands it over; only `input` is read by the dispatch.
struct DispatchRequest {
  std::string task_id;
  std::string caller_peer;
  sandbox::SandboxLevel sandbox_level = sandbox::SandboxLevel::l3;
  nlohmann::json input;
};

class BridgeAdapter {
 public:
  // Not started yet; `sandbox` holds the level, the two network switches and the two
  // allow-lists.
  explicit BridgeAdapter(sandbox::SandboxPolicy sandbox);

  sandbox::SandboxLevel sandbox_level() const { return sandbox_.sandbox_level; }
  const sandbox::SandboxPolicy& sandbox_settings() const { return sandbox_; }
  const AdapterStartConfig& config() const { return config_; }

  // Stores the configuration; never fails. Called once, before the adapter is shared.
  boost::asio::awaitable<void> start(AdapterStartConfig config);

  // Reads the configuration anew, checks the proxy settings, builds the sandbox settings and
  // runs the subprocess transport.
  boost::asio::awaitable<Result<nlohmann::json>> dispatch(DispatchRequest request) const;

 private:
  sandbox::SandboxPolicy sandbox_;
  AdapterStartConfig config_;
};

// The proxy settings of a configuration's `proxy` value, checked in order:
// "proxy.upstream_base_url missing", "proxy.inject_env missing", "proxy.secret_env missing",
// "proxy.auth_style missing", "unknown auth_style `{}` (expected bearer | x-api-key)".
Result<proxy::BridgeProxySettings> proxy_settings_from(const nlohmann::json& proxy);

}  // namespace zelk::adapter_bridge
