/*
 * Compares the running version with the one an npm channel publishes and, when asked, installs it
 * and restarts the daemon. `run` first turns status requests over to the daemon's admin endpoint;
 * otherwise it queries the registry, orders the two versions and either prints the upgrade command
 * or hands over to `apply`. `apply` depends on its order: verify the package, install it, find the
 * supervisor, dispatch the restart, then check the result. Progress of the restart is recorded
 * through the auto-update module at each stage. Version parsing and ordering stand apart from all
 * this and do no I/O.
 */
#include "cli/cmds/update.h"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/admin_auth.h"
#include "cli/auto_update/auto_update.h"
#include "cli/auto_update/detail.h"
#include "cli/cmds/daemon.h"
#include "cli/daemon_fmt.h"
#include "cli/std_streams.h"
#include "core/env.h"
#include "core/process.h"
#include "core/version.h"
#include "http/client.h"

namespace zelk::cmds::update {

namespace asio = boost::asio;
namespace au = zelk::cli::auto_update;

namespace {

std::optional<std::uint64_t> read_number(std::string_view piece) {
  return parse_unsigned(piece);
}

// -1, 0, 1 by precedence.
int compare(const ParsedVersion& a, const ParsedVersion& b) {
  // The three core numbers decide first, from major to patch; pre-release identifiers matter only
  // when all three are equal.
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // A version without a pre-release part ranks above one with it, so 1.0.0 is newer than
  // 1.0.0-rc.1.
  if (!a.pre && !b.pre) return 0;
  if (!a.pre) return 1;
  if (!b.pre) return -1;
  const auto& pa = *a.pre;
  const auto& pb = *b.pre;
  // Identifiers are compared in pairs up to the shorter list, and the first difference decides.
  // Numbers compare as numbers: alpha.10 is above alpha.9, although as text "10" would sort before
  // "9".
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    const auto& x = pa[i];
    const auto& y = pb[i];
    if (x.index() != y.index()) return x.index() == 0 ? -1 : 1;  // numeric ranks lower
    if (x.index() == 0) {
      auto nx = std::get<0>(x), ny = std::get<0>(y);
      if (nx != ny) return nx < ny ? -1 : 1;
    } else {
      int c = std::get<1>(x).compare(std::get<1>(y));
      if (c != 0) return c < 0 ? -1 : 1;
    }
  }
  // When all shared identifiers match, the longer list ranks higher: alpha.1 is above alpha.
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

// Flushing at each call puts the message out before a child process or a long wait begins.
void out(const std::string& text) {
  zelk::cli::out_stream() << text << std::flush;
}
void err(const std::string& text) {
  zelk::cli::err_stream() << text << std::flush;
}

// An explicit argument wins over the environment, here and for the package name below.
std::string registry_base(const Update& args) {
  if (args.registry) return *args.registry;
  return au::registry_from_env();
}
std::string package_name(const Update& args) {
  if (args.pkg) return *args.pkg;
  return au::package_name_from_env();
}

// Asks the local daemon for its update status, or with `check` tells it to look now, which is why
// that case is a POST. A daemon that is down, lacks the endpoint or answers with another status
// outside 2xx is reported in text and still gives exit status 0. An Error is left for a client
// that cannot be built and a body that is not JSON.
asio::awaitable<Result<int>> status_request(const Update& args) {
  std::uint16_t port = daemon::config_api_port();
  bool check = args.check;
  std::string path = check ? "/admin/auto-update/check" : "/admin/auto-update";
  std::string url = daemon_fmt("http://127.0.0.1:{}{}", port, path);
  auto made = http::Client::create({.timeout = std::chrono::seconds(5)});
  if (!made)
    co_return std::move(made).error().context("build the HTTP client for the status request");
  http::Headers headers;
  // Without a readable token the request still goes out, just without the header; a refusal then
  // shows up as an HTTP status below.
  if (auto token = admin_auth::read_admin_token()) headers.set("X-Zelk-Admin-Token", *token);
  auto req = http::client_request(check ? "POST" : "GET", url, headers);
  auto sending = made->send(req);
  auto res = co_await std::move(sending);
  if (!res) {
    out(
        daemon_fmt("daemon at {} unreachable: {}\n(start the daemon with `zelk start` or `zelk "
                   "serve --api-port {}`)\n",
                   url, res.error().message(), port));
    co_return 0;
  }
  if (res->status == 404) {
    out("your daemon does not expose /admin/auto-update; please restart to pick up alpha.76 CLI "
        "compatibility\n");
    co_return 0;
  }
  if (res->status < 200 || res->status >= 300) {
    err(daemon_fmt("[update] {} returned HTTP {}\n", path, res->status));
    co_return 0;
  }
  // The ordered variant keeps the members in the order the daemon sent them when they are printed
  // again. With exceptions turned off, bad input gives a discarded value instead of a throw.
  auto body = nlohmann::ordered_json::parse(res->body, nullptr, false);
  if (body.is_discarded()) co_return Error("not JSON").context("parse status body");
  if (body.is_object()) {
    auto it = body.find("manual_recovery_hint");
    if (it != body.end() && it->is_string() && !it->get<std::string>().empty()) {
      err("⚠ manual recovery required (alpha.80 §3.3 hint):\n");
      std::string hint = it->get<std::string>();
      std::size_t pos = 0;
      // Indents the hint line by line and drops a carriage return at a line's end, so "a\r\nb"
      // prints as two clean lines. The test is `<=` because a position equal to the size is still
      // valid for `substr`: a hint that ends in a newline gives one last line holding only the
      // indent.
      while (pos <= hint.size()) {
        auto nl = hint.find('\n', pos);
        std::string line = hint.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        err("    " + line + "\n");
        if (nl == std::string::npos) break;
        pos = nl + 1;
      }
      err("\n");
    }
  }
  // The JSON goes to stdout while the hint went to stderr, so the output can be piped into a JSON
  // reader.
  out(body.dump(2) + "\n");
  co_return 0;
}

// True when the supervisor's own record says its job is not running although some process listens
// on port 7878. For launchd and systemd, a known process id or an unknown state gives false, so a
// missing reading is not taken for an orphan. For example, a unit with no main pid and state
// "inactive" goes on to the port test, while "active" does not.
bool observed_unowned_orphan(const au::DetectedSupervisor& sup) {
  if (const auto* j = std::get_if<au::LaunchdJob>(&sup)) {
    if (j->pid || !j->state || j->state->find("not running") == std::string::npos) return false;
  } else if (const auto* u = std::get_if<au::SystemdUnit>(&sup)) {
    if (u->main_pid || !u->active_state || *u->active_state == "active") return false;
  } else if (const auto* w = std::get_if<au::WinswService>(&sup)) {
    if (w->state && au::looks_running(*w->state)) return false;
  } else {
    return false;
  }
  return au::find_listen_pid(7878).has_value();
}

// Installs the published version and restarts the daemon under its supervisor. Exit statuses: 0
// for a verified restart or when no supervisor exists, 1 for a failed verification or install, 2
// when the environment forbids it, 3 when only a manual restart is possible, 4 when the dispatch
// fails, 5 when the restarted daemon does not verify. With 3, 4 and 5 the new package is already
// installed. If npm cannot be started, the result is an Error.
asio::awaitable<Result<int>> apply(const std::string& package, const std::string& registry,
                                   const std::string& published) {
  // Only the presence of the variable counts: setting it to "0" blocks the update too.
  if (std::getenv("ZELK_NO_AUTO_UPDATE")) {
    err("[update] ZELK_NO_AUTO_UPDATE is set; refusing to dispatch supervisor restart.\nunset the "
        "env var if you want `zelk update --apply` to install + restart.\n");
    co_return 2;
  }
  std::string target = package + "@" + published;
  // Only a package that matches its dist.integrity is installed, and without its scripts.
  std::filesystem::path work =
      std::filesystem::temp_directory_path() / daemon_fmt("zelk-update-{}", ::getpid());
  auto fetching = au::fetch_verified_tarball(registry, package, published, work);
  auto verified = co_await std::move(fetching);
  if (!verified) {
    err(daemon_fmt("[update] package verification failed: {}; nothing installed\n",
                   verified.error().message()));
    co_return 1;
  }
  // npm gets the path of the verified file, not a package name, so it installs the very archive
  // that was checked and does not fetch that package again.
  auto args = au::npm_install_args(verified->file.string(), registry);
  std::string joined;
  // The joined string is for display only. npm receives the arguments as a list, so a path with
  // spaces needs no quoting.
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  out(daemon_fmt("\nrunning: npm {}\n", joined));
  core::process::SpawnOptions o{.program = "npm", .args = args};
  auto spawned = core::process::Process::spawn(o);
  if (!spawned) co_return std::move(spawned).error().context("spawn npm");
  // Blocks until npm ends. The work directory must stay until then because npm reads the archive
  // from it; a failure to delete it afterwards is ignored and does not turn a good install into a
  // failed one.
  int status = spawned->wait();
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  // An exit code has meaning only after a normal exit, so that is tested first; an npm killed by a
  // signal counts as a failure.
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    err(
        daemon_fmt("[update] npm install failed (exit {}); aborting BEFORE supervisor restart "
                   "dispatch\n",
                   core::process::exit_code(status)));
    co_return 1;
  }
  out("\n");
  out(daemon_fmt("✅ installed {}\n", target));

