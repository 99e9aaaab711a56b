#pragma once

#include <optional>
#include <string>

#include "cli/parser/command.h"

// Arguments of `llm-http`, the internal shim a bridge starts to call a model provider's
// OpenAI-compatible HTTP endpoint.
namespace zelk::cmds {

struct LlmHttp {
  std::string provider;               // free text; the provider table checks it
  std::optional<std::string> model;   // absent: the provider's default model
  std::optional<std::string> prompt;  // absent: read from standard input
  std::optional<std::string> system;
  std::optional<float> temperature;
  bool stream = false;  // newline-delimited JSON events on standard output
};

cli::parser::Command<LlmHttp> llm_http_command();

}  // namespace zelk::cmds
