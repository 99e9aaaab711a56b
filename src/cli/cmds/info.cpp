/*
 * Fetches /info from the daemon with a five-second timeout and prints the body re-indented. Bytes
 * that are not valid UTF-8 are replaced in the output, where dump would otherwise throw.
 */
#include "cli/cmds/info.h"

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "http/client.h"

namespace zelk::cli::cmds::info {

Result<void> run(const std::string& api) {
  // Trailing slashes are dropped so that a base ending in "//" still gives a single slash before
  // "info".
  std::string base = api;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto client = http::Client::create({.timeout = std::chrono::seconds(5)});
  if (!client) return std::move(client).error();
  auto res = client->get_blocking(base + "/info");
  if (!res) return std::move(res).error().context("GET /info");
  if (res->status < 200 || res->status > 299) {
    const std::string_view reason = http::reason_phrase(res->status);
    return Error("HTTP " + std::to_string(res->status) +
                 (reason.empty() ? "" : " " + std::string(reason)));
  }
  // Parsing without exceptions yields a discarded value for malformed text, tested next.
  auto value = nlohmann::json::parse(res->body, nullptr, false);
  if (value.is_discarded()) return Error("error decoding response body: not JSON");
  // nlohmann::json keeps object members sorted by name.
  std::printf("%s\n", value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return {};
}

}  // namespace zelk::cli::cmds::info
