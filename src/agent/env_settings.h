#pragma once

#include <optional>
#include <string>

#include "core/env.h"

// Reading the node's settings from the environment, the way every ZELK_* setting of the
// serving side is read: numbers with env_unsigned / env_signed (core/env.h), texts here.
namespace zelk::agent {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace zelk::agent
