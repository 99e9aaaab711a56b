// The self-update's parts that run without a registry: version order and checks, the poll
// interval, the registry URL rule, the status body, auto_update_state.json, the restart
// strategy and the service manager's commands (through a stand-in on PATH), the recovery
// text and the backup restore.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/auto_update/auto_update.h"
#include "cli/cmds/update.h"
#include "cli/version_hint.h"
#include "codec/codec.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/log.h"
#include "support/temp_dir.h"

namespace zelk::cli {
namespace {

namespace au = auto_update;
namespace fs = std::filesystem;
using zelk::cmds::update::parse_version;
using zelk::cmds::update::same_version;
using zelk::cmds::update::version_gt;

// Runs a coroutine to its end on a fresh io_context. run() returns once no work is left, so get()
// finds the result ready, or rethrows what the coroutine threw.
template <class T>
T run_au(boost::asio::awaitable<T> body) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(body), boost::asio::use_future);
  io.run();
  return fut.get();
}
// For coroutines without a result; get() is still needed so that an exception reaches the test.
void run_au(boost::asio::awaitable<void> body) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(body), boost::asio::use_future);
  io.run();
  fut.get();
}

// Polls for up to 20 s.
bool daemon_wait(const std::function<bool()>& ready) {
  // The steady clock keeps the limit independent of changes to the wall clock.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return ready();
}

// Log lines the code under test emits.
struct AuLogCapture {
  std::mutex m;
  std::vector<std::string> lines;
  AuLogCapture() {
    // The sink keeps a pointer to this object, so the capture must not be moved or copied while it
    // is installed.
    log::set_sink([this](const log::Event& e) {
      std::lock_guard g(m);
      lines.emplace_back(e.message);
    });
  }
  // Takes the sink out before the lines and the mutex it uses are destroyed. It installs an empty
  // sink and does not bring back an earlier one, so captures must not be nested.
  ~AuLogCapture() { log::set_sink({}); }
  std::string all() {
    std::lock_guard g(m);
    std::string s;
    for (auto& l : lines) s += l + "\n";
    return s;
  }
};

// A temporary HOME for the state directory.
struct AuHomeScope {
  test::TempDir dir;
  std::string old;
  // Saves the old HOME and points the variable at the empty directory. Create this before any call
  // that reads or writes state files.
  AuHomeScope() {
    if (const char* h = std::getenv("HOME")) old = h;
    ::setenv("HOME", dir.path().c_str(), 1);
    // The state file is loaded once per process; clearing the flag lets a test load again from its
    // own HOME.
    au::reset_loaded_flag_for_tests();
  }
  ~AuHomeScope() { ::setenv("HOME", old.c_str(), 1); }
  fs::path state() const { return dir.path() / ".zelk"; }
};