  // Detection runs on the blocking pool so that it does not hold up the event loop.
  auto detecting = au::detail::on_blocking_pool([] { return au::detect_supervisor(); });
  au::DetectedSupervisor sup = co_await std::move(detecting);
  if (std::holds_alternative<au::NoSupervisor>(sup)) {
    out("no launchctl/systemd supervisor detected; restart manually:\n");
    out("  zelk stop && zelk start\n");
    co_return 0;
  }
  // This has to be observed before the restart, which changes both the supervisor's record and the
  // listening process. The finding is saved at once, so the status still shows it afterwards.
  bool orphan = observed_unowned_orphan(sup);
  au::detail::change_status(
      [orphan](au::AutoUpdateStatus& s) { s.supervisor_unowned_orphan_before_restart = orphan; });
  co_await au::persist_restart_state();
  if (orphan)
    out("⚠️  supervisor reports state=not running while :7878 has a LISTEN PID — observed "
        "supervisor-unowned orphan (will dispatch restart to recover ownership)\n");
  au::RestartStrategy strategy = au::choose_restart_strategy(sup);
  // The state becomes "pending_dispatch" before the supervisor is asked for anything, and
  // "dispatched" or "verify_failed" once the dispatch has answered.
  auto pending = au::set_restart_dispatch_state("pending_dispatch");
  co_await std::move(pending);
  auto noting = au::note_restart_attempt(strategy);
  co_await std::move(noting);
  // No restart is attempted here. The outcome is filled in by hand so that the hint and the stored
  // record take the same path as after a failed verification.
  if (std::holds_alternative<au::ManualOnly>(strategy)) {
    au::RestartVerifyOutcome outcome;
    outcome.reason = "uid mismatch with discovered LaunchAgent domain";
    err(au::manual_recovery_hint(sup, outcome) + "\n");
    err("\nor restart daemon the old way:\n  zelk stop && zelk start\n");
    auto storing = au::store_verify_outcome(outcome);
    co_await std::move(storing);
    co_return 3;
  }
  out("\ndispatching supervisor restart...\n");
  auto dispatched = au::restart_via_supervisor(strategy);
  if (!dispatched) {
    err(daemon_fmt("[update] supervisor restart dispatch failed: {}\n",
                   dispatched.error().message()));
    err("\nfallback — restart daemon manually:\n");
    err("  zelk stop && zelk start\n");
    auto failing = au::set_restart_dispatch_state("verify_failed");
    co_await std::move(failing);
    co_return 4;
  }
  auto marking = au::set_restart_dispatch_state("dispatched");
  co_await std::move(marking);
  out("verifying restart (supervisor PID + LISTEN PID + /info)...\n");
  std::uint16_t port = daemon::config_api_port();
  // A successful dispatch says only that the request went through. This step checks the daemon on
  // its API port against the version just installed, and its outcome is stored whether good or
  // bad.
  auto verifying = au::verify_restart(port, published);
  au::RestartVerifyOutcome outcome = co_await std::move(verifying);
  auto storing = au::store_verify_outcome(outcome);
  co_await std::move(storing);
  if (outcome.ok) {
    out(daemon_fmt("✅ upgraded to {}; supervisor-owned + verified\n", published));
    co_return 0;
  }
  err(au::manual_recovery_hint(sup, outcome) + "\n");
  err("\nor restart daemon the old way:\n  zelk stop && zelk start\n");
  co_return 5;
}

}  // namespace

