/*
 * Serves the self-update status as JSON. Both routes answer with a snapshot in the same form; the
 * POST route gets its snapshot from the call that triggers a check.
 */
#include "cli/api/admin/auto_update.h"

#include "cli/auto_update/auto_update.h"
#include "codec/codec.h"

namespace zelk::cli::api::admin::auto_update {

namespace asio = boost::asio;
namespace au = cli::auto_update;

namespace {

asio::awaitable<http::Response> status(http::Request) {
  auto snapshot = co_await au::status_snapshot();
  co_return http::Response::json(200, codec::to_json(snapshot));
}

asio::awaitable<http::Response> check(http::Request) {
  auto snapshot = co_await au::trigger_check_now();
  co_return http::Response::json(200, codec::to_json(snapshot));
}

}  // namespace

// Method and path must match exactly. The state goes unused because the updater functions take no
// arguments.
http::Handler handler_for(std::string_view method, std::string_view path, const state::AppState&) {
  if (method == "GET" && path == "/admin/auto-update") return status;
  if (method == "POST" && path == "/admin/auto-update/check") return check;
  return {};
}

}  // namespace zelk::cli::api::admin::auto_update