// Creates missing parent directories and replaces the file's content. The stream closes within the
// statement, so the text can be read back at once.
void put_au_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Numeric parts compare as numbers, so alpha.10 is above alpha.9 although the text sorts the other
// way. A release is above its own pre-releases, a longer pre-release is above its prefix, a number
// is below a word, and text after "+" does not count.
TEST(VersionOrder, FullPrecedenceNeverTheAlphaNumberAlone) {
  struct Case {
    const char* a;
    const char* b;
    bool a_gt_b;
  } cases[] = {
      {"0.1.0-alpha.84", "0.1.0-alpha.83", true},
      {"0.1.0-alpha.10", "0.1.0-alpha.9", true},
      {"0.1.0", "0.1.0-alpha.99", true},
      {"0.1.0-alpha.1", "0.1.0-alpha", true},
      {"0.1.0-beta", "0.1.0-alpha.5", true},
      {"0.1.0-alpha.1", "0.1.0-alpha.beta", false},
      {"1.0.0+x", "1.0.0", false},
      {"1.0.0", "1.0.0+x", false},
      {"1.0.0", "0.1.0-alpha.83", true},
      // A lower release with a higher alpha number is a downgrade, not an upgrade.
      {"0.0.9-alpha.90", "0.1.0-alpha.83", false},
      {"0.1.0-alpha.840", "0.1.0-alpha.84", true},
  };
  // Both functions get each pair, so the update command and the automatic update cannot come to
  // order versions differently.
  for (const auto& c : cases) {
    EXPECT_EQ(version_gt(c.a, c.b), c.a_gt_b) << c.a << " vs " << c.b;
    EXPECT_EQ(au::is_newer(c.a, c.b), c.a_gt_b) << c.a << " vs " << c.b;
  }
  // The surrounding blanks and the build text are dropped, and the pre-release splits at the dot
  // into the word "alpha" and the number 83.
  auto v = parse_version("  1.2.3-alpha.83+build.7 ");
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.patch, 3u);
  ASSERT_TRUE(v.pre);
  ASSERT_EQ(v.pre->size(), 2u);
  EXPECT_EQ(std::get<std::string>((*v.pre)[0]), "alpha");
  EXPECT_EQ(std::get<std::uint64_t>((*v.pre)[1]), 83u);
  // A leading "v" is accepted, and a missing patch number reads as 0.
  auto short_v = parse_version("v1.2");
  EXPECT_EQ(short_v.minor, 2u);
  EXPECT_EQ(short_v.patch, 0u);
  EXPECT_FALSE(short_v.pre);
  // Parts that are not numbers become 0 rather than an error, so a caller gets no sign that the
  // text was malformed.
  EXPECT_EQ(parse_version("x.y.z").major, 0u);
  // Equality ignores the "v" prefix and the build text as well.
  EXPECT_TRUE(same_version(parse_version("0.1.0-alpha.83"), parse_version("v0.1.0-alpha.83+b")));
  EXPECT_FALSE(same_version(parse_version("0.1.0-alpha.84"), parse_version("0.1.0-alpha.840")));
}

TEST(VersionCheck, ExactVersionNotASubstring) {
  EXPECT_TRUE(au::version_output_matches("zelk 0.1.0-alpha.84", "0.1.0-alpha.84"));
  EXPECT_TRUE(au::version_output_matches("0.1.0-alpha.84", "0.1.0-alpha.84"));
  // The wanted text is contained in this output, so a substring search would accept the wrong
  // program.
  EXPECT_FALSE(au::version_output_matches("zelk 0.1.0-alpha.840", "0.1.0-alpha.84"));
  EXPECT_FALSE(au::version_output_matches("zelk 0.1.0-alpha.8", "0.1.0-alpha.84"));
  // The same trap at the front: 10.1.0 ends with 0.1.0.
  EXPECT_FALSE(au::version_output_matches("zelk 10.1.0-alpha.84", "0.1.0-alpha.84"));
  EXPECT_EQ(au::alpha_number(" v0.1.0-alpha.84 "), 84u);
  // Only the number directly after "alpha." counts; a further part is ignored.
  EXPECT_EQ(au::alpha_number("0.1.0-alpha.84.1"), 84u);
  EXPECT_EQ(au::alpha_number("0.1.0-alpha.x"), std::nullopt);
  // This is 2 to the power of 32, one more than a 32-bit unsigned number can hold. It gives no
  // value instead of wrapping to 0.
  EXPECT_EQ(au::alpha_number("0.1.0-alpha.4294967296"), std::nullopt);
}

TEST(PollInterval, MalformedIsAnHourAndTinyIsRaisedToTheMinimum) {
  EXPECT_EQ(au::poll_interval_from_text(std::nullopt), 3600u);
  // Parsing is strict: a leading blank, a minus sign, an exponent, a sign alone, an empty text and
  // a number too large for the type all give the default of 3600.
  for (const char* bad : {" 90", "-5", "1e3", "", "+", "99999999999999999999999"})
    EXPECT_EQ(au::poll_interval_from_text(bad), 3600u) << bad;
  EXPECT_EQ(au::poll_interval_from_text("+90"), 90u);
  // 0 and 1 are well formed, so they are raised to the minimum and do not fall back to 3600.
  EXPECT_EQ(au::poll_interval_from_text("0"), au::kMinPollIntervalSecs);
  EXPECT_EQ(au::poll_interval_from_text("1"), au::kMinPollIntervalSecs);
  EXPECT_EQ(au::poll_interval_from_text("7200"), 7200u);
}

