#pragma once

#include <string>
#include <vector>

namespace zelk::test {

struct ProcessOutput {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs a program to completion with the given arguments, capturing both output streams.
// Extra environment entries ("NAME=value") replace inherited ones of the same name.
ProcessOutput run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {});

// Path of the built zelk executable.
std::string zelk_binary();

}  // namespace zelk::test
