// The self-update against a real npm registry on loopback (Verdaccio): `zelk update` and its
// dist tags, `update --apply` and its exit statuses, the daemon's poller upgrading and
// handing over to the new build, the rollback of a wrong build, a package whose integrity
// does not match, and the version hint's cache.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/daemon_pid.h"
#include "cli/daemon_support.h"
#include "cli/registry_support.h"
#include "cli/version_hint.h"
#include "core/files.h"

namespace zelk::registry_test {
namespace {

namespace fs = std::filesystem;
using daemon_test::Child;
using daemon_test::curl;
using daemon_test::run_zelk;
using daemon_test::slurp;
using daemon_test::wait_until;
using namespace std::chrono_literals;

// Returns null when Verdaccio is absent, which the macro below turns into a skipped test.
// Otherwise the caller owns a registry of its own, so packages published by one test are not seen
// by another.
std::unique_ptr<Registry> start_registry() {
  if (!verdaccio_program()) return nullptr;
  return std::make_unique<Registry>();
}
// A macro because GTEST_SKIP returns from the enclosing function and `reg` has to be declared in
// the test's own scope. It expands to several statements, so it belongs at the top level of a test
// body, not under an unbraced `if`.
#define REGISTRY_OR_SKIP(reg)  \
  auto reg = start_registry(); \
  if (!reg) GTEST_SKIP() << "verdaccio is not installed (scripts/install-deps.sh installs it)"

// Replaces any earlier content and creates missing parent directories. The stream is closed before
// the permissions change, so an executable file can be started as soon as this returns.
void put_file(const fs::path& p, const std::string& text, bool exec = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  if (exec) fs::permissions(p, fs::perms::owner_all);
}

// The npm side of a test: a prefix, a cache and an empty user configuration of its own.
struct NpmScope {
  test::TempDir dir;
  // Held by reference: the registry has to outlive the scope, since env() asks it for its URL on
  // every call.
  const Registry& reg;
  explicit NpmScope(const Registry& r) : reg(r) { put_file(dir / "npmrc", ""); }
  fs::path prefix() const { return dir / "prefix"; }
  std::vector<std::string> env() const {
    // npm reads `npm_config_*` variables as settings, so nothing here touches the user's own
    // prefix, cache or npmrc. A test may append a second value for a name when the list goes
    // through run_updating(), where the later one wins.
    return {"npm_config_prefix=" + prefix().string(),
            "npm_config_cache=" + (dir / "cache").string(),
            "npm_config_userconfig=" + (dir / "npmrc").string(),
            "npm_config_registry=" + reg.url() + "/",
            "ZELK_NPM_REGISTRY=" + reg.url(),
            "npm_config_update_notifier=false",
            "npm_config_fund=false",
            "npm_config_audit=false"};
  }
};

// Puts the version in the file name, so several builds can share one directory. The tests check
// that `marker` does not exist to show that a published program was not run.
std::string wrapper_file(const fs::path& dir, const std::string& version, const fs::path& marker) {
  fs::path p = dir / ("wrapper-" + version);
  put_file(p, wrapper_script(version, marker), true);
  return p.string();
}

TEST(UpdateCommandRegistry, DistTagsAndVersionComparison) {
  REGISTRY_OR_SKIP(reg);
  test::TempDir work;
  fs::path marker = work / "ran";
  const std::string pkg = "@tavirel/zelk";
  // The first publication carries the same version as the build under test, so `update` has
  // nothing to offer.
  ASSERT_EQ(reg->publish(pkg, "0.1.0-alpha.83", wrapper_file(work.path(), "0.1.0-alpha.83", marker),
                         "latest")
                .exit_code,
            0);
  std::vector<std::string> env{"ZELK_NPM_REGISTRY=" + reg->url()};
  auto same = run_zelk(work.path(), {"update"}, env);
  EXPECT_EQ(same.exit_code, 0) << same.err;
  EXPECT_NE(same.out.find("local version: 0.1.0-alpha.83 (@tavirel/zelk, channel=latest)\n"
                          "querying npm registry...\nchannel latest published: 0.1.0-alpha.83\n"
                          "✅ already up-to-date\n"),
            std::string::npos)
      << same.out;

  // Three more versions under three tags: a newer alpha on `latest`, a higher release on `beta`
  // and a lower release on `old`. The runs below differ mainly in which tag they ask for.
  ASSERT_EQ(reg->publish(pkg, "0.1.0-alpha.84", wrapper_file(work.path(), "0.1.0-alpha.84", marker),
                         "latest")
                .exit_code,
            0);
  ASSERT_EQ(
      reg->publish(pkg, "1.0.0-beta.1", wrapper_file(work.path(), "1.0.0-beta.1", marker), "beta")
          .exit_code,
      0);
  ASSERT_EQ(reg->publish(pkg, "0.0.9-alpha.90", wrapper_file(work.path(), "0.0.9-alpha.90", marker),
                         "old")
                .exit_code,
            0);
  // The registry is given with a trailing slash here, and the suggested npm command has to repeat
  // it as given, with neither a second slash nor a missing one.
  auto newer = run_zelk(work.path(), {"update"}, {"ZELK_NPM_REGISTRY=" + reg->url() + "/"});
  EXPECT_EQ(newer.exit_code, 0);
  EXPECT_NE(newer.out.find("new version available: 0.1.0-alpha.83 → 0.1.0-alpha.84 (minor skew)"),
            std::string::npos)
      << newer.out;
  EXPECT_NE(
      newer.out.find("  npm install -g @tavirel/zelk@latest --registry " + reg->url() + "/\n"),
      std::string::npos)
      << newer.out;

  auto beta =
      run_zelk(work.path(), {"update"}, {"ZELK_NPM_REGISTRY=" + reg->url(), "ZELK_NPM_TAG=beta"});
  // 0.1.0 to 1.0.0 changes the major number, hence "major break", whereas alpha.83 to alpha.84
  // above was reported as "minor skew".
  EXPECT_NE(beta.out.find("channel beta published: 1.0.0-beta.1\nnew version available: "
                          "0.1.0-alpha.83 → 1.0.0-beta.1 (major break)"),
            std::string::npos)
      << beta.out;
  // A higher alpha number on a lower release is not an upgrade.
  auto old =
      run_zelk(work.path(), {"update"},
               {"ZELK_NPM_REGISTRY=" + reg->url(), "ZELK_NPM_TAG= ", "ZELK_UPDATE_CHANNEL=old"});
  // ZELK_NPM_TAG holds a single space and is treated as unset, so ZELK_UPDATE_CHANNEL chooses the
  // tag. 0.0.9 is below 0.1.0, which decides the comparison before 90 and 83 are looked at.
  EXPECT_NE(old.out.find(
                "⚠️  local 0.1.0-alpha.83 is ahead of npm latest 0.0.9-alpha.90 (dev build?)"),
            std::string::npos)
      << old.out;
  auto none =
      run_zelk(work.path(), {"update"}, {"ZELK_NPM_REGISTRY=" + reg->url(), "ZELK_NPM_TAG=nosuch"});
  // A tag that does not exist is reported as not yet published and is not an error, so the status
  // stays 0.
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_NE(none.out.find("📦 @tavirel/zelk@nosuch not published yet"), std::string::npos)
      << none.out;
  auto other = run_zelk(work.path(), {"update", "--pkg", "zelk-unknown"}, env);
  EXPECT_NE(other.out.find("📦 zelk-unknown@latest not published yet"), std::string::npos);
  // Plain HTTP to anything but loopback is refused before any request.
  auto far = run_zelk(work.path(), {"update", "--registry", "http://192.0.2.1:4873"}, env);
  EXPECT_EQ(far.exit_code, 1);
  EXPECT_NE(far.err.find("uses plain HTTP"), std::string::npos) << far.err;
  // Without `--apply` the command only reports: after all these runs no published program has been
  // executed.
  EXPECT_FALSE(fs::exists(marker));
}

TEST(UpdateCommandRegistry, StatusAndCheckReachTheDaemonsAdminRoutes) {
  test::TempDir home;
  // No daemon on the configured port: a message and status 0.
  std::uint16_t port = daemon_test::free_port();
  // The client finds the daemon's port through this file in its HOME, so writing a port with no
  // listener is enough to simulate a stopped daemon.
  put_file(home / ".zelk" / "config.json", "{\"apiPort\": " + std::to_string(port) + "}");
  auto gone = run_zelk(home.path(), {"update", "--status"});
  EXPECT_EQ(gone.exit_code, 0);
  EXPECT_NE(gone.out.find("daemon at http://127.0.0.1:" + std::to_string(port) +
                          "/admin/auto-update unreachable: "),
            std::string::npos)
      << gone.out;
  auto gone_check = run_zelk(home.path(), {"update", "--status", "--check"});
  EXPECT_NE(gone_check.out.find("/admin/auto-update/check unreachable"), std::string::npos);

  // A live daemon of the same HOME answers both with its status, through the admin token.
  daemon_test::Daemon d({}, {}, home.path());
  // Points the client at the live daemon; the file still named the port without a listener.
  put_file(home / ".zelk" / "config.json", "{\"apiPort\": " + std::to_string(d.api_port()) + "}");
  auto live = run_zelk(home.path(), {"update", "--status"});
  EXPECT_EQ(live.exit_code, 0);
  // The exit status is 0 with and without a daemon, so only the text tells the two cases apart.
  EXPECT_EQ(live.out.find("unreachable"), std::string::npos) << live.out;
  EXPECT_NE(live.out.find("current_version"), std::string::npos) << live.out;
  auto live_check = run_zelk(home.path(), {"update", "--status", "--check"});
  EXPECT_EQ(live_check.exit_code, 0);
  EXPECT_NE(live_check.out.find("check_attempts"), std::string::npos) << live_check.out;
  // Without the token the guard refuses.
  auto refused = daemon_test::curl(
      {"-s", "-o", "/dev/null", "-w", "%{http_code}", d.url("/admin/auto-update")});
  EXPECT_EQ(refused.out, "403");
}

// The systemctl stand-in first on PATH: "show" answers from `show_reply` (exit 1 when empty),
// "restart" exits with `restart_exit`; every call is recorded.
fs::path systemctl_stand_in(const fs::path& dir, const std::string& show_reply, int restart_exit) {
  // The script searches all its arguments because options such as `--user` come before the verb.
  // The first `show` or `restart` decides the exit status, and a call with neither ends with 1.
  // `show_reply` becomes a printf format inside single quotes: a `\n` in it turns into a line
  // break, and it must contain no quote or stray percent sign.
  fs::path bin = dir / "standin-bin";
  std::string script =
      "#!/bin/sh\necho \"$@\" >> '" + (dir / "systemctl-calls").string() +
      "'\nfor a in \"$@\"; do case \"$a\" in\n"
      "  show) " +
      (show_reply.empty() ? std::string("exit 1") : "printf '" + show_reply + "'; exit 0") +
      ";;\n  restart) exit " + std::to_string(restart_exit) + ";;\nesac; done\nexit 1\n";
  put_file(bin / "systemctl", script, true);
  return bin;
}

// zelk with the self-update allowed (the common test environment opts out of it).
test::ProcessOutput run_updating(const fs::path& home, const std::vector<std::string>& args,
                                 const std::vector<std::string>& extra_env, int timeout) {
  // These words are arguments of `/usr/bin/env`, whose order matters: `-u` first, then the
  // assignments, then the command. `-u` removes the variable altogether, because even an empty
  // value opts out, as the first case of ExitStatusesOfApply shows.
  std::vector<std::string> full{"-u", "ZELK_NO_AUTO_UPDATE", "HOME=" + home.string(),
                                "ZELK_NO_DEFAULT_BOOTSTRAP=1", "ZELK_EMBED_URL=http://127.0.0.1:9"};
  // Placed after the defaults so that a caller's value for the same name replaces them.
  full.insert(full.end(), extra_env.begin(), extra_env.end());
  // `timeout` sends SIGTERM after the given seconds and SIGKILL five seconds later if that did not
  // help. A run cut off this way ends with 124 or 137, which no test here takes for an exit status
  // of `--apply`.
  for (std::string word : {"/usr/bin/timeout", "-k", "5"}) full.push_back(word);
  full.push_back(std::to_string(timeout));
  full.push_back(test::zelk_binary());
  full.insert(full.end(), args.begin(), args.end());
  return test::run_process("/usr/bin/env", full);
}

// Takes the list by value, so the caller's copy stays unchanged and each case can start from the
// same base. The rest of PATH is kept because npm still has to be found.
std::vector<std::string> with_path(std::vector<std::string> env, const fs::path& first) {
  env.push_back("PATH=" + first.string() + ":" + std::getenv("PATH"));
  return env;
}

TEST(UpdateApplyWithSystemctlStandIn, ExitStatusesOfApply) {
  REGISTRY_OR_SKIP(reg);
  test::TempDir work;
  fs::path marker = work / "ran";
  fs::path script_marker = work / "install-script-ran";
  const std::string pkg = "zelk-apply";
  // The last argument is an install script that would create `script_marker`, which lets the test
  // see whether npm ran package scripts.
  ASSERT_EQ(reg->publish(pkg, "0.1.0-alpha.84", wrapper_file(work.path(), "0.1.0-alpha.84", marker),
                         "latest", "touch '" + script_marker.string() + "'")
                .exit_code,
            0);
  NpmScope npm_scope(*reg);
  auto env = npm_scope.env();
  env.push_back("ZELK_PACKAGE_NAME=" + pkg);
  fs::path installed = npm_scope.prefix() / "bin" / "zelk";

  // 2: opted out (even with an empty value), nothing installed.
  auto e2 = env;
  e2.push_back("ZELK_NO_AUTO_UPDATE=");
  auto opted = run_updating(work.path(), {"update", "--apply"}, e2, 120);
  EXPECT_EQ(opted.exit_code, 2) << opted.out << opted.err;
  EXPECT_NE(opted.err.find("[update] ZELK_NO_AUTO_UPDATE is set; refusing to dispatch supervisor "
                           "restart."),
            std::string::npos);
  EXPECT_FALSE(fs::exists(installed));

  // 1: npm fails (its prefix is a file).
  auto e1 = env;
  put_file(work / "not-a-dir", "x");
  // The second value for the prefix wins over the one from NpmScope. It lies below a regular file,
  // so npm cannot create the directory and the installation fails.
  e1.push_back("npm_config_prefix=" + (work / "not-a-dir" / "p").string());
  auto failed = run_updating(work.path(), {"update", "--apply"}, e1, 300);
  EXPECT_EQ(failed.exit_code, 1) << failed.out << failed.err;
  EXPECT_NE(failed.err.find("[update] npm install failed (exit "), std::string::npos) << failed.err;

  // 0: installed, no service manager found (the stand-in's show fails).
  auto no_sup = with_path(env, systemctl_stand_in(work / "a", "", 0));
  // An empty reply makes `show` exit with 1, which counts as having no service manager. The
  // installation still succeeds with 0 and the user is told how to restart by hand.
  auto ok = run_updating(work.path(), {"update", "--apply"}, no_sup, 300);
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("--registry " + reg->url() + " --ignore-scripts\n"), std::string::npos)
      << ok.out;
  EXPECT_NE(ok.out.find("✅ installed zelk-apply@0.1.0-alpha.84\n"), std::string::npos);
  EXPECT_NE(ok.out.find("no launchctl/systemd supervisor detected; restart manually:\n  zelk stop "
                        "&& zelk start\n"),
            std::string::npos);
  ASSERT_TRUE(fs::exists(installed));
  EXPECT_FALSE(fs::exists(script_marker)) << "install scripts ran";
  EXPECT_FALSE(fs::exists(marker));