TEST(RegistryUrl, PlainHttpOnlyOnLoopback) {
  for (const char* ok : {"https://registry.npmjs.org", "http://127.0.0.1:4873/",
                         "http://localhost:4873", "http://[::1]:4873"})
    EXPECT_TRUE(au::check_registry_url(ok)) << ok;
  // The last entry starts with a loopback address but names another host, so the host has to be
  // compared as a whole and not by its prefix.
  for (const char* bad : {"http://registry.example.com", "http://10.0.0.1:4873", "ftp://x", "",
                          "http://127.0.0.1.evil.example"})
    EXPECT_FALSE(au::check_registry_url(bad)) << bad;
  // All trailing slashes of the base are removed before one is put in, so the path never starts
  // with a double slash.
  EXPECT_EQ(au::registry_url("http://h//", "pkg/latest"), "http://h/pkg/latest");
  ::setenv("ZELK_NPM_TAG", "  ", 1);
  ::setenv("ZELK_UPDATE_CHANNEL", "beta", 1);
  // A tag of blanks only counts as unset, so the channel variable decides.
  EXPECT_EQ(au::npm_dist_tag(), "beta");
  ::unsetenv("ZELK_UPDATE_CHANNEL");
  // The tag is still blank here, and with the channel gone too the default applies.
  EXPECT_EQ(au::npm_dist_tag(), "latest");
  ::unsetenv("ZELK_NPM_TAG");
}

TEST(AutoUpdateStatus, InitialBodyBeforeAnyPoller) {
  AuHomeScope home;
  // The status is shared by the whole process. The zeros and nulls expected here hold because this
  // test runs before the ones that change it.
  auto snap = run_au(au::status_snapshot());
  // Comparing the whole text fixes the order of the keys too, and requires missing values to be
  // written as null, not left out.
  EXPECT_EQ(codec::to_json(snap),
            R"({"enabled":false,"current_version":"0.1.0-alpha.83","latest_seen":null,)"
            R"("last_check_at_ms":null,"last_error":null,"upgrade_in_progress":false,)"
            R"("poll_loop_alive_at_ms":null,"last_poll_started_at_ms":null,)"
            R"("poll_interval_secs":3600,"check_attempts":0,"install_attempts":0,)"
            R"("restart_attempts":0,"last_install_at_ms":null,"last_restart_at_ms":null,)"
            R"("last_restart_strategy":null,"backoff_current_secs":0,"opt_out_reason":null,)"
            R"("binary_path_resolved":null,"supervisor_label":"zelk.service",)"
            R"("restart_dispatch_state":null,"last_restart_verify":null,)"
            R"("supervisor_unowned_orphan_before_restart":false,"pending_upgrade_target":null})");
}

TEST(RestartStateFile, WrittenPrivateWithEveryKeyAndReadBack) {
  AuHomeScope home;
  // Three separate updates. The file read below must hold the values of the first two, so a later
  // update must not reset a field set by an earlier one.
  run_au(au::set_pending_upgrade_target(std::string("0.1.0-alpha.84")));
  run_au(au::set_restart_dispatch_state("pending_dispatch"));
  run_au(au::note_restart_attempt(au::RestartStrategy{au::SpawnDetachFallback{}}));
  auto path = home.state() / "auto_update_state.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits only; the file must be readable and writable by its owner
  // and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = read_file(path).value();
  // Fields that were never set are written as null, so each key is present whatever has happened
  // so far.
  EXPECT_EQ(text,
            "{\n  \"schema_version\": 2,\n  \"restart_dispatch_state\": \"pending_dispatch\",\n"
            "  \"last_restart_verify\": null,\n  \"supervisor_unowned_orphan_before_restart\": "
            "false,\n  \"pending_upgrade_target\": \"0.1.0-alpha.84\",\n  "
            "\"manual_recovery_hint\": null\n}");
  // A finished write must leave no temporary file beside the real one.
  for (const auto& e : fs::directory_iterator(home.state()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".auto_update_state.json.tmp"));
  auto back = au::read_state_file();
  EXPECT_EQ(back.pending_upgrade_target, "0.1.0-alpha.84");
  EXPECT_EQ(back.restart_dispatch_state, "pending_dispatch");
}