// Never fails: a core part that is missing or not a number becomes 0, so "1.2" equals 1.2.0. As an
// example, " v1.2.3-alpha.7+b5" gives 1, 2, 3 and the identifiers "alpha" (text) and 7 (number).
ParsedVersion parse_version(std::string_view text) {
  ParsedVersion v;
  std::string t(text);
  auto b = t.find_first_not_of(" \t\r\n\v\f");
  t = b == std::string::npos ? "" : t.substr(b, t.find_last_not_of(" \t\r\n\v\f") - b + 1);
  while (!t.empty() && t.front() == 'v') t.erase(0, 1);
  // Build metadata is cut before the search for a dash because it may contain one: 1.0.0+a-b has
  // no pre-release part.
  if (auto plus = t.find('+'); plus != std::string::npos) t.resize(plus);
  std::string core = t;
  // Only the first dash separates; later ones belong to the identifiers, so "1.0.0-rc-1.2" gives
  // "rc-1" and 2.
  if (auto dash = t.find('-'); dash != std::string::npos) {
    core = t.substr(0, dash);
    std::vector<ParsedVersion::Identifier> ids;
    std::string_view pre = std::string_view(t).substr(dash + 1);
    for (;;) {
      auto dot = pre.find('.');
      std::string_view piece = pre.substr(0, dot);
      if (auto n = read_number(piece))
        ids.emplace_back(*n);
      else
        ids.emplace_back(std::string(piece));
      if (dot == std::string_view::npos) break;
      pre = pre.substr(dot + 1);
    }
    v.pre = std::move(ids);
  }
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  std::string_view rest = core;
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    *parts[i] = read_number(piece).value_or(0);
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return v;
}

