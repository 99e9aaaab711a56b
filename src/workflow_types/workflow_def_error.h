#pragma once

#include <string>
#include <variant>

// Why a workflow definition does not validate. Readers never raise it: they accept repeated
// ids, dependencies on unknown nodes and cycles, which validation then rejects.
namespace zelk::workflow_types::spec {

struct SpecError {
  struct DuplicateNode {
    std::string id;
    friend bool operator==(const DuplicateNode&, const DuplicateNode&) = default;
  };
  struct UnknownDep {
    std::string node;  // the node whose deps name no node
    std::string dep;
    friend bool operator==(const UnknownDep&, const UnknownDep&) = default;
  };
  struct Cycle {
    friend bool operator==(const Cycle&, const Cycle&) = default;
  };

  std::variant<DuplicateNode, UnknownDep, Cycle> what;

  // "duplicate node id: a", "node b depends on unknown id x", "workflow has a dependency
  // cycle".
  std::string message() const;

  // The diagnostic form, naming the variant and its fields: DuplicateNode("a"),
  // UnknownDep { node: "b", dep: "x" }, Cycle; multi-line puts each field on its own line.
  std::string debug(bool multi_line = false) const;

  friend bool operator==(const SpecError&, const SpecError&) = default;
};

}  // namespace zelk::workflow_types::spec
