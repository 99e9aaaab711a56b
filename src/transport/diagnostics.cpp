/*
 * Sends the transport's diagnostics two ways: always and verbose write straight to stderr, warn
 * and info go through the logger.
 */
#include "transport/detail/diagnostics.h"

#include <cstdio>

#include "core/log.h"
#include "transport/node_config.h"

namespace zelk::transport::node::detail {

void always(const std::string& line) {
  // The newline is joined first, so one fwrite carries the whole line.
  std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

void verbose(const std::string& line) {
  if (verbose_enabled()) always(line);
}

void warn(const std::string& message) {
  log::warn(kLogTarget, message);
}

void info(const std::string& message) {
  log::info(kLogTarget, message);
}

}  // namespace zelk::transport::node::detail
