#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/cmds/common_args.h"
#include "cli/parser/command.h"

// Arguments of `workflow`: compile a request in plain language into a workflow and run it,
// run saved ones, and inspect, retry and export runs.
namespace zelk::cmds {

// The report format of `workflow export`.

struct WorkflowDo {
  std::string prompt;
  std::vector<std::string> input;       // "key=value" each, as typed
  std::optional<std::string> compiler;  // "llm:local" or "cap:<id>"
  std::string api = kDaemonUrl;
  bool json = false;
};
struct WorkflowCompile {
  std::string prompt;
  std::optional<std::string> save;  // the name to save the compiled workflow under
  std::optional<std::string> compiler;
  std::string api = kDaemonUrl;
};
struct WorkflowRun {
  std::string target;  // a saved workflow's name, or a file path
  std::vector<std::string> input;
  std::string api = kDaemonUrl;
  bool json = false;
};
struct WorkflowList {
  std::string api = kDaemonUrl;
};
struct WorkflowStatus {
  std::string run_id;
  std::string api = kDaemonUrl;
  bool json = false;
};
struct WorkflowTrace {
  std::string run_id;
  std::string api = kDaemonUrl;
};
struct WorkflowRetry {
  std::string run_id;
  std::string from;  // the node to reset and rerun from
  std::vector<std::string> input;
  std::string api = kDaemonUrl;
  bool json = false;
};
struct WorkflowExport {
  std::string run_id;
  WorkflowExportFormat format = WorkflowExportFormat::markdown;
  std::optional<std::string> output;
  std::string api = kDaemonUrl;
};
using WorkflowCommand = std::variant<WorkflowDo, WorkflowCompile, WorkflowRun, WorkflowList,
                                     WorkflowStatus, WorkflowTrace, WorkflowRetry, WorkflowExport>;

struct Workflow {
  WorkflowCommand command;
};

// Appends the eight subcommands of `workflow` to `c`, in their order of help.
void add_workflow_subcommands(cli::parser::Command<Workflow>& c);

cli::parser::Command<Workflow> workflow_command();

}  // namespace zelk::cmds

