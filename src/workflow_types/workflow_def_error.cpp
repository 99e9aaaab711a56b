/*
 * Turns a validation error into text, either a sentence for users or a diagnostic form that shows
 * the variant's structure. Both methods visit the variant with one lambda for each kind of error,
 * joined by SpecErrorVisit.
 */
#include "workflow_types/workflow_def_error.h"

#include "codec/text_forms.h"

namespace zelk::workflow_types::spec {

namespace {

// Joins several lambdas into one overload set, so that std::visit picks by the alternative's type.
// A new alternative without a matching lambda fails to compile.
template <class... Fn>
struct SpecErrorVisit : Fn... {
  using Fn::operator()...;
};

}  // namespace

std::string SpecError::message() const {
  // std::visit needs the same return type from all the lambdas, hence the explicit std::string for
  // Cycle.
  return std::visit(
      SpecErrorVisit{
          [](const DuplicateNode& e) { return "duplicate node id: " + e.id; },
          [](const UnknownDep& e) { return "node " + e.node + " depends on unknown id " + e.dep; },
          [](const Cycle&) { return std::string("workflow has a dependency cycle"); }},
      what);
}

std::string SpecError::debug(bool multi_line) const {
  using codec::debug_quoted;
  return std::visit(
      SpecErrorVisit{[&](const DuplicateNode& e) {
                       // The multi-line form indents the value by four spaces and ends it with a
                       // comma, with the closing bracket on a line of its own.
                       return multi_line ? "DuplicateNode(\n    " + debug_quoted(e.id) + ",\n)"
                                         : "DuplicateNode(" + debug_quoted(e.id) + ")";
                     },
                     [&](const UnknownDep& e) {
                       return multi_line ? "UnknownDep {\n    node: " + debug_quoted(e.node) +
                                               ",\n    dep: " + debug_quoted(e.dep) + ",\n}"
                                         : "UnknownDep { node: " + debug_quoted(e.node) +
                                               ", dep: " + debug_quoted(e.dep) + " }";
                     },
                     [](const Cycle&) { return std::string("Cycle"); }},
      what);
}

}  // namespace zelk::workflow_types::spec
