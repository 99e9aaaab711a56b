#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"

namespace zelk::cmds {
struct Sessions;
}

// `zelk sessions`: the daemon's active sessions (list, kill), the session maps that bridge
// processes keep in the home directory, and the workspace of one session (files, tail).
namespace zelk::cli::cmds::sessions {

boost::asio::awaitable<Result<void>> run(zelk::cmds::Sessions args);

// One bridge's session-map file.
struct BridgeMapEntry {
  std::string label;  // "codex" or "brindlex"
  std::string id;     // the file name without its trailing ".json"s
  std::filesystem::path path;
  std::uint64_t mappings = 0;  // members of its JSON object; 0 when unreadable
};

// The map files of both bridge folders under HOME, the "codex" folder first.
std::vector<BridgeMapEntry> scan_bridge_maps();

// The entries of one directory listing whose extension is exactly "log" or "txt".
class LogFiles {
 public:
  explicit LogFiles(const std::filesystem::path& dir);
  std::optional<std::filesystem::path> next();

 private:
  std::filesystem::directory_iterator it_;
};
std::optional<std::filesystem::path> next_log_file(LogFiles& files);

}  // namespace zelk::cli::cmds::sessions
