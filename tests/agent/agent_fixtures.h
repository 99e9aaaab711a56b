#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/datetime.h"

// Values and readers shared by the serving side's tests.
namespace zelk::agent::fixtures {

// 2023-11-14T22:13:20Z
inline const DateTime kT0 = from_unix_millis(1'700'000'000'000);

// The lines of a text file (none when it is missing).
inline std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every line of every file in a directory, parsed as JSON.
inline std::vector<nlohmann::json> json_lines(const std::filesystem::path& dir) {
  std::vector<nlohmann::json> out;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(dir, ec))
    for (const auto& line : lines_of(f.path())) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace zelk::agent::fixtures
