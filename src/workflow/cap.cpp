/*
 * Lets a caller invoke a workflow like any other capability. build() validates the definition and
 * derives the descriptor's texts and schemas from it; execute() turns the JSON input into named
 * workflow inputs, awaits engine::run and reduces the outcome to one text plus the snapshot. A
 * call changes no member, so what one run produces lives in that call's own frame.
 */
#include "workflow/cap.h"

#include "codec/codec.h"
#include "workflow/engine.h"

namespace zelk::workflow::cap {

namespace asio = boost::asio;
using agent::capability::ExecOutput;
using agent::capability::ExecResult;
using agent::capability::ExecuteError;
using workflow_types::spec::WorkflowDef;

WorkflowCapability::WorkflowCapability(protocol::CapabilityDescriptor descriptor, WorkflowDef def,
                                       std::optional<std::filesystem::path> runs_dir,
                                       std::shared_ptr<agent::delegate::Delegator> delegator)
    : descriptor_(std::move(descriptor)),
      def_(std::move(def)),
      runs_dir_(std::move(runs_dir)),
      delegator_(std::move(delegator)) {}

asio::awaitable<ExecResult> WorkflowCapability::execute(nlohmann::json input) const {
  engine::Inputs inputs;
  if (input.is_object()) {
    for (auto it = input.begin(); it != input.end(); ++it) inputs.emplace(it.key(), it.value());
  } else {
    // A bare value becomes the input "prompt": the string "hi" reaches the nodes' templates as
    // {{input.prompt}}.
    inputs.emplace("prompt", std::move(input));
  }
  // engine::run takes the options and the definition by reference, so both must outlive the await:
  // the options as a local of this frame, def_ as a member of an object the caller has to keep
  // alive.
  engine::RunOptions options{runs_dir_, delegator_};
  auto ran = co_await engine::run(options, def_, std::move(inputs));
  if (auto* e = std::get_if<engine::WorkflowError>(&ran)) {
    using Kind = engine::WorkflowError::Kind;
    // An invalid definition is reported as invalid input; the other kinds become a plain failure
    // that names the node.
    switch (e->kind) {
      case Kind::spec_invalid:
        co_return ExecuteError::input_invalid(e->spec.message());
      case Kind::render:
        co_return ExecuteError::failed("workflow node " + e->node + " render: " + e->message);
      case Kind::retry_from:
        co_return ExecuteError::failed("workflow node " + e->node +
                                       " retry-exhausted: " + e->message);
      default:
        co_return ExecuteError::failed("workflow node " + e->node + ": " + e->message);
    }
  }
  const auto& snap = std::get<engine::RunSnapshot>(ran);
  // A failed run gives the error text alone, without the snapshot. A run in which just
  // non-critical nodes failed has the status completed and goes on below.
  if (snap.status == engine::RunStatus::failed)
    co_return ExecuteError::failed(snap.error ? *snap.error : "workflow failed");
  std::string text;
  // Nodes are listed in dependency order, so the search runs from the end: if the last of a, b, c
  // was skipped, b's text is the answer. With no text at all the answer is an empty string.
  for (auto it = snap.nodes.rbegin(); it != snap.nodes.rend(); ++it)
    if (it->text) {
      text = *it->text;
      break;
    }
  ExecOutput out;
  out.summary = text;
  out.result = nlohmann::json{{"snapshot", codec::to_value(snap)}, {"text", text}};
  co_return out;
}

Result<std::shared_ptr<const WorkflowCapability>> build(
    const std::string& cap_id, const WorkflowDef& def,
    const std::optional<std::string>& short_description,
    std::optional<std::filesystem::path> runs_dir,
    std::shared_ptr<agent::delegate::Delegator> delegator) {
  auto validated = workflow_types::spec::validate(def);
  if (auto* e = std::get_if<workflow_types::spec::SpecError>(&validated))
    return Error(e->message());
  const std::string nodes = std::to_string(def.nodes.size());
  protocol::CapabilityDescriptor d;
  d.id = cap_id;
  // A short description that is given wins even when empty; a definition with three nodes and no
  // texts of its own reads "workflow: 3 nodes".
  d.short_description = short_description          ? *short_description
                        : !def.description.empty() ? def.description
                                                   : "workflow: " + nodes + " nodes";
  d.description = !def.description.empty()
                      ? def.description
                      : def.name + " \xe2\x80\x94 multi-agent workflow with " + nodes + " nodes";
  d.input_schema = {{"type", "object"},
                    {"description", "Inputs referenced as {{input.<name>}} by workflow nodes"}};
  d.output_schema = {{"type", "object"},
                     {"properties",
                      {{"text", {{"type", "string"}, {"description", "Final node's text output"}}},
                       {"snapshot", {{"type", "object"}, {"description", "Full RunSnapshot"}}}}}};
  d.type = protocol::CapabilityKind::workflow;
  d.workflow_def = def;
  return std::make_shared<const WorkflowCapability>(std::move(d), def, std::move(runs_dir),
                                                    std::move(delegator));
}

}  // namespace zelk::workflow::cap
