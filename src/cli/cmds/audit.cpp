/*
 * Merges two records of past activity, the daemon's /log reply and the local reverse-call log,
 * into one printed list. run() fetches and parses the first, read_reverse_calls() reads the
 * second, aggregate() filters both and turns them into AuditEntry values, and format_entries()
 * makes the text. The audit_ helpers read members of loosely shaped JSON: a missing member or one
 * of another type counts as absent, so an odd row shows `?` or a default instead of failing the
 * command.
 */
#include "cli/cmds/audit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/terminal_text.h"
#include "codec/text_forms.h"
#include "core/paths.h"
#include "http/client.h"

namespace zelk::cli::cmds::audit {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<std::string> audit_text(const json& v, const char* name) {
  if (auto it = v.find(name); it != v.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// Accepts an integer not below zero; -5, 1.5 and the text "7" give nothing.
std::optional<std::uint64_t> audit_count(const json& v, const char* name) {
  auto it = v.find(name);
  if (it == v.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

bool audit_true(const json& v, const char* name) {
  auto it = v.find(name);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// An unset filter matches nothing rather than everything, so with both ids unset aggregate()
// returns an empty list.
bool audit_equals(const json& v, const char* name, const std::optional<std::string>& want) {
  if (!want) return false;
  auto got = audit_text(v, name);
  return got && *got == *want;
}

// Counts bytes and never cuts: a text longer than the width pushes the rest of its line to the
// right.
std::string audit_padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace

fs::path reverse_calls_path() {
  return core::zelk_home() / "logs" / "reverse-calls.jsonl";
}

Result<std::vector<json>> read_reverse_calls(const fs::path& path) {
  std::vector<json> out;
  std::error_code ec;
  // A link is looked at itself, so one that points nowhere counts as present and fails at the
  // opening below. A failed lookup gives an empty list, like a missing file.
  const auto status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) return out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path.string());
  char block[8192];
  in.rdbuf()->pubsetbuf(block, sizeof block);
  std::string line;
  while (std::getline(in, line)) {
    if (!codec::is_valid_utf8(line))
      return Error("read " + path.string() + ": stream did not contain valid UTF-8");
    std::string_view t = line;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    if (t.empty()) continue;
    json v = json::parse(t, nullptr, false);
    if (!v.is_discarded()) out.push_back(std::move(v));
  }
  // The loop ends alike at end of file and on a read error; bad() tells the two apart, so a
  // partial list is not returned as a complete one.
  if (in.bad()) return Error("read " + path.string());
  return out;
}

std::vector<AuditEntry> aggregate(const json& audit_rows, const std::vector<json>& reverse_lines,
                                  const AuditFilter& filter, std::size_t limit) {
  std::vector<AuditEntry> entries;
  if (audit_rows.is_array())
    for (const json& row : audit_rows) {
      if (!row.is_object()) continue;
      // A daemon row belongs to a task by its task id, its parent's task id or its own row id. A
      // matching session id is enough too, so giving both filters widens the result rather than
      // narrowing it.
      const bool by_task = audit_equals(row, "taskId", filter.task_id) ||
                           audit_equals(row, "parentTaskId", filter.task_id) ||
                           audit_equals(row, "id", filter.task_id);
      if (!by_task && !audit_equals(row, "sessionId", filter.session_id)) continue;
      AuditEntry e;
      e.ts = audit_text(row, "ts").value_or("?");
      e.source = "daemon";
      e.kind = audit_text(row, "direction").value_or("call");
      e.id = audit_text(row, "id");
      e.ok = audit_true(row, "ok");
      e.summary = "cap=" + audit_text(row, "capability").value_or("?") +
                  " latency=" + std::to_string(audit_count(row, "latencyMs").value_or(0)) + "ms";
      e.error = audit_text(row, "error");
      entries.push_back(std::move(e));
    }
  for (const json& line : reverse_lines) {
    if (!line.is_object()) continue;
    if (!audit_equals(line, "task_id", filter.task_id) &&
        !audit_equals(line, "session_id", filter.session_id))
      continue;
    AuditEntry e;
    auto ts = audit_count(line, "tsMs");
    e.ts = ts ? std::to_string(*ts) : "?";
    e.source = "reverse";
    e.kind = audit_text(line, "tool").value_or("reverse-tool");
    e.id = audit_text(line, "task_id");
    e.error = audit_text(line, "error");
    // Being allowed is not enough: a call that was let through but has an error text counts as not
    // ok.
    e.ok = audit_true(line, "allowed") && !e.error;
    // Shows the first text in the array: [3, "write", "net"] gives `write`, and an empty or
    // missing array gives `none`.
    std::string risk = "none";
    if (auto it = line.find("commandRisk"); it != line.end() && it->is_array())
      for (const json& r : *it)
        if (r.is_string()) {
          risk = r.get<std::string>();
          break;
        }
    e.summary = "decision=" + audit_text(line, "decision").value_or("?") +
                " policy=" + audit_text(line, "policy").value_or("?") + " risk=" + risk +
                " target=" + audit_text(line, "args_summary").value_or("");
    entries.push_back(std::move(e));
  }
  // A limit of 0 is taken as 1. With 30 daemon entries, 5 reverse ones and a limit of 20, the
  // first 15 daemon entries are erased, leaving 15 daemon and 5 reverse entries to sort.
  if (limit == 0) limit = 1;
  if (entries.size() > limit)
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(limit));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const AuditEntry& a, const AuditEntry& b) { return a.ts > b.ts; });
  return entries;
}

std::string format_entries(const std::vector<AuditEntry>& entries) {
  if (entries.empty()) return "(no audit entries matched)\n";
  std::string out = "Audit aggregation:\n";
  for (const AuditEntry& e : entries) {
    out += "  " + e.ts + "  " + audit_padded(e.source, 12) + " " + audit_padded(e.kind, 16) +
           " ok=" + (e.ok ? "true" : "false") + " " + e.summary + "\n";
    if (e.id) out += "    id: " + *e.id + "\n";
    if (e.error) out += "    error: " + *e.error + "\n";
  }
  return terminal_text::for_stream(stdout, out);
}

Result<void> run(const std::string& base, const AuditFilter& filter, std::size_t limit) {
  // `base`, `base/` and `base//` all lead to `base/log`.
  std::string trimmed = base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  const std::string url = trimmed + "/log";
  auto client = http::Client::create({.timeout = std::chrono::seconds(5)});
  if (!client) return client.error();
  auto res = client->get_blocking(url);
  if (!res) return Error("GET " + url);
  if (res->status >= 400 && res->status <= 599)
    return Error("GET " + url + ": HTTP " + std::to_string(res->status) + " " +
                 std::string(http::reason_phrase(res->status)));
  json rows = json::parse(res->body, nullptr, false);
  // JSON that is not an array passes here, and aggregate() then takes no daemon entries from it.
  if (rows.is_discarded()) return Error("GET " + url + ": the answer is not JSON");
  auto reverse = read_reverse_calls(reverse_calls_path());
  if (!reverse) return reverse.error();
  const std::string text = format_entries(aggregate(rows, *reverse, filter, limit));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return ok();
}

}  // namespace zelk::cli::cmds::audit
