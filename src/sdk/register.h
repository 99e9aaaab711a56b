#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "sdk/lib.h"

// The one cap that MCP server mode registers for its agent, and the task handler that serves
// it: each task's `message` goes to a callback URL, or to an in-process function, or gets the
// answer that no handler is configured.
namespace zelk::sdk::reg {

// Takes the message and the cap id; resolves to the task's result.
using OnRequest = std::shared_ptr<
    const std::function<boost::asio::awaitable<Result<nlohmann::json>>(std::string, std::string)>>;

// One task: the input's `message` text (empty when it has none) forwarded as
// {"capability", "message"}.
boost::asio::awaitable<Result<nlohmann::json>> forward_to_callback(
    std::string cap_id, std::optional<std::string> callback_url, OnRequest on_request,
    nlohmann::json input);

TaskHandler callback_handler(std::string cap_id, std::optional<std::string> callback_url,
                             OnRequest on_request);

struct RegisterConfig {
  std::string name;
  std::string description;
  std::optional<std::string> callback_url;
  OnRequest on_request;
  std::optional<std::string> daemon_url;
};

// Registers the agent's cap (one attempt), waits for the daemon's "ready" and prints the
// registration lines to standard error.
boost::asio::awaitable<Result<SdkConnection>> register_agent(RegisterConfig config);

}  // namespace zelk::sdk::reg
