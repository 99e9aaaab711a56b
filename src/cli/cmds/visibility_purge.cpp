/*
 * Fetches the daemon's /info and turns the visibility in it into the command's result, without
 * sending any delete request. `run` makes the request and `check_info_body` judges the text on its
 * own, with no network needed.
 */
#include "cli/cmds/visibility_purge.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "http/client.h"

namespace zelk::cli::cmds::visibility_purge {

using nlohmann::json;

Result<void> check_info_body(std::string_view body) {
  json v;
  try {
    // A parse failure becomes an Error here, so it does not pass through the coroutine as an
    // exception.
    v = json::parse(body);
  } catch (const json::exception& e) {
    return Error(e.what());
  }
  // A member that is missing or not a string gives the fallback, so `{}` counts as public.
  auto text = [&](const char* name, std::string fallback) {
    if (v.is_object())
      if (auto it = v.find(name); it != v.end() && it->is_string()) return it->get<std::string>();
    return fallback;
  };
  const std::string peer = text("peerId", "");
  const std::string visibility = text("visibility", "public");
  if (visibility == "public") {
    std::fputs("Visibility is public — nothing to purge.\n", stdout);
    return ok();
  }
  return Error(
      "embed-server DELETE endpoint not yet implemented; visibility-purge is currently no-op. See "
      "README.md (\"Not yet\") follow-up. (peer=" +
      peer + ", visibility=" + visibility + ")");
}

// Trailing slashes are removed so that joining "/info" gives a single slash.
boost::asio::awaitable<Result<void>> run(std::string api) {
  while (!api.empty() && api.back() == '/') api.pop_back();
  auto made = http::Client::create({.timeout = std::chrono::seconds(5)});
  if (!made) co_return std::move(made).error();
  auto getting = made->get(api + "/info");
  auto res = co_await std::move(getting);
  if (!res) co_return std::move(res).error();
  co_return check_info_body(res->body);
}

}  // namespace zelk::cli::cmds::visibility_purge
