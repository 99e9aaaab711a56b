#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "http/client.h"
#include "workflow_types/workflow_def.h"

// Turning a request in natural language into a workflow definition: a model-backed cap,
// called through the daemon's own POST /call, writes the definition as JSON.
namespace zelk::workflow::compiler {

// The instruction text put before the user's request.
extern const std::string_view kInstructions;

struct CompileSettings {
  std::string cap_id;
  std::string peer_id;   // this node: the compiler cap is called on it
  std::string base_url;  // the daemon's local API
  std::optional<std::string> admin_token;
  http::Client client;
};

// The cap that compiles: the request's choice when not empty, else $ZELK_WORKFLOW_COMPILER,
// else $ZELK_INDEXER_CAP, else "claude".
std::string choose_cap(const std::optional<std::string>& requested);

// The prompt sent to the compiler cap.
std::string prompt_for(std::string_view nl);

// The JSON object in a model's answer: the whole answer, a fenced block, or the first
// balanced braces; "compiler returned no JSON. raw output:\n---\n{}\n---" otherwise.
Result<std::string> extract_json(std::string_view answer);

// Each node whose role (trimmed, ASCII lower case) others share avoids their nodes.
void spread_same_role(workflow_types::spec::WorkflowDef& def);

// "compiler /call 502 Bad Gateway: {}".
Error call_error(int status, std::string_view error);
// "compiled workflow invalid: {}".
Error invalid_error(const workflow_types::spec::SpecError& e);
// "compiler JSON not WorkflowDef-shaped: {}\n---\n{}\n---".
Error shape_error(std::string_view parse_error, std::string_view json);

// Asks the compiler cap and gives the validated definition.
boost::asio::awaitable<Result<workflow_types::spec::WorkflowDef>> compile(std::string nl,
                                                                          CompileSettings settings);

}  // namespace zelk::workflow::compiler
