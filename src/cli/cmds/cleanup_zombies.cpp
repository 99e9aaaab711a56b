/*
 * Posts one request to the daemon, then either prints the counts from its JSON reply or turns the
 * failure into an error. A failed request, a status outside 200 to 299 and a reply that cannot be
 * parsed each end the command with their own message.
 */
#include "cli/cmds/cleanup_zombies.h"

#include <cstdio>

#include "codec/codec.h"
#include "http/client.h"
#include "http/message.h"

namespace zelk::cli::cmds::cleanup_zombies {

using codec::field;
// The quoted names are the JSON keys and have to match the daemon's reply.
ZELK_DEFINE_STRUCT(CleanupResp, "CleanupResp", field("killed_count", &CleanupResp::killed_count),
                   field("age_min", &CleanupResp::age_min));

Result<CleanupResp> parse_cleanup_resp(std::string_view body) {
  return codec::from_json<CleanupResp>(body).context("parse response");
}

boost::asio::awaitable<Result<void>> run(std::string api) {
  while (!api.empty() && api.back() == '/') api.pop_back();
  const std::string url = api + "/cleanup-zombies";
  // The daemon kills and reaps each child before it answers; its answer is awaited as long
  // as that takes.
  http::Client client;
  auto posting = client.post(url, "", "");
  auto res = co_await std::move(posting);
  if (!res) co_return std::move(res).error();  // the client names the request
  if (res->status >= 200 && res->status <= 299) {
    auto parsed = parse_cleanup_resp(res->body);
    if (!parsed) co_return std::move(parsed).error();
    // The casts match %llu on platforms where uint64_t is a different type, such as unsigned long.
    std::printf("killed %llu bridge subprocess(es) started_at > %llu min ago\n",
                static_cast<unsigned long long>(parsed->killed_count),
                static_cast<unsigned long long>(parsed->age_min));
    co_return ok();
  }
  // Empty for a status without a known phrase, hence the placeholder below. A 500 reads "daemon
  // returned 500 Internal Server Error: " and then the body.
  std::string reason(http::reason_phrase(res->status));
  co_return Error("daemon returned " + std::to_string(res->status) + " " +
                  (reason.empty() ? "<unknown status code>" : reason) + ": " + res->body);
}

}  // namespace zelk::cli::cmds::cleanup_zombies
