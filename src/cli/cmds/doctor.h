#pragma once

#include <cstdint>
#include <optional>
#include <string>

// `doctor`: the one-shot health report of this node, read from its local API and its state
// directory. Changes nothing.
namespace zelk::cli::cmds::doctor {

// apiPort of config.json when it is an integer 1..65535, else 7878; then the report.
int run();
// The whole report against the daemon on 127.0.0.1:<port>, on standard output. Returns 0
// when every check passed, 1 when any check failed (the daemon unreachable included).
int run_checks(std::uint16_t port);
// ZELK_ADMIN_TOKEN when set and not empty, else the trimmed ~/.zelk/.admin-token.
std::optional<std::string> admin_token();

}  // namespace zelk::cli::cmds::doctor
