#pragma once

#include <filesystem>

namespace zelk::identity {

// The state directory as the identity code finds it: $HOME/.zelk, or /tmp/.zelk when HOME
// is unset (USERPROFILE is never consulted). HOME is taken as it is; nothing is created.
// Agrees with zelk::core::zelk_home whenever HOME is set.
std::filesystem::path zelk_dir();

}  // namespace zelk::identity