TEST(RestartStateFile, BadFilesWarnAndGiveTheEmptyStateKeepingTheFile) {
  AuHomeScope home;
  auto path = home.state() / "auto_update_state.json";
  struct Case {
    std::string text;
    // True when the text must be accepted without a warning. Missing keys, unknown keys and
    // another schema number are fine; a repeated key, a verify record without "ok", a negative
    // pid, a null schema number and text after the object are not.
    bool loads;
  } cases[] = {
      {R"({})", true},
      {R"({"schema_version":7,"restart_dispatch_state":"dispatched","extra":[1]})", true},
      {R"({"restart_dispatch_state":"a","restart_dispatch_state":"b"})", false},
      {R"({"last_restart_verify":{"listen_pid":5}})", false},
      {R"({"last_restart_verify":{"ok":true,"listen_pid":-1}})", false},
      {R"({"schema_version":null})", false},
      {R"({} x)", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    put_au_text(path, c.text);
    // Made anew for each case, so a warning from one text cannot count for the next.
    AuLogCapture logs;
    auto state = au::read_state_file();
    bool warned = logs.all().find("[auto-update] parse ") != std::string::npos;
    EXPECT_EQ(warned, !c.loads) << c.text << "\n" << logs.all();
    if (!c.loads) {
      EXPECT_NE(logs.all().find("falling back to default restart state (file kept for "
                                "forensics)"),
                std::string::npos);
      // The text with the repeated key does carry values, so this shows that nothing from a
      // rejected file is kept.
      EXPECT_FALSE(state.restart_dispatch_state);
      EXPECT_EQ(read_file(path).value(), c.text);  // kept
    }
  }
  fs::remove(path);
  fs::create_directories(path);  // a directory where the file should be: a read error
  AuLogCapture logs;
  (void)au::read_state_file();
  EXPECT_NE(logs.all().find("[auto-update] read "), std::string::npos) << logs.all();
  EXPECT_NE(logs.all().find("using default restart state"), std::string::npos);
}

TEST(RestartStateFile, LoadedOncePerProcessIntoTheStatus) {
  AuHomeScope home;
  auto path = home.state() / "auto_update_state.json";
  put_au_text(path,
              R"({"restart_dispatch_state":"dispatched","pending_upgrade_target":"0.1.0-alpha.84",)"
              R"("supervisor_unowned_orphan_before_restart":true,)"
              R"("last_restart_verify":{"ok":false,"reason":"r"}})");
  // The scope above cleared the loaded flag, so this call reads the file just written.
  run_au(au::init_status_from_disk());
  auto s = run_au(au::status_snapshot());
  EXPECT_EQ(s.restart_dispatch_state, "dispatched");
  EXPECT_EQ(s.pending_upgrade_target, "0.1.0-alpha.84");
  EXPECT_TRUE(s.supervisor_unowned_orphan_before_restart);
  ASSERT_TRUE(s.last_restart_verify);
  EXPECT_EQ(s.last_restart_verify->reason, "r");
  // A second call in this process does not read the file again.
  put_au_text(path, R"({"restart_dispatch_state":"verified"})");
  run_au(au::init_status_from_disk());
  EXPECT_EQ(run_au(au::status_snapshot()).restart_dispatch_state, "dispatched");
  // The second file has no target; the old value surviving shows that the status was left alone.
  EXPECT_EQ(run_au(au::status_snapshot()).pending_upgrade_target, "0.1.0-alpha.84");
}

TEST(RestartStrategy, ChosenFromTheDetectedServiceManager) {
  au::SystemdUnit user;
  user.unit = "zelk.service";
  user.scope = au::UnitScope::user;
  // A copy that differs in scope only, so the two expectations below isolate what the scope
  // changes.
  au::SystemdUnit system = user;
  system.scope = au::UnitScope::system;
  EXPECT_EQ(au::choose_restart_strategy(user),
            au::RestartStrategy(au::SystemctlRestart{"zelk.service", "user"}));
  EXPECT_EQ(au::choose_restart_strategy(system),
            au::RestartStrategy(au::SystemctlRestart{"zelk.service", "system"}));
  EXPECT_EQ(au::choose_restart_strategy(au::NoSupervisor{}),
            au::RestartStrategy(au::SpawnDetachFallback{}));
  // One label in the domain of the user running the test and one in that of the next user id. With
  // uid 1000 these are gui/1000/x and gui/1001/x.
  std::string mine = "gui/" + std::to_string(::getuid()) + "/x";
  std::string other = "gui/" + std::to_string(::getuid() + 1) + "/x";
  EXPECT_EQ(au::choose_restart_strategy(au::LaunchdJob{mine}),
            au::RestartStrategy(au::LaunchctlKickstart{mine}));
  // A job in another user's domain is not restarted from here; it is left to the operator.
  EXPECT_EQ(au::choose_restart_strategy(au::LaunchdJob{other}),
            au::RestartStrategy(au::ManualOnly{}));
  // A user part that is not a number cannot be compared with the own id, and the job is then
  // treated as one's own.
  EXPECT_EQ(au::choose_restart_strategy(au::LaunchdJob{"gui/abc/x"}),
            au::RestartStrategy(au::LaunchctlKickstart{"gui/abc/x"}));
  EXPECT_EQ(au::choose_restart_strategy(au::WinswService{"zelk"}),
            au::RestartStrategy(au::WinswRestart{"zelk", ""}));
  // NoOp succeeds without a service manager, while ManualOnly is reported as an error, so a caller
  // cannot take it for a restart that happened.
  EXPECT_TRUE(au::restart_via_supervisor(au::NoOp{}));
  EXPECT_EQ(au::restart_via_supervisor(au::ManualOnly{}).error().message(),
            "ManualOnly strategy — operator must run the printed command");
}

TEST(SystemdShow, UnitFieldsAndStartProgram) {
  // Covers three reading rules: MainPID=0 means no process and becomes an empty value, the program
  // is taken from the path field inside the braces, and the first of two ExecStart lines wins.
  auto unit = au::parse_systemctl_show(
      "LoadState=loaded\nActiveState=failed\nSubState=failed\nMainPID=0\n"
      "ExecStart={ path=/opt/zelk/bin/zelk ; argv[]=/opt/zelk/bin/zelk serve ; ignore_errors=no "
      "}\nExecStart=/second\n",
      au::UnitScope::system);
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->active_state, "failed");
  EXPECT_FALSE(unit->main_pid);
  EXPECT_EQ(unit->program, "/opt/zelk/bin/zelk");
  // A unit that is not found gives no result at all, which lets detection go on to the next scope.
  EXPECT_FALSE(au::parse_systemctl_show("LoadState=not-found\n", au::UnitScope::user));
  // The plain form without braces yields its first word.
  EXPECT_EQ(au::start_program_of("/usr/bin/zelk serve --api-port 7878"), "/usr/bin/zelk");
  EXPECT_EQ(au::start_program_of(""), std::nullopt);
  EXPECT_TRUE(au::looks_running("Running"));
  EXPECT_FALSE(au::looks_running("stopped"));
}

