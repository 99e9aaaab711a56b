#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/parser/command.h"

// Arguments of `search` (the manifests of the installed taps), `publish-backend` (the older
// entry that wraps an HTTP backend or a subprocess as a cap), `update` (self-update and the
// daemon's auto-update status) and `ship` (the maintainers' release pipeline).
namespace zelk::cmds {

struct SearchArgs {
  std::string query;
  std::optional<std::string> kind;  // free text; the handler checks it
  std::optional<std::string> from;
  std::size_t k = 10;
};
struct Search : SearchArgs {};

struct PublishBackend {
  std::string id;
  std::string description;
  std::optional<std::string> short_;
  std::optional<std::string> schema;
  std::optional<std::string> output_schema;
  std::optional<std::string> task_examples;
  std::string kind = "tool";
  std::optional<std::string> daemon_url;
  std::optional<std::string> backend;
  std::optional<std::string> backend_cmd;
  std::optional<std::string> cwd;
  std::vector<std::string> header;
  std::size_t concurrency = 1;
};

struct Update {
  bool apply = false;
  bool check = false;
  bool status = false;
  std::optional<std::string> registry;
  std::optional<std::string> pkg;
};

struct ShipArgs {
  std::string target;
  std::string varnu_ssh;
  std::string hk_ssh;
  std::optional<std::string> registry;
  std::uint64_t dogfood_min_secs = 600;
  bool dry_run = false;
  bool confirm_bump_latest = false;
  bool bump_latest_boundary_override = false;
};
struct Ship : ShipArgs {};

cli::parser::Command<Search> search_command();
cli::parser::Command<PublishBackend> publish_backend_command();
cli::parser::Command<Update> update_command();
cli::parser::Command<Ship> ship_command();

}  // namespace zelk::cmds
