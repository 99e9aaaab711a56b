/*
 * Keeps daily token limits for calling peers in one JSON file, lets the operator show and change
 * them, and decides before an inbound call whether the caller may go on. The commands load the
 * file, change the copy in memory and save the whole of it; the check goes through a cached
 * reading that is compared with the file's metadata, so an edit takes effect without a restart.
 * Limits come from the file, while usage comes from the audit database in the check and over HTTP
 * from the daemon in the report. Both paths settle a peer's limit through limit_for.
 */
#include "cli/cmds/quota.h"

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/std_streams.h"
#include "cli/store.h"
#include "codec/codec.h"
#include "codec/json_file.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "http/client.h"

namespace zelk::cli::cmds::quota {

using codec::field;

ZELK_DEFINE_STRUCT(CallerQuota, "CallerQuota",
                   field("dailyTokens", &CallerQuota::daily_tokens).or_default());

ZELK_DEFINE_STRUCT(QuotaConfig, "QuotaConfig",
                   field("defaultDailyTokens", &QuotaConfig::default_daily_tokens).or_default(),
                   field("callers", &QuotaConfig::callers).or_default());

namespace {

struct UsageReply {
  int status = 0;
  std::string body;
};

// GET {base}/quota/usage with a 3-second limit on the whole request.
Result<UsageReply> fetch_usage(const std::string& url) {
  http::ClientOptions options;
  options.timeout = std::chrono::seconds(3);
  auto client = http::Client::create(std::move(options));
  if (!client) return client.error();
  auto response = client->get_blocking(url);
  if (!response) return response.error();
  return UsageReply{response->status, std::move(response->body)};
}

// The base URL without its trailing slashes.
std::string trim_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Cells padded with blanks to a width counted in characters, not bytes.
std::size_t char_count(std::string_view text) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped. "∞" is three bytes but
  // counts as 1, so a cell 10 wide gets 9 blanks.
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}
std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  for (std::size_t n = char_count(text); n < width; ++n) out.push_back(' ');
  return out;
}
std::string pad_left(std::string_view text, std::size_t width) {
  std::string out;
  for (std::size_t n = char_count(text); n < width; ++n) out.push_back(' ');
  out += text;
  return out;
}

void usage_line(std::ostream& out, std::string_view peer, std::string_view tokens,
                std::string_view limit) {
  out << "  " << pad_right(peer, 48) << "  " << pad_left(tokens, 10) << "  " << pad_left(limit, 10)
      << "\n";
}

Result<void> show(const std::string& api, std::ostream& out) {
  auto config = QuotaConfig::load();
  if (!config) return config.error();
  out << "Quota config: " << quotas_path().string() << "\n";
  if (config->default_daily_tokens == 0)
    out << "  default daily tokens: (unlimited)\n";
  else
    out << "  default daily tokens: " << config->default_daily_tokens << "\n";
  if (!config->callers.empty()) {
    out << "  per-caller overrides:\n";
    for (const auto& [peer, quota] : config->callers) {
      out << "    " << peer << "  →  ";
      if (quota.daily_tokens == 0)
        out << "blocked";
      else
        out << quota.daily_tokens;
      out << "\n";
    }
  }
  out << "\n";

  auto reply = fetch_usage(trim_slashes(api) + "/quota/usage");
  // A failed request and a status outside 200 to 299 are treated alike, and neither is an error of
  // the command: the configuration has already been printed.
  if (!reply || reply->status < 200 || reply->status > 299) {
    out << "(daemon not reachable on " << api << " — live usage unavailable)\n";
    return {};
  }
  const auto body = nlohmann::json::parse(reply->body, nullptr, false);
  if (!body.is_object()) return {};
  const auto rows = body.find("rows");
  if (rows == body.end() || !rows->is_array()) return {};
  if (rows->empty()) {
    out << "Today's usage: (no inbound calls with usage yet)\n";
    return {};
  }
  out << "Today's usage (from caller_peer_id):\n";
  usage_line(out, "PEER", "TOKENS", "LIMIT");
  for (const auto& row : *rows) {
    std::string peer = "?";
    std::uint64_t tokens = 0;
    if (row.is_object()) {
      if (auto p = row.find("peer"); p != row.end() && p->is_string()) peer = p->get<std::string>();
      // Negative, fractional and missing counts leave 0; the sign is tested before the conversion
      // because -1 read as unsigned would become a huge number.
      if (auto t = row.find("tokens"); t != row.end() && t->is_number_integer() &&
                                       (t->is_number_unsigned() || t->get<std::int64_t>() >= 0))
        tokens = t->get<std::uint64_t>();
    }
    const auto limit = config->limit_for(peer);
    usage_line(out, peer, std::to_string(tokens), limit ? std::to_string(*limit) : "∞");
  }
  return {};
}

