/*
 * Plain value structs that the parser fills through member pointers; their initializers repeat the
 * default texts set by the command builders, and an optional member means that the user did not
 * give the option.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Arguments of the commands that run, start, stop and restart the daemon.
namespace zelk::cmds {

struct Serve {
  std::uint16_t port = 0;
  std::vector<std::string> bootstrap;
  bool no_default_bootstrap = false;
  bool mdns = true;
  std::uint16_t api_port = 7878;
  std::optional<std::string> bridge;
  std::string bridge_mode = "stdin-text";
  std::string bridge_output = "text-lines";
  std::uint64_t task_timeout = 1800;
  std::optional<std::string> bridge_short;
  std::optional<std::string> bridge_desc;
  bool announce = true;
  // Kept beside announce rather than merged into it; readers must consult both.
  bool no_announce = false;
  bool no_sandbox = false;
};

struct WrapperSpawnDaemon {
  std::vector<std::string> rest;
};

struct Start {
  // No value means nothing to persist, which differs from an explicit 1800.
  std::optional<std::uint64_t> task_timeout;
  bool persist = false;
  std::vector<std::string> serve_args;
};

struct Stop {
  bool unpersist = false;
};

struct Restart {
  std::optional<std::uint64_t> task_timeout;
  std::vector<std::string> serve_args;
};

struct Bootstrap {};
struct Status {};

}  // namespace zelk::cmds
