/*
 * Joins ".zelk" onto HOME; an empty HOME gives the relative path ".zelk".
 */
#include "identity/zelk_dir.h"

#include <cstdlib>

namespace zelk::identity {

std::filesystem::path zelk_dir() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/tmp") / ".zelk";
}

}  // namespace zelk::identity