Result<void> updated(const QuotaConfig& config, std::ostream& out) {
  ZELK_TRY(config.save());
  out << "✓ quotas updated → " << quotas_path().string() << "\n"
      << "  daemon picks up changes on next inbound call (no restart needed).\n";
  return {};
}

Result<void> set(const ::zelk::cmds::QuotaSet& args, std::ostream& out) {
  auto config = QuotaConfig::load();
  if (!config) return config.error();
  // This changes only the copy in memory. Given --default 500 and --peer without --daily-tokens,
  // the function fails below before anything is saved, so the file keeps its old default.
  if (args.default_) config->default_daily_tokens = *args.default_;
  if (args.peer && args.daily_tokens) {
    config->callers[*args.peer] = CallerQuota{*args.daily_tokens};
    return updated(*config, out);
  }
  if (args.peer || args.daily_tokens)
    return Error("--peer and --daily-tokens must be set together for per-caller overrides");
  if (args.default_) return updated(*config, out);
  return Error("nothing to set. Use --default <N> or --peer <id> --daily-tokens <N>");
}

Result<void> unset(const ::zelk::cmds::QuotaUnset& args, std::ostream& out) {
  auto config = QuotaConfig::load();
  if (!config) return config.error();
  if (config->callers.erase(args.peer) == 0)
    return Error("no per-caller override for `" + args.peer + "`");
  ZELK_TRY(config->save());
  out << "✓ removed override for " << args.peer << "\n";
  return {};
}

}  // namespace

std::filesystem::path quotas_path() {
  return core::zelk_home() / "quotas.json";
}

Result<QuotaConfig> QuotaConfig::load() {
  return load(quotas_path());
}

Result<QuotaConfig> QuotaConfig::load(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status))
    return QuotaConfig{};  // no file (or no way to see it): no quotas configured
  return codec::read_json_file<QuotaConfig>(path);
}

Result<void> QuotaConfig::save() const {
  ZELK_TRY(core::ensure_zelk_home());
  return codec::write_json_file(quotas_path(), *this, FileMode::private_);
}

std::optional<std::uint64_t> QuotaConfig::limit_for(std::string_view peer_id) const {
  // A caller's own entry wins over the default, whether larger or smaller: with a default of 1000
  // and an entry of 500 the answer is 500. An empty result means no limit.
  if (auto it = callers.find(std::string(peer_id)); it != callers.end()) {
    if (it->second.daily_tokens == 0 && default_daily_tokens == 0) return std::nullopt;
    return it->second.daily_tokens;
  }
  if (default_daily_tokens == 0) return std::nullopt;
  return default_daily_tokens;
}

