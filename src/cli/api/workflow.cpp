#include "cli/api/workflow.h"

#include "codec/codec.h"

namespace zelk::cli::api::workflow {

using codec::field;

ZELK_DEFINE_STRUCT(WfRunReq, "WfRunReq", field("spec", &WfRunReq::spec),
                   field("name", &WfRunReq::name), field("inputs", &WfRunReq::inputs).or_default());

ZELK_DEFINE_STRUCT(WfCompileReq, "WfCompileReq", field("nl", &WfCompileReq::nl),
                   field("compilerCapId", &WfCompileReq::compiler_cap_id).also("compiler_cap_id"));

ZELK_DEFINE_STRUCT(CompileResp, "CompileResp", field("spec", &CompileResp::spec));

Result<WorkflowDef> decode_compile_response(std::string_view body) {
  auto reply = codec::from_json<CompileResp>(body);
  if (!reply) return std::move(reply).error().context("decode compile response");
  return std::move(reply->spec);
}

}  // namespace zelk::cli::api::workflow
