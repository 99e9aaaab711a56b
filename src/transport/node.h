#pragma once

// The transport node: settings, handle, commands and events.
#include "transport/node_command.h"  // IWYU pragma: export
#include "transport/node_config.h"   // IWYU pragma: export
#include "transport/node_event.h"    // IWYU pragma: export
#include "transport/node_handle.h"   // IWYU pragma: export
#include "transport/relay_status.h"  // IWYU pragma: export