// A `systemctl` stand-in first on PATH records its arguments and answers as told.
struct SystemctlStandIn {
  test::TempDir dir;
  std::string old_path;
  // The line that records the arguments comes before the body, so a call is logged even when the
  // body exits at once.
  explicit SystemctlStandIn(const std::string& body) {
    put_au_text(dir / "bin" / "systemctl",
                "#!/bin/sh\necho \"$@\" >> '" + (dir / "calls").string() + "'\n" + body);
    fs::permissions(dir / "bin" / "systemctl", fs::perms::owner_all);
    old_path = std::getenv("PATH");
    ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
  }
  ~SystemctlStandIn() { ::setenv("PATH", old_path.c_str(), 1); }
  // The file appears with the first call, so a missing file reads as no calls.
  std::string calls() const {
    auto text = read_file(dir / "calls");
    return text ? *text : std::string();
  }
};

TEST(SupervisedRestartWithSystemctlStandIn, CommandsPerScopeAndFailureText) {
  {
    SystemctlStandIn stand_in("exit 0\n");
    EXPECT_TRUE(au::restart_via_supervisor(au::SystemctlRestart{"zelk.service", "user"}));
    EXPECT_TRUE(au::restart_via_supervisor(au::SystemctlRestart{"zelk.service", "USER"}));
    // Only the exact lower-case "user" adds --user; "USER" ends up as the system-wide command.
    EXPECT_EQ(stand_in.calls(), "--user restart zelk.service\nrestart zelk.service\n");
  }
  SystemctlStandIn failing("echo 'unit zelk.service not found' >&2\nexit 5\n");
  auto r = au::restart_via_supervisor(au::SystemctlRestart{"zelk.service", "system"});
  ASSERT_FALSE(r);
  // The message carries the scope, the exit status and the tool's error output without its final
  // newline.
  EXPECT_EQ(r.error().message(),
            "systemctl restart zelk.service (scope=system) exit exit status: 5: unit "
            "zelk.service not found");
}

