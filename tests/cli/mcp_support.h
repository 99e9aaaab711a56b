#pragma once

// The independent MCP counterparts of the MCP tests (tests/cli/mcp_js): the official MCP SDK
// client, the reference test server and a stand-in daemon on npm's ws. scripts/install-deps.sh
// installs them beside their lock file; without that, a test installs them once per lock file
// into the user's cache (tests point HOME elsewhere).
#include <sys/file.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/daemon_support.h"
#include "support/process.h"

namespace zelk::daemon_test {

// The directory with node_modules installed (npm ci from the lock file) and the scripts;
// `source` is tests/cli/mcp_js.
inline std::filesystem::path mcp_counterparts_dir(const std::filesystem::path& source) {
  namespace fs = std::filesystem;
  // Installed beside the sources by scripts/install-deps.sh for this very lock file.
  if (slurp(source / "node_modules" / ".installed-lock") == slurp(source / "package-lock.json"))
    return source;
  const passwd* pw = ::getpwuid(::getuid());
  fs::path root = fs::path(pw && pw->pw_dir ? pw->pw_dir : "/tmp") / ".cache" / "zelk-mcp-clients";
  fs::path dir =
      root / std::to_string(std::hash<std::string>{}(slurp(source / "package-lock.json")));
  fs::create_directories(dir);
  int lock = ::open((root / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ::flock(lock, LOCK_EX);
  if (!fs::exists(dir / "node_modules" / ".installed")) {
    for (const char* f : {"package.json", "package-lock.json"})
      fs::copy_file(source / f, dir / f, fs::copy_options::overwrite_existing);
    auto out = test::run_process(
        "/bin/sh", {"-c", "cd \"$0\" && timeout 300 npm ci --no-audit --no-fund --loglevel=error",
                    dir.string()});
    if (out.exit_code == 0) std::ofstream(dir / "node_modules" / ".installed") << "ok\n";
  }
  for (const auto& e : fs::directory_iterator(source))
    if (e.path().extension() == ".mjs")
      fs::copy_file(e.path(), dir / e.path().filename(), fs::copy_options::overwrite_existing);
  ::close(lock);
  return dir;
}

}  // namespace zelk::daemon_test
