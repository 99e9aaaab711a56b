#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

// Everything this node keeps about one task or one session, in one list: the daemon's audit
// rows (GET /log) and the reverse-call log (the tool requests remote caps made back to this
// machine, with the decision taken), newest first.
namespace zelk::cli::cmds::audit {

struct AuditFilter {
  std::optional<std::string> task_id;
  std::optional<std::string> session_id;
};

// One entry of the merged list.
struct AuditEntry {
  std::string ts;
  std::string source;  // "daemon" or "reverse"
  std::string kind;
  std::optional<std::string> id;
  bool ok = false;
  std::string summary;
  std::optional<std::string> error;
};

// <state dir>/logs/reverse-calls.jsonl.
std::filesystem::path reverse_calls_path();
// The JSON values of the log's lines, in file order (blank and unparsable lines skipped);
// nothing when the file does not exist. Fails when it cannot be opened or read, or when a
// line is not UTF-8.
Result<std::vector<nlohmann::json>> read_reverse_calls(const std::filesystem::path& path);
// The matching entries of both sources: the last `limit` of the daemon rows followed by the
// reverse lines, then ordered by ts (as text), greatest first, ties in that order.
std::vector<AuditEntry> aggregate(const nlohmann::json& audit_rows,
                                  const std::vector<nlohmann::json>& reverse_lines,
                                  const AuditFilter& filter, std::size_t limit);
// "Audit aggregation:" and the entries, or "(no audit entries matched)".
std::string format_entries(const std::vector<AuditEntry>& entries);
// Reads both sources (the daemon at `base`, 5 seconds at most) and prints the result.
Result<void> run(const std::string& base, const AuditFilter& filter, std::size_t limit);

}  // namespace zelk::cli::cmds::audit
