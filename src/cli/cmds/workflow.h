#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/cmds/workflow_args.h"
#include "core/result.h"
#include "workflow_types/workflow_def.h"

// `workflow`: the user's client of the daemon's workflow routes (compile, save, run, list,
// inspect, retry) and the Markdown and HTML reports of a run.
namespace zelk::cli::cmds::workflow {

using workflow_types::spec::WorkflowDef;

// The command entry: runs the subcommand; failures carry their context texts.
Result<void> run(::zelk::cmds::Workflow& args);

// The cap chosen by --compiler: none for "llm:local", the id for "cap:<id>".
Result<std::optional<std::string>> parse_compiler(const std::optional<std::string>& compiler);

// The --input texts as a map of name to JSON value (a later name replaces an earlier one).
Result<std::map<std::string, nlohmann::json>> parse_inputs(const std::vector<std::string>& texts);

// POST /workflow/run with a definition or a saved name; prints the run id and summary (or
// JSON). Fails when the request fails or the run itself did not complete.
Result<void> submit_run(const std::string& api, const std::optional<WorkflowDef>& def,
                        const std::optional<std::string>& name,
                        const std::map<std::string, nlohmann::json>& inputs, bool json);

// The summary lines of a run snapshot, as printed on standard output.
std::string snapshot_summary(const nlohmann::json& snapshot);

// GET /workflow/run/{id}: the run's snapshot.
Result<nlohmann::json> fetch_run_snapshot(const std::string& api, const std::string& run_id);

// --- Reports of a run -------------------------------------------------------------------

enum class ReportFormat { markdown, html };

// The whole report of a snapshot; never fails (missing members have fixed replacements).
std::string render_report(const nlohmann::json& snapshot, ReportFormat format);
// The mermaid flowchart of the run's graph (no fence).
std::string mermaid_dag(const nlohmann::json& snapshot);
// How a node's candidate was chosen, as pretty JSON.
std::string candidate_selection_json(const nlohmann::json& node);
// The first element of spec.nodes whose id equals `id`; null when there is none.
const nlohmann::json* find_spec_node(const nlohmann::json& snapshot, std::string_view id);
// Two-space indented JSON with object members sorted by name.
std::string pretty_json(const nlohmann::json& value);
// & < > " as entities.
std::string html_escape(std::string_view text);
// Appends "<h4>label</h4><pre>text</pre>", both escaped.
void html_section(std::string& page, std::string_view label, std::string_view text);

}  // namespace zelk::cli::cmds::workflow
