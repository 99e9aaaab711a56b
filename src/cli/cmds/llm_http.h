#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/cmds/llm_http_args.h"
#include "core/result.h"

// `zelk llm-http`: one prompt straight to a model provider's HTTP API (an OpenAI-compatible
// chat-completions endpoint, or the Anthropic Messages API), the reply on standard output:
// the reply text alone, or with `--stream` one NDJSON event per delta and a final event
// with the whole text and the usage. It is also the child process behind the model caps
// that install registers ("zelk llm-http --provider <id> --stream").
namespace zelk::cli::cmds::llm_http {

// The providers the command knows, in the order the unknown-provider message lists them.
std::vector<std::string> known_providers();

// Runs the command.
boost::asio::awaitable<Result<void>> run(zelk::cmds::LlmHttp args);

// The Anthropic Messages call (`--provider anthropic`); the temperature is never sent.
boost::asio::awaitable<Result<void>> run_anthropic(std::optional<std::string> model,
                                                   std::optional<std::string> prompt,
                                                   std::optional<std::string> system, bool stream);

// A credential-resolution failure as the command reports it: its own text.
Error display_error(const Error& error);
// The same for the Anthropic call: "Anthropic auth: {}".
Error anthropic_auth_error(const Error& error);

}  // namespace zelk::cli::cmds::llm_http
