#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "cli/cmds/publish_hosting.h"
#include "core/result.h"
#include "sdk/lib.h"

namespace zelk::cmds {
struct PublishBackend;
}

// Publishing an existing HTTP service, or a program that answers one JSON line per JSON
// line, as one cap of this node: every task of the cap is forwarded to the backend and its
// JSON answer is the task's result.
namespace zelk::cli::cmds::publish_backend {

struct PublishBackend {
  std::string id;
  std::string description;
  std::string kind = "tool";
  std::vector<std::string> header;  // "Name: Value"
  std::optional<std::string> short_;
  std::optional<std::string> schema;
  std::optional<std::string> output_schema;
  std::optional<std::string> task_examples;
  // The daemon's HTTP base URL; the registration socket's address is derived from it.
  std::optional<std::string> daemon_url;
  std::optional<std::string> backend;      // HTTP backend: task → POST <url>
  std::optional<std::string> backend_cmd;  // JSON-lines child program
  std::optional<std::string> cwd;
  // Filled by programmatic callers only.
  std::optional<std::vector<std::string>> requires_reverse_tools;
  std::optional<std::vector<std::string>> optional_reverse_tools;
  std::optional<std::string> workspace_mode;
  std::size_t concurrency = 1;  // accepted, not used

  static PublishBackend from_args(const zelk::cmds::PublishBackend& args);
};

// The child behind a JSON-lines backend; one exchange at a time, in arrival order.
struct BackendChild;

struct BackendState {
  std::vector<std::string> headers;
  std::optional<std::string> backend;
  std::shared_ptr<BackendChild> child;
};

// Starts the JSON-lines child (program and arguments split at white space, no quoting).
Result<std::shared_ptr<BackendChild>> start_child(boost::asio::any_io_executor ex,
                                                  const std::string& backend_cmd,
                                                  const std::optional<std::string>& cwd);

// One task to the backend: the HTTP backend when there is one, else the child.
boost::asio::awaitable<Result<nlohmann::json>> forward_task(BackendState state,
                                                            nlohmann::json input);

sdk::TaskHandler task_handler(std::shared_ptr<const BackendState> state);

// None for no path; else the file read as text and parsed as one JSON value.
Result<std::optional<nlohmann::json>> read_json_file_opt(const std::optional<std::string>& path);

// The two forms of a --daemon-url value: the daemon's HTTP base URL (for the self-check) and
// its registration socket URL (for the SDK). Either form may be given; the other is derived
// (http:// and ws://, https:// and wss://, the socket's path /register).
struct DaemonUrls {
  std::string http_base;
  std::string socket;
};
DaemonUrls daemon_urls(std::string_view given);

// Registers the cap, runs the self-check and serves tasks until Ctrl-C, or, hosted, until
// its task is cancelled.
boost::asio::awaitable<Result<void>> run(PublishBackend args,
                                         const publish_hosting::Hosted* hosted = nullptr);

}  // namespace zelk::cli::cmds::publish_backend