TEST(SupervisorDetectionWithSystemctlStandIn, UserScopeFirstThenSystem) {
  // Both answers exit with 0, so detection has to read LoadState and cannot go by the exit status.
  // Only the call with --user is told that the unit is missing.
  SystemctlStandIn stand_in(
      "case \"$1\" in --user) echo LoadState=not-found; exit 0;; esac\n"
      "printf 'LoadState=loaded\\nActiveState=active\\nMainPID=4242\\nExecStart=/usr/bin/zelk "
      "serve\\n'\n");
  auto found = au::detect_supervisor();
  // Gives null if detection settled on another kind of manager, hence the assertion before the
  // pointer is used.
  auto* unit = std::get_if<au::SystemdUnit>(&found);
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->scope, au::UnitScope::system);
  EXPECT_EQ(unit->main_pid, 4242u);
  EXPECT_EQ(au::choose_restart_strategy(found),
            au::RestartStrategy(au::SystemctlRestart{"zelk.service", "system"}));
  // The two calls are matched as one text across the line break, which fixes their order as well
  // as the property list.
  EXPECT_NE(stand_in.calls().find("--user show zelk.service --property=LoadState,ActiveState,"
                                  "SubState,MainPID,FragmentPath,ExecStart\nshow zelk.service"),
            std::string::npos)
      << stand_in.calls();
  // Filled by hand with two different pids: 4242 belongs to the service manager and 99 holds the
  // port, so the hint has to describe 99 as the orphan.
  au::RestartVerifyOutcome outcome;
  outcome.listen_pid = 99;
  outcome.supervisor_pid = 4242;
  outcome.reason = "supervisor PID Some(4242) != LISTEN PID Some(99)";
  // The suggested command has no --user because the unit was found in the system scope.
  EXPECT_EQ(au::manual_recovery_hint(found, outcome),
            "restart verification failed: supervisor PID Some(4242) != LISTEN PID Some(99)\n\n"
            "manual recovery:\n  systemctl restart zelk.service\n\nobserved orphan PID 99 "
            "listening on :7878 (supervisor-unowned).\nif it persists, inspect with: ps -p 99 -o "
            "command= and decide whether to\nterminate manually before re-running `zelk update "
            "--apply`.");
}

TEST(RestoreBackup, PutsTheBackupBackThroughARename) {
  test::TempDir dir;
  auto target = dir / "zelk";
  put_au_text(target, "new program");
  auto backup = dir / "zelk.backup";
  put_au_text(backup, "old program");
  // Only the backup is made executable. The target is not, so the check after the restore shows
  // that the mode came along with the content.
  fs::permissions(backup, fs::perms::owner_all);
  ASSERT_TRUE(au::restore_backup(target, backup));
  EXPECT_EQ(read_file(target).value(), "old program");
  // Reading the backup again also shows that it was copied and not moved away.
  EXPECT_EQ(crypto::sha256_hex(as_bytes(read_file(target).value())),
            crypto::sha256_hex(as_bytes(read_file(backup).value())));
  EXPECT_TRUE((fs::status(target).permissions() & fs::perms::owner_exec) != fs::perms::none);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // no temporary file left
  // A missing backup must fail before the target is touched, as the unchanged content below
  // confirms.
  EXPECT_FALSE(au::restore_backup(target, dir / "missing.backup"));
  EXPECT_EQ(read_file(target).value(), "old program");
}

