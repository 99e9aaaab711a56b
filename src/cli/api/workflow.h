#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "codec/declare.h"
#include "core/result.h"
#include "http/message.h"
#include "http/server.h"
#include "workflow_types/workflow_def.h"

// Bodies of the workflow routes of the local API: running a definition and compiling one
// from a request in natural language.
namespace zelk::cli::api::workflow {

using workflow_types::spec::WorkflowDef;

// The body of POST /workflow/run: a definition given whole (null or absent: none), or the
// name of a saved one, and the run's inputs by name (absent: none; a name given twice keeps
// its later value). Written in the order spec, name, inputs; `inputs` always.
struct WfRunReq {
  std::optional<WorkflowDef> spec;
  std::optional<std::string> name;
  std::map<std::string, nlohmann::json> inputs;
};
ZELK_CODEC(WfRunReq);

// The body of POST /workflow/compile. Without a cap id (or with an empty one) the daemon
// chooses the compiler; the command never writes the id as null.
struct WfCompileReq {
  std::string nl;                              // the request in natural language
  std::optional<std::string> compiler_cap_id;  // "compilerCapId", also read as "compiler_cap_id"
};
ZELK_CODEC(WfCompileReq);

// The reply of POST /workflow/compile: the compiled definition, already validated.
struct CompileResp {
  WorkflowDef spec;
};
ZELK_CODEC(CompileResp);

// Reads a successful compile reply body; fails with "decode compile response: ...".
Result<WorkflowDef> decode_compile_response(std::string_view body);

// workflows/runs in the state directory: where runs write their snapshots.
std::filesystem::path runs_dir();
// workflows/saved in the state directory: saved definitions, one "<name>.yaml" each.
std::filesystem::path saved_dir();

}  // namespace zelk::cli::api::workflow

namespace zelk::cli::api::state {
struct AppState;
}
namespace zelk::agent::delegate {
class Delegator;
}

namespace zelk::cli::api::workflow {

// The body of POST /workflow/run: 200 {"runId", "snapshot"}, or a status with a plain-text
// body ("need spec or name", "load {}: {}", "workflow spec invalid: {}"). Saved names and run
// ids become file names only when they are one plain name.
boost::asio::awaitable<http::Response> run_workflow(
    std::shared_ptr<agent::delegate::Delegator> delegator, WfRunReq body);

// The delegator of a run: the daemon's own API on 127.0.0.1 with the admin token.
std::shared_ptr<agent::delegate::Delegator> daemon_delegator(const state::AppState& state);

// The handler of one row of the workflow routes, or an empty handler for other rows.
http::Handler handler_for(std::string_view method, std::string_view path,
                          const state::AppState& state);

}  // namespace zelk::cli::api::workflow
