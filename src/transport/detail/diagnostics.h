#pragma once

#include <string>
#include <string_view>

// The transport task's diagnostic lines: standard-error lines (each written whole, with its
// line end) and log events with the target "zelk_transport::node".
namespace zelk::transport::node::detail {

inline constexpr std::string_view kLogTarget = "zelk_transport::node";

// Printed only while ZELK_VERBOSE is on.
void verbose(const std::string& line);
// Printed whatever the switch says.
void always(const std::string& line);
void warn(const std::string& message);
void info(const std::string& message);

}  // namespace zelk::transport::node::detail
