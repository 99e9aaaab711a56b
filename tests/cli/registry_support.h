#pragma once

// A real npm registry on loopback for the self-update tests: Verdaccio (installed by
// scripts/install-deps.sh) with its storage and configuration in a temporary directory, on
// a free port, and a user whose token publishes packages.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace zelk::registry_test {

// The Verdaccio program, or none when it is not installed.
std::optional<std::filesystem::path> verdaccio_program();

class Registry {
 public:
  // Starts Verdaccio and waits (up to 90 s) until it answers; throws when it does not.
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const std::string& url() const { return url_; }  // "http://127.0.0.1:<port>"
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path npmrc() const { return dir_ / "npmrc"; }

  // Publishes a package directory holding package.json and bin/zelk (the given file or text).
  // `tag` is the dist tag. Returns npm's output on failure.
  test::ProcessOutput publish(const std::string& name, const std::string& version,
                              const std::filesystem::path& bin_file, const std::string& tag,
                              const std::string& postinstall = "");
  // Changes dist.integrity of a published version in the registry's storage.
  void break_integrity(const std::string& name, const std::string& version);

 private:
  test::TempDir dir_;
  std::string url_;
  pid_t pid_ = -1;
};

// A shell script that prints "zelk <version>" for --version and otherwise records that it
// ran by creating `marker`.
std::string wrapper_script(const std::string& version, const std::filesystem::path& marker);

// A copy of the built zelk whose compiled-in version text reads `version` (same length as
// the real one): a genuine build of the program reporting another version.
std::filesystem::path zelk_with_version(const std::filesystem::path& dir,
                                        const std::string& version);

// npm with the given extra environment (the registry's npmrc, prefix), bounded to 300 s.
test::ProcessOutput npm(const std::vector<std::string>& args, const std::vector<std::string>& env);

std::string sha256_of(const std::filesystem::path& file);

}  // namespace zelk::registry_test
