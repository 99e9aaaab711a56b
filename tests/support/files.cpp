/*
 * Writes a fixture file byte for byte, making its directories first because an output stream
 * creates none.
 */
#include "support/files.h"

#include <sys/stat.h>

#include <fstream>

namespace zelk::test {

void write_file(const std::filesystem::path& p, std::string_view text, bool executable) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (executable) ::chmod(p.c_str(), 0755);
}

}  // namespace zelk::test
