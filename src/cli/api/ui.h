#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"
#include "http/server.h"

namespace zelk::cli::api::state {
struct AppState;
}

// The node management page: one self-contained HTML document (style and script inline) that
// a browser opens at the daemon's loopback address. Its script calls the daemon's own routes
// at the page's origin; the admin token is typed by the owner and kept for the tab only.
namespace zelk::cli::api::ui {

// The document.
std::string_view page();

// GET /ui and GET /ui/: 200, "text/html; charset=utf-8", the document.
boost::asio::awaitable<http::Response> ui_page(http::Request req);

// The handler of /ui or /ui/, or an empty one.
http::Handler handler_for(std::string_view method, std::string_view path,
                          const state::AppState& state);

}  // namespace zelk::cli::api::ui
