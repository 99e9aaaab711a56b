#pragma once

#include <string_view>

#include "cli/api/state.h"
#include "http/server.h"

// The owner's view of the self-update: its status, and a poll started at once.
namespace zelk::cli::api::admin::auto_update {

// GET /admin/auto-update (the status) and POST /admin/auto-update/check (starts one poll
// unless one is running, then the status at once), or an empty handler for other routes.
http::Handler handler_for(std::string_view method, std::string_view path,
                          const state::AppState& state);

}  // namespace zelk::cli::api::admin::auto_update
