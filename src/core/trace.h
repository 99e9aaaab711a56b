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

// Logs an info event with target "zelk.trace", message "zelk trace event" and the fields
// "trace_kind" (the kind) and "trace_fields" (the rendered object, as display text); renders
// nothing when not enabled().
void emit(std::string_view kind, std::initializer_list<Pair> fields);

}  // namespace zelk::core::trace
