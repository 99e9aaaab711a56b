#pragma once

#include <cstdint>
#include <memory>

#include "agent/cap_registration.h"

namespace zelk::agent::delegate {
class Delegator;
}

// The delegate through which workflow caps built by the daemon (at start and on a cap
// reload) call their nodes: the daemon's own local API, without the admin token, with a
// 900-second limit per request. Each call makes a new delegate with a client of its own.
namespace zelk::cli {

// Bound to the local API on the default port 7878.
std::shared_ptr<agent::delegate::Delegator> default_daemon_delegate();

// The factory handed to the capability builder: delegates bound to the local API on
// `api_port` (7878 when it is 0).
agent::cap_registration::DelegatorFactory default_daemon_delegate_factory(std::uint16_t api_port);

}  // namespace zelk::cli
