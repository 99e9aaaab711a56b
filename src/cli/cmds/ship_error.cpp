/*
 * Turns a ShipError into readable text, either on one line or indented. debug_text visits the
 * variant and builds a small tree of Node values for the failure at hand, with the name functions
 * supplying the words for enum values; write then walks that tree recursively and appends to one
 * string. Layout is decided in write alone, so a new failure type needs only its own tree.
 */
#include "cli/cmds/ship_error.h"

#include "codec/text_forms.h"

#include <cstdio>

namespace zelk::cli::cmds::ship_error {

const char* name(ShipStep s) {
  // The enum value is the index, so these names must keep the order and number of the enumerators
  // in ship_error.h. The same holds for the two tables below.
  static const char* names[] = {"RunTests",
                                "BuildRelease",
                                "ScpBinariesToBootstraps",
                                "RestartBootstraps",
                                "CrossNatEcho",
                                "NpmPublishNext",
                                "LocalDaemonInstallNext",
                                "LocalCheckUpdate",
                                "DogfoodWindow",
                                "HumanGate",
                                "BumpLatestTag"};
  return names[static_cast<int>(s)];
}
const char* name(ShipTarget t) {
  static const char* names[] = {"Bootstrap1", "Bootstrap2", "LocalMachine"};
  return names[static_cast<int>(t)];
}
const char* name(ShipMitigation m) {
  static const char* names[] = {"RemoveNextTag", "BumpToNewVersion", "RestorePreviousLatest"};
  return names[static_cast<int>(m)];
}

namespace {

// A value of the structure form, written flat or indented.
struct Node {
  std::string atom;  // a leaf when no kind below
  enum Kind { leaf, list, tuple, record } kind = leaf;
  std::string head;                                    // record name
  std::vector<std::pair<std::string, Node>> children;  // field names for records
};

Node leaf(std::string s) {
  // This relies on `atom` being the first member and on `kind` defaulting to leaf.
  return Node{std::move(s)};
}

template <class T, class F>
Node list_of(const std::vector<T>& items, F each) {
  Node n;
  n.kind = Node::list;
  // The empty field name keeps write from putting a "name: " before the element.
  for (const T& i : items) n.children.emplace_back("", each(i));
  return n;
}

// `indent` is the indentation of the line on which the node starts: its children go four spaces
// deeper, and its closing bracket returns to it.
void write(const Node& n, bool pretty, int indent, std::string& out) {
  if (n.kind == Node::leaf) {
    out += n.atom;
    return;
  }
  const char* open = n.kind == Node::list ? "[" : n.kind == Node::tuple ? "(" : " {";
  const char* close = n.kind == Node::list ? "]" : n.kind == Node::tuple ? ")" : "}";
  if (n.kind == Node::record) out += n.head;
  // An empty list stays "[]" on one line even when indented, and a record without fields is just
  // its head.
  if (n.children.empty()) {
    out += n.kind == Node::record ? "" : std::string(open) + close;
    return;
  }
  out += open;
  const std::string pad(static_cast<std::size_t>(indent + 4), ' ');
  for (std::size_t i = 0; i < n.children.size(); ++i) {
    const auto& [field, value] = n.children[i];
    if (pretty) {
      out += "\n" + pad;
    } else if (n.kind == Node::record) {
      // A flat record has spaces inside its braces, while lists and tuples have none inside their
      // brackets.
      out += i ? ", " : " ";
    } else if (i) {
      out += ", ";
    }
    if (!field.empty()) out += field + ": ";
    write(value, pretty, indent + 4, out);
    // When indented, the last child gets its comma too.
    if (pretty) out += ",";
  }
  if (pretty)
    out += "\n" + std::string(static_cast<std::size_t>(indent), ' ');
  else if (n.kind == Node::record)
    out += " ";
  out += close;
}

Node record(std::string head, std::vector<std::pair<std::string, Node>> fields) {
  Node n;
  n.kind = Node::record;
  n.head = std::move(head);
  n.children = std::move(fields);
  return n;
}

}  // namespace

std::string debug_text(const ShipError& error, bool pretty) {
  struct Visit {
    Node operator()(const StepFailedReversible& e) const {
      return record("StepFailedReversible",
                    {{"step", leaf(name(e.step))}, {"err", leaf(codec::debug_quoted(e.err))}});
    }
    Node operator()(const StepFailedIrreversible& e) const {
      return record(
          "StepFailedIrreversible",
          {{"step", leaf(name(e.step))},
           {"err", leaf(codec::debug_quoted(e.err))},
           {"mitigation", list_of(e.mitigation, [](ShipMitigation m) { return leaf(name(m)); })}});
    }
    Node operator()(const OrderViolation& e) const {
      return record("OrderViolation", {{"tried", leaf(name(e.tried))},
                                       {"prereq_missing", leaf(name(e.prereq_missing))}});
    }
    Node operator()(const PartialFanout& e) const {
      return record(
          "PartialFanout",
          {{"step", leaf(name(e.step))},
           {"succeeded", list_of(e.succeeded, [](ShipTarget t) { return leaf(name(t)); })},
           {"failed", list_of(e.failed, [](const std::pair<ShipTarget, std::string>& p) {
              Node t;
              t.kind = Node::tuple;
              t.children = {{"", leaf(name(p.first))}, {"", leaf(codec::debug_quoted(p.second))}};
              return t;
            })}});
    }
  };
  std::string out;
  // With Bootstrap1 done and nothing failed, the flat form reads `PartialFanout { step:
  // RestartBootstraps, succeeded: [Bootstrap1], failed: [] }`.
  write(std::visit(Visit{}, error), pretty, 0, out);
  return out;
}

}  // namespace zelk::cli::cmds::ship_error