namespace {

// What identifies one state of a file: a replaced file has another inode, and any write or
// rename in place moves its change time (which nothing can set back).
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

std::int64_t nanos(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A file changed this recently may change again within the same tick of the file system's
// clock, invisibly to its stamp: it is read afresh until it is older than this.
constexpr std::int64_t kSettledNs = 2'000'000'000;

// quotas.json as last read, for the check before every inbound call.
struct QuotaCache {
  // Guards the fields below. It is not held while the file is read, so two threads may read it at
  // once and the later one to finish sets the entry.
  std::mutex mu;
  std::filesystem::path path;
  std::optional<FileStamp> stamp;
  QuotaConfig config;
};

// QuotaConfig::load(path), reusing the last reading while the file's stamp is unchanged.
Result<QuotaConfig> load_for_check(const std::filesystem::path& path) {
  static QuotaCache cache;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return QuotaConfig{};  // as load(): no file, no quotas
  // The stamp is taken before the file is read. Should the file change in between, the new content
  // is stored under the old stamp, the next stat no longer matches, and the file is read again;
  // the reverse order could keep stale content under a fresh stamp.
  const FileStamp stamp{st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
  {
    std::lock_guard lock(cache.mu);
    if (cache.stamp && *cache.stamp == stamp && cache.path == path) return cache.config;
  }
  // Taken before the read, so that a slow read cannot make a fresh change look settled.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto config = QuotaConfig::load(path);
  // A failure is not cached, so the file is tried again at the next check.
  if (!config) return config;
  std::lock_guard lock(cache.mu);
  // Changed at 10.0 s and read at 11.5 s, the file is 1.5 s old and is not cached; read at 12.0 s
  // it is. A change time ahead of the clock gives a negative age and is not cached either.
  if (nanos(now) - stamp.ctime_ns >= kSettledNs) {
    cache.path = path;
    cache.stamp = stamp;
    cache.config = *config;
  } else {
    cache.stamp.reset();
  }
  return config;
}

}  // namespace

std::optional<std::string> check_caller_quota(store::AuditDb& db, std::string_view caller) {
  auto config = load_for_check(quotas_path());
  // Unlike a missing file, which means no quotas, an unreadable one refuses the call, so a typing
  // error in it does not lift the limits.
  if (!config) {
    log::warn("zelk::cmds::serve", "[quota] " + config.error().message());
    return "quota config unusable, refusing calls until it is fixed: " + config.error().message();
  }
  const auto limit = config->limit_for(caller);
  if (!limit) return std::nullopt;
  std::uint64_t used = 0;
  if (auto usage = store::usage_by_caller_since(db, store::local_midnight_ms())) {
    for (const auto& [peer, tokens] : *usage)
      if (peer == caller) used = tokens;
  }
  // The comparison is strict: with a limit of 1000, 999 tokens pass and 1000 do not. The size of
  // the coming call is not known here, so that call may carry the total past the limit.
  if (used < *limit) return std::nullopt;
  const std::string id(caller);
  const std::string head = id.substr(0, 16);
  // For an id of six bytes or fewer the subtraction is avoided, since size() is unsigned and would
  // wrap around. The shortened form is for reading; the suggested command carries the full id.
  const std::string tail = id.size() > 6 ? id.substr(id.size() - 6) : id;
  const std::uint64_t raised =
      *limit > UINT64_MAX / 2 ? UINT64_MAX : *limit * 2;  // the suggestion, kept in range
  return "quota exhausted for peer " + head + "…" + tail + " (" + std::to_string(used) + "/" +
         std::to_string(*limit) + " tokens today). operator can raise via `zelk quota set --peer " +
         id + " --daily-tokens " + std::to_string(raised) + "`";
}

Result<void> run(const std::optional<::zelk::cmds::QuotaCommand>& command, const std::string& api,
                 std::ostream& out) {
  if (!command || std::holds_alternative<::zelk::cmds::QuotaShow>(*command)) return show(api, out);
  if (const auto* s = std::get_if<::zelk::cmds::QuotaSet>(&*command)) return set(*s, out);
  // std::get throws on any other alternative, so a new subcommand needs its own branch above.
  return unset(std::get<::zelk::cmds::QuotaUnset>(*command), out);
}

int run(const ::zelk::cmds::Quota& args) {
  auto done = run(args.command, args.api, zelk::cli::out_stream());
  zelk::cli::out_stream().flush();
  if (done) return 0;
  zelk::cli::err_stream() << "Error: " << done.error().message() << "\n";
  return 1;
}

}  // namespace zelk::cli::cmds::quota
