#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "cli/cmds/publish_mcp.h"
#include "cli/parser/command.h"

// Default texts and value sets shared by many command declarations.
namespace zelk::cmds {

// The daemon's loopback URL: the default of every `--api` option (and of `chat --embed`).
inline constexpr const char* kDaemonUrl = "http://127.0.0.1:7878";

// The value sets that options accept by name (matched exactly; an unknown name is refused
// with the list of names, in this order).
using McpTransport = cli::cmds::publish_mcp::McpTransport;
enum class ChatMode { sticky, route, broadcast, roundtable };
enum class WorkflowExportFormat { markdown, html };
enum class RestoreTarget { agent, owner };  // which key a mnemonic restores
using KeystoreTarget = RestoreTarget;
enum class RoomExportFormat { markdown, json };
enum class GrantSort {
  until,
  granted_at
};  // listed in this order; `auth list` defaults to granted-at

}  // namespace zelk::cmds

namespace zelk::cli::parser {

template <>
struct ValueNames<zelk::cmds::McpTransport> {
  using E = zelk::cmds::McpTransport;
  static constexpr std::array<std::pair<std::string_view, E>, 3> entries{
      {{"stdio", E::stdio}, {"http", E::http}, {"sse", E::sse}}};
};
template <>
struct ValueNames<zelk::cmds::ChatMode> {
  using E = zelk::cmds::ChatMode;
  static constexpr std::array<std::pair<std::string_view, E>, 4> entries{
      {{"sticky", E::sticky},
       {"route", E::route},
       {"broadcast", E::broadcast},
       {"roundtable", E::roundtable}}};
};
template <>
struct ValueNames<zelk::cmds::WorkflowExportFormat> {
  using E = zelk::cmds::WorkflowExportFormat;
  static constexpr std::array<std::pair<std::string_view, E>, 2> entries{
      {{"markdown", E::markdown}, {"html", E::html}}};
};
template <>
struct ValueNames<zelk::cmds::RestoreTarget> {
  using E = zelk::cmds::RestoreTarget;
  static constexpr std::array<std::pair<std::string_view, E>, 2> entries{
      {{"agent", E::agent}, {"owner", E::owner}}};
};
template <>
struct ValueNames<zelk::cmds::RoomExportFormat> {
  using E = zelk::cmds::RoomExportFormat;
  static constexpr std::array<std::pair<std::string_view, E>, 2> entries{
      {{"markdown", E::markdown}, {"json", E::json}}};
};
template <>
struct ValueNames<zelk::cmds::GrantSort> {
  using E = zelk::cmds::GrantSort;
  static constexpr std::array<std::pair<std::string_view, E>, 2> entries{
      {{"until", E::until}, {"granted-at", E::granted_at}}};
};

}  // namespace zelk::cli::parser
