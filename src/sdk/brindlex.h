#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "sdk/lib.h"

// The SDK's client of the in-house agent framework's gateway (Brindlex): an OpenAI-style
// chat-completions endpoint. One call turns a task's input into a chat request and the
// gateway's first answer into the task's result {"text": ...}.
namespace zelk::sdk::brindlex {

// The gateway on this machine when BRINDLEX_GATEWAY is not set.
inline constexpr const char* kDefaultGateway = "http://127.0.0.1:18789";
inline constexpr std::uint64_t kDefaultTimeoutMs = 180000;

struct BrindlexConfig {
  std::string gateway;
  std::string token;  // bearer credential; never printed
  std::string agent_id;
  std::string cap_id;
  std::optional<std::string> cap_desc;
  std::optional<std::string> system_prompt;
  std::uint64_t timeout_ms = kDefaultTimeoutMs;

  // Reads SYSTEM_PROMPT (or the file named by SYSTEM_PROMPT_FILE), BRINDLEX_GATEWAY,
  // BRINDLEX_TOKEN (required), BRINDLEX_AGENT_ID, BRINDLEX_CAP_ID, TASK_TIMEOUT_MS and
  // BRINDLEX_CAP_DESC, in that order.
  static Result<BrindlexConfig> from_env();
};

// "BRINDLEX_TOKEN env var required".
Error token_required_error();

// The text a task input sends: its `message` member, else its `prompt` member (a non-empty
// string, else empty); empty for anything else.
std::string prompt_of(const nlohmann::json& input);

// The compact request body {"model": agent_id, "messages": [system?, user]}.
std::string chat_body(const BrindlexConfig& config, const std::string& prompt);

// Reads a chat-completions reply body into the result {"text": <first choice's content>}.
Result<nlohmann::json> read_chat_reply(std::string_view body);

// One gateway exchange for one task.
boost::asio::awaitable<Result<nlohmann::json>> chat(std::shared_ptr<const BrindlexConfig> config,
                                                    nlohmann::json input);

// The task handler that runs `chat` with the shared settings for every task.
TaskHandler chat_task_handler(std::shared_ptr<const BrindlexConfig> config);

}  // namespace zelk::sdk::brindlex
