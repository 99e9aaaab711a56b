/*
 * Binds the command line of `llm-http` to the fields of LlmHttp. Only `--provider` must be given,
 * and its value is taken as free text: the ids named in the help are just wording, so a provider
 * added elsewhere has to be added here by hand.
 */
#include "cli/cmds/llm_http_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;

cli::parser::Command<LlmHttp> llm_http_command() {
  return command<LlmHttp>("llm-http")
      .hidden()
      .about("OpenAI-compatible HTTP shim for DeepSeek/GLM/Kimi/etc (internal bridge subprocess)")
      .arg(opt("provider", &LlmHttp::provider)
               .required()
               .help("Provider id: deepseek / glm / kimi / doubao / openrouter"))
      .arg(opt("model", &LlmHttp::model).help("Model id; omit for provider default"))
      .arg(opt("prompt", &LlmHttp::prompt).help("Prompt; omit to read from stdin"))
      .arg(opt("system", &LlmHttp::system).help("Optional system message"))
      .arg(opt("temperature", &LlmHttp::temperature).help("Optional temperature"))
      .arg(opt("stream", &LlmHttp::stream)
               .help("SSE streaming: emit NDJSON events on stdout (for ndjson-events bridge)"));
}

}  // namespace zelk::cmds