bool version_gt(std::string_view a, std::string_view b) {
  return compare(parse_version(a), parse_version(b)) > 0;
}

// Versions that differ only in build metadata are the same here, since parsing drops it.
bool same_version(const ParsedVersion& a, const ParsedVersion& b) {
  if (a.major != b.major || a.minor != b.minor || a.patch != b.patch) return false;
  if (!a.pre || !b.pre) return !a.pre && !b.pre;
  return *a.pre == *b.pre;
}

// The arguments are taken by value and so live in the coroutine's frame. The helpers receive
// references to them and to the locals, which is valid because each helper is awaited before this
// frame ends.
asio::awaitable<Result<int>> run(Update args) {
  if (args.check || args.status) {
    auto asking = status_request(args);
    co_return co_await std::move(asking);
  }
  std::string package = package_name(args);
  std::string registry = registry_base(args);
  std::string channel = au::npm_dist_tag();
  out(daemon_fmt("local version: {} ({}, channel={})\n", kVersion, package, channel));
  out("querying npm registry...\n");
  // The address is checked before any request is made to it, and a rejected one ends the command
  // with an Error.
  if (auto allowed = au::check_registry_url(registry); !allowed)
    co_return std::move(allowed).error();
  // The registry answers package/tag with the manifest of the version that tag points to, so one
  // request is enough to learn the published version.
  std::string url = au::registry_url(registry, package + "/" + channel);
  http::Client client;
  auto getting = client.get(url);
  auto res = co_await std::move(getting);
  if (!res) co_return std::move(res).error().context("GET " + url);
  if (res->status == 404) {
    out(
        daemon_fmt("📦 {}@{} not published yet — either the package is brand-new or the `{}` "
                   "channel is empty\n",
                   package, channel, channel));
    co_return 0;
  }
  if (res->status < 200 || res->status >= 300) {
    err(
        daemon_fmt("[update] failed to query npm registry; check network or ZELK_NPM_REGISTRY "
                   "env (HTTP {})\n",
                   res->status));
    co_return 1;
  }
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  if (body.is_discarded()) co_return Error("not JSON").context("parse npm version body");
  // The type is tested first because `get<std::string>` throws on any other kind of value.
  if (!body.is_object() || !body.contains("version") || !body["version"].is_string())
    co_return Error(daemon_fmt("npm tag={} response missing .version field", channel));
  std::string published = body["version"].get<std::string>();
  out(daemon_fmt("channel {} published: {}\n", channel, published));
  ParsedVersion local_v = parse_version(kVersion);
  ParsedVersion pub_v = parse_version(published);
  // Equality is settled first, so a published version that is not greater in the next test can
  // only be older than the local one.
  if (same_version(local_v, pub_v)) {
    out("✅ already up-to-date\n");
    co_return 0;
  }
  if (!version_gt(published, kVersion)) {
    out(daemon_fmt("⚠️  local {} is ahead of npm latest {} (dev build?)\n", kVersion,
                   published));
    co_return 0;
  }
  // Anything below a major change is called "minor skew": 1.2.3 to 1.2.4 as well as 1.2.3 to
  // 1.3.0.
  out(daemon_fmt("new version available: {} → {} ({})\n", kVersion, published,
                 pub_v.major != local_v.major ? "major break" : "minor skew"));
  if (!args.apply) {
    std::string cmd = "install -g " + package + "@latest";
    // A registry other than the default is spelled out, so the pasted command reaches the same one
    // that was queried.
    if (registry != au::default_registry()) cmd += " --registry " + registry;
    out(
        daemon_fmt("\nto upgrade, run:\n  npm {}\nthen restart daemon:\n  zelk stop && zelk "
                   "start\n\nor pass --apply to run npm install for you:\n  zelk update --apply\n",
                   cmd));
    co_return 0;
  }
  auto applying = apply(package, registry, published);
  co_return co_await std::move(applying);
}

}  // namespace zelk::cmds::update