  // 4: the service manager's restart fails.
  std::string unit =
      "LoadState=loaded\\nActiveState=active\\nMainPID=1\\nExecStart=/usr/bin/zelk serve\\n";
  // `show` now describes a loaded, active unit that runs zelk, so the command goes on to restart
  // it and meets status 3. The package is already installed from the previous case; the run still
  // has to get past npm to reach the restart.
  auto sup_fail = with_path(env, systemctl_stand_in(work / "b", unit, 3));
  auto dispatch_failed = run_updating(work.path(), {"update", "--apply"}, sup_fail, 300);
  EXPECT_EQ(dispatch_failed.exit_code, 4) << dispatch_failed.out << dispatch_failed.err;
  EXPECT_NE(dispatch_failed.err.find("[update] supervisor restart dispatch failed: systemctl "
                                     "restart zelk.service (scope=user) exit exit status: 3"),
            std::string::npos)
      << dispatch_failed.err;
  EXPECT_NE(slurp(work / "b" / "systemctl-calls").find("--user restart zelk.service"),
            std::string::npos);
  auto state = nlohmann::json::parse(slurp(work / ".zelk" / "auto_update_state.json"));
  // A failed dispatch is stored under the same word as a failed verification. The exit status, 4
  // here and 5 in the next test, is what separates them.
  EXPECT_EQ(state["restart_dispatch_state"], "verify_failed");
}

TEST(UpdateApplyWithSystemctlStandIn, VerificationFailureEndsWithFive) {
  REGISTRY_OR_SKIP(reg);
  test::TempDir work;
  fs::path marker = work / "ran";
  ASSERT_EQ(reg->publish("zelk-verify", "0.1.0-alpha.84",
                         wrapper_file(work.path(), "0.1.0-alpha.84", marker), "latest")
                .exit_code,
            0);
  NpmScope npm_scope(*reg);
  auto env = npm_scope.env();
  env.push_back("ZELK_PACKAGE_NAME=zelk-verify");
  std::uint16_t port = daemon_test::free_port();
  // Nothing listens on this port, and that is what makes the verification fail.
  put_file(work / ".zelk" / "config.json", "{\"apiPort\": " + std::to_string(port) + "}");
  std::string unit =
      "LoadState=loaded\\nActiveState=active\\nMainPID=1\\nExecStart=/usr/bin/zelk serve\\n";
  // The restart claims success with status 0 but starts nothing. The unit's main process is 1
  // while the port has no listener, which gives the `Some(1)` and `None` in the expected message.
  auto sup = with_path(env, systemctl_stand_in(work / "s", unit, 0));
  auto out = run_updating(work.path(), {"update", "--apply"}, sup, 280);
  EXPECT_EQ(out.exit_code, 5) << out.out << out.err;
  EXPECT_NE(
      out.err.find("restart verification failed: supervisor PID Some(1) != LISTEN PID None\n\n"
                   "manual recovery:\n  systemctl --user restart zelk.service"),
      std::string::npos)
      << out.err;
  auto state = nlohmann::json::parse(slurp(work / ".zelk" / "auto_update_state.json"));
  EXPECT_EQ(state["restart_dispatch_state"], "verify_failed");
  EXPECT_EQ(state["last_restart_verify"]["ok"], false);
}

TEST(UpdateApplyWithSystemctlStandIn, BrokenIntegrityIsNeverInstalledOrRun) {
  REGISTRY_OR_SKIP(reg);
  test::TempDir work;
  fs::path marker = work / "ran";
  ASSERT_EQ(reg->publish("zelk-broken", "0.1.0-alpha.84",
                         wrapper_file(work.path(), "0.1.0-alpha.84", marker), "latest")
                .exit_code,
            0);
  // Has to follow publish(), as it alters the version already stored in the registry.
  reg->break_integrity("zelk-broken", "0.1.0-alpha.84");
  NpmScope npm_scope(*reg);
  auto env = with_path(npm_scope.env(), systemctl_stand_in(work / "s", "", 0));
  env.push_back("ZELK_PACKAGE_NAME=zelk-broken");
  auto out = run_updating(work.path(), {"update", "--apply"}, env, 300);
  EXPECT_EQ(out.exit_code, 1) << out.out << out.err;
  EXPECT_NE(out.err.find("integrity mismatch"), std::string::npos) << out.err;
  // The mismatch has to stop the update before npm puts anything into the prefix, so even the link
  // to the program is absent.
  EXPECT_FALSE(fs::exists(npm_scope.prefix() / "bin" / "zelk"));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(UpdateApplyWithSystemctlStandIn, RestartedBySupervisorAndVerifiedEndsWithZero) {
  REGISTRY_OR_SKIP(reg);
  test::TempDir work;
  const std::string pkg = "zelk-verified";
  // A program that can really serve is needed here, not the small wrapper, because the
  // verification asks the restarted daemon for its version.
  ASSERT_EQ(reg->publish(pkg, "0.1.0-alpha.84", zelk_with_version(work.path(), "0.1.0-alpha.84"),
                         "latest")
                .exit_code,
            0);
  NpmScope npm_scope(*reg);
  std::uint16_t port = daemon_test::free_port();
  put_file(work / ".zelk" / "config.json", "{\"apiPort\": " + std::to_string(port) + "}");
  // The stand-in's restart starts the installed program as the unit's main process; its show
  // reports that process and the program.
  fs::path bin = work / "standin-bin";
  fs::path pid_file = work / "unit.pid";
  put_file(bin / "systemctl",
           "#!/bin/sh\necho \"$@\" >> '" + (work / "systemctl-calls").string() +
               "'\nprog=$(readlink -f '" + (npm_scope.prefix() / "bin" / "zelk").string() +
               "')\nfor a in \"$@\"; do case \"$a\" in\n"
               "  show) printf 'LoadState=loaded\\nActiveState=active\\nMainPID=%s\\nExecStart=%s "
               "serve\\n' \"$(cat '" +
               pid_file.string() +
               "' 2>/dev/null || echo 0)\" \"$prog\"; exit 0;;\n"
               "  restart) \"$prog\" serve --port 0 --api-port " +
               std::to_string(port) + " > '" + (work / "unit.log").string() +
               "' 2>&1 < /dev/null &\n    echo $! > '" + pid_file.string() +
               "'; exit 0;;\nesac; done\nexit 1\n",
           true);
  auto env = with_path(npm_scope.env(), bin);
  env.push_back("ZELK_PACKAGE_NAME=" + pkg);
  auto out = run_updating(work.path(), {"update", "--apply"}, env, 280);
  // Read before the checks, which are EXPECTs rather than ASSERTs so that a failed one does not
  // return early. The started daemon outlives the update command, and the last line of the test
  // has to end it.
  auto unit_pid = daemon::parse_pid_text(slurp(pid_file));
  EXPECT_EQ(out.exit_code, 0) << out.out << out.err << slurp(work / "unit.log");
  EXPECT_NE(out.out.find("dispatching supervisor restart...\nverifying restart (supervisor PID + "
                         "LISTEN PID + /info)...\n✅ upgraded to 0.1.0-alpha.84; "
                         "supervisor-owned + verified\n"),
            std::string::npos)
      << out.out;
  EXPECT_NE(slurp(work / "systemctl-calls").find("--user restart zelk.service"), std::string::npos);
  auto state = nlohmann::json::parse(slurp(work / ".zelk" / "auto_update_state.json"));
  EXPECT_EQ(state["restart_dispatch_state"], "verified");
  EXPECT_EQ(state["last_restart_verify"]["ok"], true);
  EXPECT_EQ(state["last_restart_verify"]["agent_version_observed"], "0.1.0-alpha.84");
  if (unit_pid) ::kill(*unit_pid, SIGKILL);
}

// ---- the daemon's poller ----

// A daemon run from the program that npm installed into the scope's prefix, with the poller on.
struct InstalledDaemon {
  test::TempDir home;
  std::uint16_t port = daemon_test::free_port();
  // Optional because the process can start only once the constructor has put `env` together.
  // Declared after `home`, so it is destroyed before the directory it runs in.
  std::optional<Child> child;
  std::vector<std::string> env;

  InstalledDaemon(const NpmScope& scope, const std::string& pkg, std::vector<std::string> extra) {
    env = scope.env();
    env.push_back("HOME=" + home.path().string());
    env.push_back("ZELK_PACKAGE_NAME=" + pkg);
    env.push_back("ZELK_NO_DEFAULT_BOOTSTRAP=1");
    env.push_back("ZELK_EMBED_URL=http://127.0.0.1:9");
    // The prefix comes first so that looking up `zelk` by name finds the copy npm installed, not
    // one already on the machine.
    env.push_back("PATH=" + (scope.prefix() / "bin").string() + ":" + std::getenv("PATH"));
    env.insert(env.end(), extra.begin(), extra.end());
    // Starts the installed program rather than the test build. The API port is fixed in the
    // arguments, which the successor inherits, so info() reaches whichever of the two daemons is
    // serving.
    child.emplace(
        home.path(),
        std::vector<std::string>{"serve", "--port", "0", "--api-port", std::to_string(port)}, env,
        "daemon", (scope.prefix() / "bin" / "zelk").string());
  }
  ~InstalledDaemon() {
    // The daemon that took over runs in its own session: end it by its pid file.
    auto text = slurp(home / ".zelk" / "daemon.pid");
    // Without a hand-over the file names the child itself, which is left to Child. After one it
    // names a process that Child does not know and that would otherwise keep running after the
    // test.
    if (auto pid = daemon::parse_pid_text(text); pid && *pid != child->pid()) ::kill(*pid, SIGKILL);
  }
  std::string info() const {
    return curl({"-s", "http://127.0.0.1:" + std::to_string(port) + "/info"}).out;
  }
  std::string agent_version() const {
    // Parsing with exceptions off gives a discarded value for an empty or partial reply. During
    // the hand-over nobody may answer, so such a reply becomes an empty version and the caller's
    // polling simply goes on.
    auto j = nlohmann::json::parse(info(), nullptr, false);
    if (!j.is_object() || !j.contains("agentVersion")) return "";
    return j["agentVersion"].get<std::string>();
  }
  std::string logs() const { return child->out() + child->err(); }
};

// npm installs the first build into the prefix; returns the path of the installed program
// file (inside the package directory).
fs::path install_first(const NpmScope& scope, const std::string& pkg, const std::string& version) {
  auto out = npm({"install", "-g", pkg + "@" + version, "--ignore-scripts"}, scope.env());
  EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
  // npm puts a link into `bin`; resolving it gives the file that an upgrade replaces and whose
  // hash the tests compare. It throws if the installation left no program there.
  return fs::canonical(scope.prefix() / "bin" / "zelk");
}

TEST(AutoUpdatePollerRegistry, FindsUpgradesAndHandsOverToTheNewDaemon) {
  REGISTRY_OR_SKIP(reg);
  test::TempDir work;
  const std::string pkg = "zelk-handover";
  // The test build itself is published under the version it reports, so the installed daemon knows
  // itself as alpha.83.
  ASSERT_EQ(reg->publish(pkg, "0.1.0-alpha.83", test::zelk_binary(), "latest").exit_code, 0);
  NpmScope scope(*reg);
  fs::path program = install_first(scope, pkg, "0.1.0-alpha.83");
  // Published before the daemon starts, so its first check can already find the newer version.
  ASSERT_EQ(reg->publish(pkg, "0.1.0-alpha.84", zelk_with_version(work.path(), "0.1.0-alpha.84"),
                         "latest")
                .exit_code,
            0);
  InstalledDaemon d(scope, pkg, {"ZELK_LOG=info"});
  pid_t old_pid = d.child->pid();
  // The version from `/info` changes only after the whole chain has run: check, download,
  // installation, restart and the new daemon listening on the old port. Hence the long limit.
  bool upgraded = wait_until([&] { return d.agent_version() == "0.1.0-alpha.84"; }, 150s);
  ASSERT_TRUE(upgraded) << d.logs();
  // The old daemon handed over and ended; the one answering now is another process.
  EXPECT_TRUE(d.child->wait(30s).has_value()) << d.logs();
  auto pid = daemon::parse_pid_text(slurp(d.home / ".zelk" / "daemon.pid"));
  ASSERT_TRUE(pid);
  EXPECT_NE(*pid, old_pid);
  // The new daemon is the installed program's absolute path with the original arguments.
  std::string expected_cmdline;
  // The kernel ends every argument in `cmdline` with a NUL byte. It is appended as a one-character
  // string, because a "\0" literal would count as empty and add nothing.
  for (const std::string& word :
       {program.string(), std::string("serve"), std::string("--port"), std::string("0"),
        std::string("--api-port"), std::to_string(d.port)})
    expected_cmdline += word + std::string(1, '\0');
  EXPECT_EQ(slurp(fs::path("/proc") / std::to_string(*pid) / "cmdline"), expected_cmdline);
  // The restart state crossed the process change.
  auto state = nlohmann::json::parse(slurp(d.home / ".zelk" / "auto_update_state.json"));
  EXPECT_EQ(state["pending_upgrade_target"], "0.1.0-alpha.84");
  EXPECT_EQ(state["restart_dispatch_state"], "dispatched");
  // The new process read it at its start and checks the hand-over it names.
  EXPECT_TRUE(wait_until(
      [&] {
        // The successor's message is looked for in the output captured from the first process, so
        // the new daemon has to keep writing to the same streams.
        return d.logs().find(
                   "[auto-update] post-boot verify for "
                   "pending_upgrade_target=0.1.0-alpha.84") != std::string::npos;
      },
      20s))
      << d.logs();
  // The backup of the old program survives npm replacing the package directory.
  EXPECT_EQ(sha256_of(d.home / ".zelk" / "zelk.backup"), sha256_of(test::zelk_binary()));
}

TEST(AutoUpdatePollerRegistry, WrongVersionIsRolledBack) {
  REGISTRY_OR_SKIP(reg);
  test::TempDir work;
  fs::path marker = work / "ran";
  const std::string pkg = "zelk-wrong";
  ASSERT_EQ(reg->publish(pkg, "0.1.0-alpha.83", test::zelk_binary(), "latest").exit_code, 0);
  NpmScope scope(*reg);
  fs::path program = install_first(scope, pkg, "0.1.0-alpha.83");
  // Taken before the daemon starts, as the reference for the restored program.
  std::string before = sha256_of(program);
  // Published as alpha.84, but the program reports alpha.840.
  ASSERT_EQ(reg->publish(pkg, "0.1.0-alpha.84",
                         wrapper_file(work.path(), "0.1.0-alpha.840", marker), "latest")
                .exit_code,
            0);
  // The reported `0.1.0-alpha.840` begins with the expected `0.1.0-alpha.84`, so a comparison by
  // prefix or substring would wrongly accept it.
  InstalledDaemon d(scope, pkg, {"ZELK_LOG=info"});
  bool rolled_back = wait_until(
      [&] {
        // Either of two messages counts as noticing the wrong version.
        return d.logs().find("post-install version mismatch") != std::string::npos ||
               d.logs().find("version mismatch after install") != std::string::npos;
      },
      150s);
  ASSERT_TRUE(rolled_back) << d.logs();
  fs::path backup = d.home / ".zelk" / "zelk.backup";
  // Polled because the message may be logged before the old program is back in place. Equality
  // with the backup alone would not show that the backup was right, so the next check compares
  // with the hash taken at the start.
  ASSERT_TRUE(wait_until([&] { return sha256_of(program) == sha256_of(backup); }, 10s));
  EXPECT_EQ(sha256_of(program), before);
  EXPECT_EQ(d.agent_version(), "0.1.0-alpha.83");  // the old daemon still serves
  // An empty result after the short wait means the process has not ended.
  EXPECT_FALSE(d.child->wait(100ms).has_value());
  EXPECT_FALSE(fs::exists(marker));
}

TEST(AutoUpdatePollerRegistry, BrokenIntegrityIsNeverRun) {
  REGISTRY_OR_SKIP(reg);
  test::TempDir work;
  fs::path marker = work / "ran";
  const std::string pkg = "zelk-tampered";
  ASSERT_EQ(reg->publish(pkg, "0.1.0-alpha.83", test::zelk_binary(), "latest").exit_code, 0);
  NpmScope scope(*reg);
  fs::path program = install_first(scope, pkg, "0.1.0-alpha.83");
  std::string before = sha256_of(program);
  ASSERT_EQ(reg->publish(pkg, "0.1.0-alpha.84", wrapper_file(work.path(), "0.1.0-alpha.84", marker),
                         "latest")
                .exit_code,
            0);
  // Only alpha.84 is altered, after alpha.83 has been installed, so the first installation is
  // unaffected.
  reg->break_integrity(pkg, "0.1.0-alpha.84");
  InstalledDaemon d(scope, pkg, {"ZELK_LOG=info"});
  bool refused =
      wait_until([&] { return d.logs().find("integrity mismatch") != std::string::npos; }, 120s);
  ASSERT_TRUE(refused) << d.logs();
  // An unchanged hash shows that the refused package did not replace the installed program, and
  // the old daemon goes on answering with its own version.
  EXPECT_EQ(sha256_of(program), before);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(d.agent_version(), "0.1.0-alpha.83");
}

// ---- the version hint ----

template <class T>
T run_hint(boost::asio::awaitable<T> body) {
  // Runs one coroutine to its end on a context of its own. run() returns when no work is left, so
  // the future is ready by then, and get() hands back the result or rethrows what the coroutine
  // threw.
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(body), boost::asio::use_future);
  io.run();
  return fut.get();
}

TEST(VersionHintRegistry, StaleCacheRefreshedInTheBackground) {
  REGISTRY_OR_SKIP(reg);
  test::TempDir work;
  fs::path marker = work / "ran";
  ASSERT_EQ(reg->publish("zelk-hint", "0.1.0-alpha.84",
                         wrapper_file(work.path(), "0.1.0-alpha.84", marker), "latest")
                .exit_code,
            0);
  // A stale cache (two days old) that still names the running version.
  auto cache = work / ".zelk" / "version-check.json";
  // The time is in seconds: 2 * 86400 = 172800 seconds ago. The cached version equals the running
  // one, so a later alpha.84 can only come from a refresh.
  put_file(cache, R"({"latest":"0.1.0-alpha.83","checked_at":)" +
                      std::to_string(cli::version_hint::now_secs() - 2 * 86400) +
                      R"(,"registry":"x","pkg":"zelk-hint"})");
  // The daemon's start-up refreshes it in the background.
  std::uint16_t port = daemon_test::free_port();
  auto env = daemon_test::base_env(work.path());
  // Drops any registry entry of the common environment, so that exactly one remains after the next
  // line.
  std::erase_if(env, [](const std::string& v) { return v.starts_with("ZELK_NPM_REGISTRY="); });
  env.push_back("ZELK_NPM_REGISTRY=" + reg->url() + "/");
  env.push_back("ZELK_PACKAGE_NAME=zelk-hint");
  Child daemon(work.path(), {"serve", "--port", "0", "--api-port", std::to_string(port)}, env);
  // The refresh runs beside the daemon's start-up, so the file is polled rather than read once.
  ASSERT_TRUE(
      wait_until([&] { return slurp(cache).find("0.1.0-alpha.84") != std::string::npos; }, 30s))
      << slurp(cache) << daemon.err();
  auto refreshed = nlohmann::json::parse(slurp(cache));
  EXPECT_EQ(refreshed["registry"], reg->url() + "/");  // as configured, slash kept
  EXPECT_GE(refreshed["checked_at"].get<std::int64_t>(), cli::version_hint::now_secs() - 60);

  // The REPL's hint from the fresh cache, without asking the registry (it is pointed away).
  std::string old_home = std::getenv("HOME");
  ::setenv("HOME", work.path().c_str(), 1);
  ::setenv("ZELK_NPM_REGISTRY", "http://127.0.0.1:9", 1);
  // The hint runs inside the test process, which is why HOME and the registry were set with
  // setenv. The captured text has to equal the hint line exactly, so any other output on stderr,
  // such as a complaint about the unreachable registry, would fail the test.
  testing::internal::CaptureStderr();
  run_hint(cli::version_hint::show_version_hint());
  std::string shown = testing::internal::GetCapturedStderr();
  EXPECT_EQ(shown, cli::version_hint::hint_line("0.1.0-alpha.83", "0.1.0-alpha.84"));
  // A stale cache makes the REPL ask the registry itself.
  put_file(cache, R"({"latest":"0.1.0-alpha.83","checked_at":5,"registry":"x","pkg":"p"})");
  ::setenv("ZELK_NPM_REGISTRY", reg->url().c_str(), 1);
  ::setenv("ZELK_PACKAGE_NAME", "zelk-hint", 1);
  // A check time of 5 is seconds after the epoch, so the cache is long stale. It names the running
  // version, so alpha.84 in the hint has to come from the registry, which the environment now
  // points to again.
  testing::internal::CaptureStderr();
  run_hint(cli::version_hint::show_version_hint());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            cli::version_hint::hint_line("0.1.0-alpha.83", "0.1.0-alpha.84"));
  ::setenv("HOME", old_home.c_str(), 1);
  ::unsetenv("ZELK_NPM_REGISTRY");
  ::unsetenv("ZELK_PACKAGE_NAME");
}

}  // namespace
}  // namespace zelk::registry_test
