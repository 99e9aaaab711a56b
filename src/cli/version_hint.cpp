/*
 * Finds the latest published version and tells the user when it is newer than the running one.
 * request_latest asks the registry and writes the answer to a cache file; the daemon's refresh and
 * the REPL's hint both go through it, and both ask only when the cached answer is absent or stale.
 * Failures along the way end in an empty result, not an error, so at worst no hint appears.
 */
#include "cli/version_hint.h"
#include "cli/std_streams.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cli/auto_update/auto_update.h"
#include "cli/cmds/update.h"
#include "codec/codec.h"
#include "core/files.h"
#include "core/version.h"
#include "http/client.h"
#include "identity/zelk_dir.h"

namespace zelk::cli::version_hint {

namespace asio = boost::asio;
using codec::field;

ZELK_DEFINE_STRUCT(CachedCheck, "CachedCheck", field("latest", &CachedCheck::latest),
                   field("checked_at", &CachedCheck::checked_at),
                   field("registry", &CachedCheck::registry), field("pkg", &CachedCheck::pkg));

namespace {

std::filesystem::path cache_path() {
  return identity::zelk_dir() / "version-check.json";
}

}  // namespace

std::int64_t now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  // A system clock set before 1970 counts as 0, so the result is never negative.
  return s < 0 ? 0 : s;
}

std::optional<CachedCheck> CachedCheck::load() {
  auto text = read_file(cache_path());
  if (!text) return std::nullopt;
  auto parsed = codec::from_json<CachedCheck>(*text);
  // An unparsable cache is treated like an absent one, so the callers ask the registry again and
  // the next save replaces it.
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Result<void> CachedCheck::save() const {
  auto path = cache_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Error(ec.message());
  std::string text = codec::to_json_pretty(*this);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return Error("open " + path.string());
  f << text;
  if (!f.flush()) return Error("write " + path.string());
  return {};
}

bool CachedCheck::fresh(std::int64_t now) const {
  // Unsigned subtraction covers both limits with one comparison: with now 1000 and checked_at 1001
  // the age wraps to 2^64 - 1 and is stale, while an age of exactly 86400 is still fresh.
  auto age = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(checked_at);
  return age < 86401;
}

std::string hint_line(const std::string& current, const std::string& latest) {
  return "📦 [zelk] 有新版可升: " + current + " → " + latest + " （输入 /update 一键升级）\n";
}

asio::awaitable<std::optional<std::string>> request_latest(std::chrono::milliseconds timeout) {
  std::string registry = auto_update::registry_from_env();
  std::string pkg = auto_update::package_name_from_env();
  // An unacceptable registry URL ends the lookup before a client is built or a request is sent.
  if (!auto_update::check_registry_url(registry)) co_return std::nullopt;
  auto made = http::Client::create({.timeout = timeout});
  if (!made) co_return std::nullopt;
  auto getting = made->get(auto_update::registry_url(registry, pkg));
  auto res = co_await std::move(getting);
  if (!res || res->status < 200 || res->status >= 300) co_return std::nullopt;
  // With exceptions turned off, malformed JSON yields a discarded value, which the object test
  // below rejects.
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  if (!body.is_object()) co_return std::nullopt;
  auto tags = body.find("dist-tags");
  if (tags == body.end() || !tags->is_object()) co_return std::nullopt;
  auto latest = tags->find("latest");
  if (latest == tags->end() || !latest->is_string()) co_return std::nullopt;
  // Saving is best effort: when it fails the version is still returned, and the next check has to
  // ask again.
  CachedCheck entry{latest->get<std::string>(), now_secs(), registry, pkg};
  (void)entry.save();
  co_return entry.latest;
}

asio::awaitable<void> refresh_version_cache() {
  auto asking = request_latest(std::chrono::seconds(8));
  (void)co_await std::move(asking);
}

asio::awaitable<void> refresh_version_cache_if_stale() {
  auto cached = CachedCheck::load();
  if (cached && cached->fresh(now_secs())) co_return;
  // The refresh runs on the caller's own executor and is detached, so this coroutine finishes
  // without waiting for the network.
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, refresh_version_cache(), asio::detached);
}

asio::awaitable<void> show_version_hint() {
  auto cached = CachedCheck::load();
  std::optional<std::string> latest;
  if (cached && cached->fresh(now_secs())) {
    latest = cached->latest;
  } else {
    // The prompt waits for this answer, hence a shorter limit than the 8 seconds of the background
    // refresh.
    auto asking = request_latest(std::chrono::seconds(2));
    latest = co_await std::move(asking);
  }
  // Equal or older published versions print nothing, and neither does a failed lookup.
  if (latest && zelk::cmds::update::version_gt(*latest, kVersion))
    zelk::cli::err_stream() << hint_line(kVersion, *latest) << std::flush;
}

}  // namespace zelk::cli::version_hint
