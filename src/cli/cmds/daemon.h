#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/cmds/serve_args.h"
#include "core/result.h"

// `zelk start`, `stop`, `status` and `restart`: the daemon run in the background as a
// detached `zelk serve`, found through daemon.pid and its local API on the port of
// config.json; and the per-user service unit of `start --persist`.
namespace zelk::cmds::daemon {

// How long `stop` waits after SIGTERM before SIGKILL: longer than the daemon's drain (10 s),
// its API and gateway pauses (2.5 s) and the reap of bridged children (30 s).
inline constexpr std::chrono::milliseconds kStopGrace{45'000};

// Each prints its messages to standard output (failures of a step to standard error) and
// fails only when the command did not do its job.
Result<void> start(const Start& args);
Result<void> stop(const Stop& args);
Result<void> status();
Result<void> restart(const Restart& args);

// `apiPort` of config.json when it is an integer from 1 to 65535, else 7878.
std::uint16_t config_api_port();

// GET http://127.0.0.1:<port><path> within `limit`: the body when the answer is 2xx JSON.
std::optional<nlohmann::json> fetch_daemon_json(std::uint16_t port, const std::string& path,
                                                std::chrono::milliseconds limit);

// The arguments of the detached child: "serve", then "--port 0" and "--api-port <port>"
// unless the pass-through arguments name them, then the pass-through arguments.
std::vector<std::string> child_args(const std::vector<std::string>& serve_args,
                                    std::uint16_t api_port);

// Starts this program detached with `args` (e.g. child_args(...)): its own session, standard
// input from /dev/null, standard output and error appended to daemon.log. Returns its pid at
// once; the child is neither waited for nor tracked. The state directory must exist.
Result<int> spawn_detached(const std::vector<std::string>& args);

// The per-user service unit.
std::filesystem::path systemd_unit_path();
std::string unit_text(const std::string& search_path, const std::string& exe,
                      std::uint16_t api_port, const std::string& working_dir);
Result<void> install_user_unit();
Result<void> remove_user_unit();

}  // namespace zelk::cmds::daemon
