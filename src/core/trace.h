#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

// Machine-readable trace events of the serving side's decisions.
namespace zelk::core::trace {

using Pair = std::pair<std::string_view, std::string_view>;

// The fields as one compact JSON object of strings, members ordered by key; a repeated
// key keeps the later value.
std::string render_fields(std::initializer_list<Pair> fields);

// Whether an emitted event would be shown: a log sink is installed and takes "zelk.trace" at
// info. Callers that build fields only for the trace ask this first.
bool enabled();

// The directory of the daily JSONL sidecar of trace events (ZELK_TRACE_JSONL_DIR), or nullptr
// when the variable is unset; an empty text is the working directory. Read from the
// environment on first use and kept (a call on the served path asks for it), so the text stays
// valid for the life of the process.
const char* jsonl_sidecar_dir();

// Reads the settings kept by this module from the environment again. The program itself never
// changes them while it runs; tests that set them do, and call this after each change.
void reread_environment();

// Logs an info event with target "zelk.trace", message "zelk trace event" and the fields
// "trace_kind" (the kind) and "trace_fields" (the rendered object, as display text); renders
// nothing when not enabled().
void emit(std::string_view kind, std::initializer_list<Pair> fields);

}  // namespace zelk::core::trace
