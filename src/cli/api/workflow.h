#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "codec/declare.h"
#include "core/result.h"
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

}  // namespace zelk::cli::api::workflow
