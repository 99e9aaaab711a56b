/*
 * Copies an environment variable out of getenv's storage, which a later setenv may change, and
 * withholds undecodable text.
 */
#include "agent/env_settings.h"

#include <cstdlib>

#include "codec/text_forms.h"

namespace zelk::agent {

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  if (!codec::is_valid_utf8(value)) return std::nullopt;
  return value;
}

}  // namespace zelk::agent
