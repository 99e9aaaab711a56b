#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/cmds/publish_args.h"
#include "cli/cmds/publish_hosting.h"
#include "cli/manifest.h"
#include "core/result.h"

// `zelk publish`: without a subcommand, a report of what the daemon already announces; with
// one, a cap of one kind made available (an LLM driver, an MCP server's tools, an HTTP
// backend, a script, a workflow file, a framework agent). Each form registers the cap with
// the daemon, writes its manifest back into the local tap where it can, and runs the
// publish self-check.
namespace zelk::cli::cmds::publish {

// The report: the daemon's peer id and how many caps it has registered.
boost::asio::awaitable<Result<void>> report_announced(std::string api, std::string embed);

// Runs the subcommand's form and returns its result unchanged.
boost::asio::awaitable<Result<void>> run(std::string api, zelk::cmds::PublishCommand command);

// The forms (the chat's `/publish tool` calls the MCP, HTTP and script ones as well).
boost::asio::awaitable<Result<void>> publish_llm(std::string kind, std::string api,
                                                 std::optional<std::string> id,
                                                 std::optional<std::string> short_text);
// The MCP and HTTP forms serve until stopped: Ctrl-C, or, hosted, the cancellation of their
// task. Hosted, the MCP form's self-check runs before the host is told that the caps serve,
// so that nothing is printed once the host has the terminal back.
boost::asio::awaitable<Result<void>> publish_mcp_tool(
    std::string target, std::string api, zelk::cmds::McpTransport transport,
    const publish_hosting::Hosted* hosted = nullptr);

// The options of the backend publisher.
struct BackendOptions {
  std::string id;
  std::string description;
  std::optional<std::string> short_text;
  std::optional<std::string> schema;
  std::optional<std::string> output_schema;
  std::optional<std::string> task_examples;
  std::string kind = "tool";
  std::string daemon_url;
  std::optional<std::string> backend;      // URL each task is POSTed to
  std::optional<std::string> backend_cmd;  // or a command run per task
  std::optional<std::string> cwd;
  std::vector<std::string> header;
  std::size_t concurrency = 1;
};
boost::asio::awaitable<Result<void>> publish_http_tool(
    BackendOptions options, const publish_hosting::Hosted* hosted = nullptr);
boost::asio::awaitable<Result<void>> publish_script_tool(std::string cmd, std::string id,
                                                         std::string api, std::string mode,
                                                         std::optional<std::string> short_text);

// The manifest of a workflow file and the cap id it is published under (`id`, else the
// definition's name when not empty, else `fallback`); none when the file cannot be read or
// parsed.
std::optional<std::pair<std::string, manifest::CapManifest>> workflow_manifest(
    const std::string& fallback, const std::optional<std::string>& id, const std::string& file,
    const std::optional<std::string>& short_text);

// The manifest the MCP form writes back for a target, and the name it derives from it
// (the stem of the target's second word); none when no name can be derived.
std::optional<std::pair<std::string, manifest::CapManifest>> mcp_manifest(
    const std::string& target, zelk::cmds::McpTransport transport);

// The daemon's registration WebSocket URL derived from its HTTP base URL.
std::string register_url(std::string api);
// Sets ZELK_DAEMON_URL to register_url(api) for the rest of the process.
void set_daemon_register_url(const std::string& api);

// Runs the publish self-check after 2 seconds, in a task nobody waits for.
boost::asio::awaitable<void> delayed_self_check(std::string api, std::string cap_id);

}  // namespace zelk::cli::cmds::publish
