#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/delegate.h"
#include "workflow/room.h"
#include "workflow/snapshot.h"
#include "workflow_types/workflow_def.h"

// Running a workflow definition: every node whose dependencies have completed is called as a
// task of its own through the run's Delegator; the run's snapshot is kept behind one lock and
// written to the runs directory at every step; a failed critical node ends the run early.
namespace zelk::workflow::engine {

using SharedDelegator = std::shared_ptr<agent::delegate::Delegator>;

// The error of a workflow run (and of the room driver, which uses the delegate variant).
struct WorkflowError {
  enum class Kind { spec_invalid, render, delegate, failed, retry_from };
  Kind kind;
  workflow_types::spec::SpecError spec;  // spec_invalid
  std::string node;                      // the node (the room id for the room driver)
  std::string message;

  static WorkflowError spec_invalid(workflow_types::spec::SpecError e) {
    return {Kind::spec_invalid, std::move(e), {}, {}};
  }
  static WorkflowError delegate_error(std::string node, std::string message) {
    return {Kind::delegate, {}, std::move(node), std::move(message)};
  }

  // "workflow spec invalid: {}", "render error on node {}: {}", "delegate error on node {}:
  // {}", "workflow failed at node {}: {}", "workflow retry from node {}: {}".
  std::string display() const;
};

struct RunOptions {
  std::optional<std::filesystem::path> runs_dir;
  SharedDelegator delegator;
};

using Inputs = std::map<std::string, nlohmann::json>;

// Validates and runs the definition to its end on the calling coroutine's executor; node
// calls run as tasks of their own on the same executor. Gives the final snapshot (completed
// or failed) or the spec-invalid error, in which case nothing is written.
//
// Nodes that depend on a failed or skipped node are skipped, so a run whose non-critical node
// failed still ends. A node's `timeout_secs` bounds its call: past it the node fails with
// "timed out after {} s".
boost::asio::awaitable<std::variant<RunSnapshot, WorkflowError>> run(
    const RunOptions& options, const workflow_types::spec::WorkflowDef& def, Inputs inputs);

// The fixed sentence of a node's `selection` member.
extern const char* const kCandidateSelection;

// Drives a room until it ends: takes the room's driver lock, marks it running, and runs its
// rounds, each agent in turn answering through the delegator; gives the final status, or an
// error "delegate error on node {room}: {why}".
boost::asio::awaitable<std::variant<room::RoomStatus, WorkflowError>> run_room_driver(
    std::string room_id, SharedDelegator delegator);

}  // namespace zelk::workflow::engine
