#pragma once

// Default texts shared by many command declarations.
namespace zelk::cmds {

// The daemon's loopback URL: the default of every `--api` option (and of `chat --embed`).
inline constexpr const char* kDaemonUrl = "http://127.0.0.1:7878";

}  // namespace zelk::cmds
