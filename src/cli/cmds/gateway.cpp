/*
 * Keeps a list of gateway entries in a JSON file and runs one child process per entry for as long
 * as the host is up. The list, add and remove commands work on the file alone: each loads the
 * whole list, and add and remove write it back whole. start_supervisors reads the same file once,
 * so later edits do not reach supervisors that are already running. It starts one detached
 * coroutine per entry, and each of them spawns its program, waits for it to end and starts it
 * again after a growing delay. One shared shutdown flag, polled by all of them, is what ends these
 * loops.
 */
#include "cli/cmds/gateway.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/cmds/gateway_args.h"
#include "codec/codec.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"

namespace zelk::cli::cmds::gateway {

using codec::field;

ZELK_DEFINE_STRUCT(GatewayEntry, "GatewayEntry", field("name", &GatewayEntry::name),
                   field("platform", &GatewayEntry::platform),
                   field("env", &GatewayEntry::env).or_default());

ZELK_DEFINE_STRUCT(GatewayConfig, "GatewayConfig",
                   field("gateways", &GatewayConfig::gateways).or_default());

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr const char* kNpmScope = "@tavirel";
// Unsigned 64-bit to match `delay` in supervise_gateway, since std::min needs both arguments of
// one type.
constexpr std::uint64_t kMaxDelaySecs = 60;
// Sets how late a raised shutdown flag may be noticed, both while a child runs and during a
// restart delay.
constexpr auto kPoll = std::chrono::milliseconds(100);

fs::path gateways_path() {
  return core::zelk_home() / "gateways.json";
}

// Encoding the path as a JSON string adds the quotes and escapes special characters, for use in
// error messages.
std::string quoted(const fs::path& p) {
  return codec::to_json(p.string());
}

void err_text(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// Width counts bytes. Longer text is kept whole rather than cut, so it pushes the later columns to
// the right.
std::string pad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// The entry's environment from the --env values: "KEY=VAL" split at the first "=", or a
// bare "KEY" whose value is taken from this process's environment (so a token need not be
// typed on the command line).
Result<std::map<std::string, std::string>> env_map(const std::vector<std::string>& pairs) {
  std::map<std::string, std::string> env;
  for (const auto& p : pairs) {
    auto eq = p.find('=');
    // Only the first "=" splits, so "A=b=c" gives A the value "b=c" and "A=" gives it an empty
    // one. When a key is repeated, the last pair wins.
    if (eq != std::string::npos) {
      env[p.substr(0, eq)] = p.substr(eq + 1);
      continue;
    }
    // An empty argument skips the lookup and ends in the same error as a name that is not set.
    const char* value = p.empty() ? nullptr : std::getenv(p.c_str());
    if (!value) return Error("--env must be KEY=VAL (or KEY set in the environment), got: " + p);
    env[p] = value;
  }
  return env;
}

// Waits `d`, or less when shutdown is asked for; true when it was.
asio::awaitable<bool> wait_or_shutdown(std::chrono::steady_clock::duration d,
                                       const std::shared_ptr<GatewayShutdown>& shutdown) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const auto end = std::chrono::steady_clock::now() + d;
  // The flag is tested before the clock, so a request made before the call returns true at once,
  // even for a zero wait.
  while (!shutdown->requested.load()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) co_return false;
    // Sleeps in slices so the flag is looked at in between: a wait of 250 ms takes slices of about
    // 100, 100 and 50 ms.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(end - now, kPoll));
    // The error code keeps a failed wait from throwing. It is not read, because the loop decides
    // by the flag and the clock alone.
    boost::system::error_code ec;
    auto waiting = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(waiting);
  }
  co_return true;
}

}  // namespace

Result<std::vector<GatewayEntry>> load_gateways() {
  const fs::path path = gateways_path();
  std::error_code ec;
  (void)fs::status(path, ec);
  // No file yet means no gateways, which lets the first add start from an empty list. A file that
  // exists but cannot be read or parsed is an error instead, so add and remove stop before they
  // overwrite it.
  if (ec || !fs::exists(path, ec)) return std::vector<GatewayEntry>{};
  auto text = zelk::read_file(path);
  if (!text) return std::move(text).error().context("read " + quoted(path));
  auto config = codec::from_json<GatewayConfig>(*text);
  if (!config) return std::move(config).error().context("parse " + quoted(path));
  return std::move(config->gateways);
}

