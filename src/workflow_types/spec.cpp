/*
 * Gives the codec the member tables of the workflow definition types, with the members that may be
 * left out marked by their defaults. Nodes get a writer of their own, write_node, which corrects
 * one member after the common struct writer has run; reading uses the common reader.
 */
#include "workflow_types/spec.h"

#include <cmath>

#include "codec/codec.h"

namespace zelk::workflow_types::spec {

using codec::field;

namespace {

// The value form holds a node's 32-bit threshold widened exactly (0.7 is held, and printed,
// as 0.699999988079071; not finite: null), where the text forms write its shortest text.
template <class Out, class Def>
void write_node(Out& w, const NodeDef& v, const Def& def) {
  // Must come first: the threshold below replaces the member this call writes.
  codec::write_struct(w, v, def);
  // Decided at compile time, so the indexing of w is not instantiated for other writers.
  if constexpr (std::is_same_v<Out, nlohmann::json>) {
    if (v.min_similarity) {
      // Every float is exactly representable as a double, so widening adds no rounding.
      const double widened = *v.min_similarity;
      w["min_similarity"] = std::isfinite(widened) ? nlohmann::json(widened) : nullptr;
    }
  }
}

}  // namespace

ZELK_DEFINE_STRUCT(InputDef, "InputDef", field("name", &InputDef::name),
                   field("description", &InputDef::description).or_default(),
                   field("required", &InputDef::required).or_default());

ZELK_FIELDS(NodeDef, field("id", &NodeDef::id), field("role", &NodeDef::role),
            field("input", &NodeDef::input), field("deps", &NodeDef::deps).or_default(),
            field("different_from", &NodeDef::different_from).or_default(),
            field("min_similarity", &NodeDef::min_similarity).or_default(),
            field("timeout_secs", &NodeDef::timeout_secs).or_default(),
            field("critical", &NodeDef::critical).or_default(+[] { return true; }));
// Spelled out in two steps so that write_node can be named as the writer.
constexpr auto zelk_def_NodeDef = codec::struct_def<NodeDef>("NodeDef", "", zelk_fields_NodeDef);
ZELK_CODEC_FUNCTIONS_(NodeDef, zelk_def_NodeDef, zelk_def_NodeDef.expecting(), write_node,
                      ::zelk::codec::read_struct)

ZELK_DEFINE_STRUCT(WorkflowDef, "WorkflowDef", field("name", &WorkflowDef::name),
                   field("description", &WorkflowDef::description).or_default(),
                   field("inputs", &WorkflowDef::inputs).or_default(),
                   field("nodes", &WorkflowDef::nodes).counts_given());

}  // namespace zelk::workflow_types::spec
