#pragma once

#include <filesystem>
#include <string_view>

namespace zelk::test {

// Writes text to p as it is, creating the missing parent directories; with executable the
// file gets mode 0755. For a test's fixtures: a failure shows up in the test's own checks.
void write_file(const std::filesystem::path& p, std::string_view text, bool executable = false);

}  // namespace zelk::test