Result<void> save_gateways(const std::vector<GatewayEntry>& entries) {
  ZELK_TRY(core::ensure_zelk_home());
  const fs::path path = gateways_path();
  GatewayConfig config{entries};
  std::string text = codec::to_json_pretty(config);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Private mode because the entries' env values can be tokens. The write replaces the whole list,
  // so callers must pass every entry they want to keep.
  auto written = zelk::write_file_atomic(path, text, zelk::FileMode::private_);
  if (!written) return std::move(written).error().context("write " + quoted(path));
  return {};
}

Result<void> run(const zelk::cmds::Gateway& args) {
  if (std::holds_alternative<zelk::cmds::GatewayList>(args.command)) {
    auto entries_r = load_gateways();
    if (!entries_r) return std::move(entries_r).error();
    auto& entries = *entries_r;
    if (entries.empty()) {
      std::printf(
          "(no gateways registered)\nadd one with: zelk gateway add <platform> --env "
          "KEY=VAL …\n");
      return {};
    }
    std::string out = pad("NAME", 20) + " " + pad("PLATFORM", 14) + " ENV KEYS\n";
    for (const auto& e : entries) {
      std::string keys;
      // Prints the key names only; the values may be secrets and stay out of the listing.
      for (const auto& [k, v] : e.env) keys += (keys.empty() ? "" : ",") + k;
      out += pad(e.name, 20) + " " + pad(e.platform, 14) + " " + keys + "\n";
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return {};
  }
  if (const auto* add = std::get_if<zelk::cmds::GatewayAdd>(&args.command)) {
    // Without a name the platform serves as one, so a second gateway on the same platform needs an
    // explicit name.
    const std::string name = add->name.value_or(add->platform);
    auto env_r = env_map(add->env_pairs);
    if (!env_r) return std::move(env_r).error();
    auto& env = *env_r;
    auto entries_r = load_gateways();
    if (!entries_r) return std::move(entries_r).error();
    auto& entries = *entries_r;
    GatewayEntry entry{name, add->platform, std::move(env)};
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const GatewayEntry& e) { return e.name == name; });
    // With force the old entry is replaced as a whole and keeps its place in the list. Its env is
    // not merged, so keys that are not given again are gone.
    if (same != entries.end()) {
      if (!add->force)
        return Error("gateway `" + name + "` already exists; pass --force to overwrite");
      *same = std::move(entry);
    } else {
      entries.push_back(std::move(entry));
    }
    ZELK_TRY(save_gateways(entries));
    std::printf(
        "✓ saved gateway `%s` (platform: %s)\n  binary expected on PATH: zelk-gateway-%s\n  "
        "install it with: npm i -g %s/zelk-gateway-%s\n  it will start automatically next time "
        "you run `zelk serve`.\n",
        name.c_str(), add->platform.c_str(), add->platform.c_str(), kNpmScope,
        add->platform.c_str());
    return {};
  }
  // List and add have returned by now. std::get throws on any other alternative, so a new
  // subcommand needs its own branch above this line.
  const auto& remove = std::get<zelk::cmds::GatewayRemove>(args.command);
  auto entries_r = load_gateways();
  if (!entries_r) return std::move(entries_r).error();
  auto& entries = *entries_r;
  auto removed =
      std::erase_if(entries, [&](const GatewayEntry& e) { return e.name == remove.name; });
  // Returns before saving, so an unknown name leaves the file untouched.
  if (removed == 0) return Error("no gateway named `" + remove.name + "`");
  ZELK_TRY(save_gateways(entries));
  std::printf("✓ removed gateway `%s`\n", remove.name.c_str());
  return {};
}