// What the hand-over re-executes: the program's own path as the kernel names it and the
// arguments after the program's name, as they were at start.
TEST(Invocation, KeptAtStartAsTheProgramPathAndTheArguments) {
  // The 300-character value shows that a long argument is kept whole.
  std::string program = "zelk", word = "call", option = "--peer", value(300, 'p');
  // The pointers lead into the strings above, just as the real argv leads into memory the program
  // can change.
  std::vector<char*> argv{program.data(), word.data(), option.data(), value.data()};
  au::remember_invocation(static_cast<int>(argv.size()), argv.data());
  // Changes the argument after the call. Finding "call" below is only possible if the text was
  // copied.
  word = "changed later";
  // The path comes from the kernel's link and not from the first argument, which is just "zelk"
  // here.
  EXPECT_EQ(au::own_executable(), fs::read_symlink("/proc/self/exe"));
  EXPECT_TRUE(au::own_executable().is_absolute());
  EXPECT_EQ(au::own_arguments(), (std::vector<std::string>{"call", "--peer", value}));
  // A count of 1 is the program name alone. The second call replaces the stored arguments and does
  // not add to them.
  au::remember_invocation(1, argv.data());
  EXPECT_TRUE(au::own_arguments().empty());
  EXPECT_EQ(au::own_executable(), fs::read_symlink("/proc/self/exe"));
}

TEST(VersionHintCache, FreshnessAndLenientReading) {
  AuHomeScope home;
  version_hint::CachedCheck c{"0.1.0-alpha.84", 1000, "http://r/", "p"};
  // The limit is inclusive: an entry is fresh at an age of exactly 86400 s, one day, and stale a
  // second later.
  EXPECT_TRUE(c.fresh(1000 + 86400));
  EXPECT_FALSE(c.fresh(1000 + 86401));
  EXPECT_FALSE(c.fresh(1000 - 3600));  // dated in the future
  ASSERT_TRUE(c.save());
  EXPECT_EQ(read_file(home.state() / "version-check.json").value(),
            "{\n  \"latest\": \"0.1.0-alpha.84\",\n  \"checked_at\": 1000,\n  \"registry\": "
            "\"http://r/\",\n  \"pkg\": \"p\"\n}");
  auto back = version_hint::CachedCheck::load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->latest, "0.1.0-alpha.84");
  // A time with a fraction is not accepted as an integer, so the whole entry counts as absent and
  // no error is raised.
  put_au_text(home.state() / "version-check.json",
              R"({"latest":"x","checked_at":1.5,"registry":"r","pkg":"p"})");
  EXPECT_FALSE(version_hint::CachedCheck::load());
  EXPECT_EQ(version_hint::hint_line("0.1.0-alpha.83", "0.1.0-alpha.84"),
            "📦 [zelk] 有新版可升: 0.1.0-alpha.83 → 0.1.0-alpha.84 （输入 /update 一键升级）\n");
}

TEST(AdminCheck, TwoQuickChecksStartOneAttemptAndAFailureLandsInLastError) {
  AuHomeScope home;
  // A registry that takes connections and never answers until it closes.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one; getsockname below reads back which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections into the backlog without accept(), so a client connects,
  // sends its request and waits.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ::setenv("ZELK_NPM_REGISTRY", url.c_str(), 1);

  // The attempt goes on after trigger_check_now() has returned, so the context needs a thread of
  // its own; run_au would block until the held request ended.
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto check = [&] {
    return boost::asio::co_spawn(io, au::trigger_check_now(), boost::asio::use_future).get();
  };
  auto snapshot = [&] {
    return boost::asio::co_spawn(io, au::status_snapshot(), boost::asio::use_future).get();
  };
  (void)check();
  (void)check();
  // The attempt starts in the background, so its count is polled and not read straight away.
  ASSERT_TRUE(daemon_wait([&] { return snapshot().check_attempts == 1; }));
  ::close(fd);  // the held request fails now
  ASSERT_TRUE(daemon_wait([&] { return snapshot().last_error.has_value(); }));
  auto s = snapshot();
  // Still 1 after the failure: the second check neither started an attempt nor queued one for
  // later.
  EXPECT_EQ(s.check_attempts, 1u);
  EXPECT_FALSE(s.upgrade_in_progress);
  // The error names the registry it tried, so an operator can see which address failed.
  EXPECT_NE(s.last_error->find(url), std::string::npos) << *s.last_error;
  // The lock was given back: the next check starts an attempt again.
  (void)check();
  EXPECT_TRUE(daemon_wait([&] { return snapshot().check_attempts == 2; }));
  guard.reset();
  // Ends run() even if the last attempt is still going; the thread must be joined before the
  // context is destroyed.
  io.stop();
  runner.join();
  ::unsetenv("ZELK_NPM_REGISTRY");
}

}  // namespace
}  // namespace zelk::cli
