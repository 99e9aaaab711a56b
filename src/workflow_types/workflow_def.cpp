#include "workflow_types/workflow_def.h"

#include "codec/codec.h"

namespace zelk::workflow_types::spec {

using codec::field;

// Inputs and nodes also arrive inside peers' cap lists, written by other programs: there an
// unknown key's value is skipped whatever it holds.
ZELK_DEFINE_STRUCT_SKIPPING_ANY(InputDef, "InputDef", field("name", &InputDef::name),
                                field("description", &InputDef::description).or_default(),
                                field("required", &InputDef::required).or_default());

// The value form holds the similarity threshold widened exactly from 32 bits
// (0.699999988079071 for 0.7), where the text forms write its shortest text.
ZELK_DEFINE_STRUCT_SKIPPING_ANY(NodeDef, "NodeDef", field("id", &NodeDef::id),
                                field("role", &NodeDef::role), field("input", &NodeDef::input),
                                field("deps", &NodeDef::deps).or_default(),
                                field("different_from", &NodeDef::different_from).or_default(),
                                field("min_similarity", &NodeDef::min_similarity).or_default(),
                                field("timeout_secs", &NodeDef::timeout_secs).or_default(),
                                field("critical", &NodeDef::critical).or_default(+[] {
                                  return true;
                                }));

ZELK_DEFINE_STRUCT(WorkflowDef, "WorkflowDef", field("name", &WorkflowDef::name),
                   field("description", &WorkflowDef::description).or_default(),
                   field("inputs", &WorkflowDef::inputs).or_default(),
                   field("nodes", &WorkflowDef::nodes).counts_given());

}  // namespace zelk::workflow_types::spec