// Builds the child's variables in order: a fixed set of names copied from this process if they are
// set, then the ZELK_ ones, then the entry's own. The result is a plain list, so a name in the
// entry's env that also occurs earlier appears twice.
std::vector<std::pair<std::string, std::string>> child_environment(
    const GatewayEntry& entry, const std::string& api_base,
    const std::optional<std::string>& token) {
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* name :
       {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "TERM", "TMPDIR",
        "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "SSL_CERT_DIR"})
    if (const char* v = std::getenv(name)) env.emplace_back(name, v);
  env.emplace_back("ZELK_API", api_base);
  if (token) env.emplace_back("ZELK_GATEWAY_TOKEN", *token);
  env.emplace_back("ZELK_GATEWAY_ID", entry.name);
  for (const auto& [k, v] : entry.env) env.emplace_back(k, v);
  return env;
}

// Parameters are taken by value because the coroutine runs detached and outlives its caller's
// variables; its frame has to own them. It returns only once shutdown is requested, and a failed
// spawn is retried like an exit, so a program installed later is picked up without a restart.
asio::awaitable<void> supervise_gateway(GatewayEntry entry, std::string api_base,
                                        std::optional<std::string> token,
                                        std::shared_ptr<GatewayShutdown> shutdown) {
  const std::string program = "zelk-gateway-" + entry.platform;
  const std::string tag = "[gateway:" + entry.name + "] ";
  std::uint64_t delay = 1;
  while (!shutdown->requested.load()) {
    core::process::SpawnOptions options;
    options.program = program;
    options.env = child_environment(entry, api_base, token);
    options.in = core::process::Stdio::null;
    options.new_session = true;  // its helpers go with it when it is killed
    auto spawned = core::process::Process::spawn(options);
    if (!spawned) {
      err_text(tag + "spawn `" + program + "` failed: " + spawned.error().message() +
               "\n  install it: npm i -g " + kNpmScope + "/zelk-gateway-" + entry.platform + "\n");
    } else {
      core::process::Process child = std::move(*spawned);
      err_text(tag + "up (pid=Some(" + std::to_string(child.pid()) + "))\n");
      // Tested for presence, not for its number: an exit status of 0 still counts as ended.
      std::optional<int> ended;
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer timer(ex);
      // try_wait comes first, so a child that has already ended is recorded even if shutdown is
      // requested at the same moment. Awaiting the timer between polls leaves the executor free
      // for the other supervisors.
      while (!(ended = child.try_wait()) && !shutdown->requested.load()) {
        timer.expires_after(kPoll);
        boost::system::error_code ec;
        auto waiting = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(waiting);
      }
      // Still empty here means the loop stopped because of the flag, with the child running. The
      // kill goes to the whole group, which new_session set apart from this process, and the wait
      // afterwards collects the child.
      if (!ended) {
        err_text(tag + "shutdown signal — killing\n");
        child.signal_group(SIGKILL);
        (void)child.wait();
        co_return;
      }
      if (*ended != 0)
        err_text(tag + "exited with " + core::process::status_wording(*ended) + "; restarting in " +
                 std::to_string(delay) + "s\n");
      else
        err_text(tag + "exited cleanly; restarting in " + std::to_string(delay) + "s\n");
    }
    auto waiting = wait_or_shutdown(std::chrono::seconds(delay), shutdown);
    if (co_await std::move(waiting)) co_return;
    // The delays run 1, 2, 4, 8, 16, 32 and then 60 seconds, since 64 is capped. The value is not
    // reset after a successful start, so a child that ran for hours still waits the delay reached
    // before.
    delay = std::min(delay * 2, kMaxDelaySecs);
  }
}

// Returns the flag as soon as the supervisors are launched, without waiting for any child. The
// caller raises `requested` on it to stop them all.
asio::awaitable<std::shared_ptr<GatewayShutdown>> start_supervisors(
    std::string api_base, std::optional<std::string> token) {
  auto shutdown = std::make_shared<GatewayShutdown>();
  auto entries = load_gateways();
  // A broken config is reported but does not fail the caller, which gets a valid flag that no
  // supervisor is watching.
  if (!entries) {
    err_text("[gateway-sup] load config failed: " + entries.error().message() + "\n");
    co_return shutdown;
  }
  auto ex = co_await asio::this_coro::executor;
  for (auto& entry : *entries)
    asio::co_spawn(ex, supervise_gateway(std::move(entry), api_base, token, shutdown),
                   asio::detached);
  co_return shutdown;
}

}  // namespace zelk::cli::cmds::gateway
