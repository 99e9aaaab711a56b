#pragma once

// The official npm model clients of the credential-proxy tests (tests/cli/admin_js, installed
// once per lock file under the user's cache) and a fake model provider on loopback that
// accepts one key.
#include <sys/file.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/daemon_support.h"
#include "support/process.h"

namespace zelk::daemon_test {

// tests/cli/admin_js in the source tree; defined in auth_proxy_test.cpp, whose own path is
// absolute (a header's __FILE__ is relative to the include directory the compiler found it in).
extern const std::filesystem::path kAdminClients;

// The npm clients' directory with node_modules installed (npm ci from the lock file, once).
inline std::filesystem::path admin_client_dir() {
  const passwd* pw = ::getpwuid(::getuid());
  std::filesystem::path root = std::filesystem::path(pw && pw->pw_dir ? pw->pw_dir : "/tmp") /
                               ".cache" / "zelk-admin-clients";
  std::filesystem::path dir =
      root / std::to_string(std::hash<std::string>{}(slurp(kAdminClients / "package-lock.json")));
  std::filesystem::create_directories(dir);
  int lock = ::open((root / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ::flock(lock, LOCK_EX);
  if (!std::filesystem::exists(dir / "node_modules" / ".installed")) {
    for (const char* f : {"package.json", "package-lock.json"})
      std::filesystem::copy_file(kAdminClients / f, dir / f,
                                 std::filesystem::copy_options::overwrite_existing);
    auto out = test::run_process(
        "/bin/sh", {"-c", "cd \"$0\" && timeout 300 npm ci --no-audit --no-fund --loglevel=error",
                    dir.string()});
    if (out.exit_code == 0) std::ofstream(dir / "node_modules" / ".installed") << "ok\n";
  }
  ::close(lock);
  for (const char* f : {"proxy_client.mjs", "mcp_client.mjs"})
    std::filesystem::copy_file(kAdminClients / f, dir / f,
                               std::filesystem::copy_options::overwrite_existing);
  return dir;
}

// A fake provider on 127.0.0.1 accepting only the key in `key_file`.
struct FakeProvider {
  FakeProvider(
      const std::filesystem::path& dir, const std::string& name,
      const std::filesystem::path& key_file,
      std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls = std::nullopt)
      : log(dir / (name + ".log")) {
    std::vector<std::string> args = {(kAdminClients / "fake_provider.py").string(), "--key-file",
                                     key_file.string(), "--log", log.string()};
    if (tls) {
      args.insert(args.end(), {"--cert", tls->first.string(), "--key", tls->second.string()});
    }
    child.emplace(dir, args, std::vector<std::string>{}, name, "/usr/bin/python3");
    EXPECT_TRUE(wait_until([&] { return child->out().find('\n') != std::string::npos; },
                           std::chrono::seconds(10)))
        << child->err();
    port = std::stoi(child->out());
  }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(slurp(log));
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::filesystem::path log;
  std::optional<Child> child;
  int port = 0;
};

}  // namespace zelk::daemon_test
