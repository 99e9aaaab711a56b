/*
 * Turns a parsed command into the exit status of the process. dispatch() visits the command
 * variant, overload resolution picks the run() for its argument structure, and that calls the
 * handler directly or on a network runtime. finish(), backup_status() and report_failure() fold
 * the outcome into a status: 0 for success, 1 for an error, or the number the handler gave.
 * Commands sent through run_to_exit() do not come back to dispatch(), while those sent through
 * run_on_runtime() do once their coroutine ends. The code also builds the log filter and sink from
 * ZELK_LOG and chooses how many event loops a runtime gets.
 */
#include "cli/dispatch.h"

#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "cli/cmds/auth.h"
#include "cli/cmds/backup.h"
#include "cli/cmds/bootstrap.h"
#include "cli/cmds/chat/chat.h"
#include "cli/cmds/cmd_router.h"
#include "cli/cmds/daemon.h"
#include "cli/cmds/enroll.h"
#include "cli/cmds/entry.h"
#include "cli/cmds/export_.h"
#include "cli/cmds/find.h"
#include "cli/cmds/host_skill.h"
#include "cli/cmds/identity.h"
#include "cli/cmds/import_.h"
#include "cli/cmds/info.h"
#include "cli/cmds/init.h"
#include "cli/cmds/owner.h"
#include "cli/cmds/publish_mcp.h"

// publish, profile, llm-http
#include "cli/cmds/llm_http.h"
#include "cli/cmds/profile.h"
#include "cli/cmds/publish.h"

#include "cli/cmds/reputation.h"
// cap publishing, inspection and bridge commands
#include "cli/cmds/bridge_dispatch.h"
#include "cli/cmds/brindlex_bridge.h"
#include "cli/cmds/capabilities.h"
#include "cli/cmds/cleanup_zombies.h"
#include "cli/cmds/ls.h"
#include "cli/cmds/ps.h"
#include "cli/cmds/publish_backend.h"
#include "cli/cmds/quota.h"
#include "cli/cmds/room.h"
#include "cli/cmds/room/start.h"
#include "cli/cmds/roundtable.h"
#include "cli/cmds/sandbox.h"
#include "cli/cmds/search.h"
#include "cli/cmds/serve.h"
#include "cli/cmds/ship.h"
#include "cli/cmds/slash_commands.h"
#include "cli/cmds/tap.h"
#include "cli/cmds/trace.h"
#include "cli/cmds/transcript.h"
#include "cli/cmds/trust.h"
#include "cli/cmds/update.h"
#include "cli/cmds/visibility_purge.h"
#include "cli/cmds/whoami.h"
#include "cli/cmds/workflow.h"
#include "cli/daemon/room_daemon.h"
#include "cli/mcp.h"
#include "core/datetime.h"
#include "core/log.h"
#include "core/log_filter.h"
#include "net/runtime.h"

// call, task, logs, sessions, action, approvals
#include "cli/cmds/action.h"
#include "cli/cmds/approvals.h"
#include "cli/cmds/call.h"
#include "cli/cmds/delegate.h"
#include "cli/cmds/describe.h"
#include "cli/cmds/doctor.h"
#include "cli/cmds/gateway.h"
#include "cli/cmds/logs.h"
#include "cli/cmds/sessions.h"
#include "cli/cmds/task.h"

// install, agent, agents, soul
#include "cli/cmds/agent.h"
#include "cli/cmds/agents.h"
#include "cli/cmds/install.h"
#include "cli/cmds/soul.h"

// watch, task-tree, inspect tags
#include "cli/cmds/inspect.h"
#include "cli/cmds/status.h"
#include "cli/cmds/watch.h"

namespace zelk::cli {

namespace {

int not_available(const std::string& name) {
  std::fprintf(stderr, "zelk %s: this command is not available yet\n", name.c_str());
  return 1;
}

// Runs a long-lived command (the daemon, the bootstrap node) on the runtime and ends the
// process with its outcome as soon as it returns: what it left running (connections being
// closed, timers) ends with the process instead of being torn down piece by piece.
[[noreturn]] void run_to_exit(std::function<boost::asio::awaitable<Result<void>>()> body);

// --- The dispatch table ------------------------------------------------------------------
// One overload per command whose handler exists; every other command falls to the template
// below. Inside this namespace `cmds::` is zelk::cli::cmds; the argument structures are
// zelk::cmds. A handler that fails must return a non-zero status (report_failure gives 1),
// including the commands whose output is advisory (search, status, doctor, sandbox, share).

template <class T>
int run(T& args, const std::string& name) {
  (void)args;
  // An exact non-template overload wins over this template, so adding one for a structure is
  // enough to take its command away from here. A command without an overload still compiles and
  // exits with 1.
  return not_available(name);
}

int run(zelk::cmds::Serve& args, const std::string&) {
  // run_to_exit() is [[noreturn]], which is why this overload and the others like it have no
  // return statement.
  run_to_exit(
      [serve_args = args]() mutable { return zelk::cmds::serve::run(std::move(serve_args)); });
}
int run(zelk::cmds::Mcp& args, const std::string&) {
  run_to_exit([mcp_args = args]() { return zelk::mcp::run(mcp_args); });
}
int run(zelk::cmds::Bootstrap&, const std::string&) {
  run_to_exit([] { return zelk::cmds::bootstrap::run(); });
}
int run(zelk::cmds::Start& args, const std::string&) {
  return finish(zelk::cmds::daemon::start(args));
}
int run(zelk::cmds::Stop& args, const std::string&) {
  return finish(zelk::cmds::daemon::stop(args));
}
int run(zelk::cmds::Restart& args, const std::string&) {
  return finish(zelk::cmds::daemon::restart(args));
}
int run(zelk::cmds::Status&, const std::string&) {
  return finish(zelk::cmds::daemon::status());
}
int run(zelk::cmds::Update& args, const std::string&) {
  // The handler yields a Result<int>, so the coroutine unwraps it itself: an error is printed and
  // becomes 1, while a value passes through as the exit status.
  return run_on_runtime([args]() -> boost::asio::awaitable<int> {
    auto running = zelk::cmds::update::run(args);
    auto result = co_await std::move(running);
    if (!result) co_return report_failure(result.error());
    co_return *result;
  });
}
int run(zelk::cmds::Chat& args, const std::string&) {
  // options_from() runs while the closure is being built, before a runtime exists; the coroutine
  // works from the finished options.
  return run_on_runtime(
      [options = cmds::chat::options_from(args)]() { return cmds::chat::run(options); });
}
int run(zelk::cmds::Quota& args, const std::string&) {
  return cmds::quota::run(args);
}
int run(zelk::cmds::Trace& args, const std::string&) {
  return cmds::trace::run(args);
}
int run(zelk::cmds::Workflow& args, const std::string&) {
  return finish(cmds::workflow::run(args));
}
int run(zelk::cmds::Transcript& args, const std::string&) {
  return finish(cmds::transcript::run(args));
}
int run(zelk::cmds::Roundtable& args, const std::string&) {
  return finish(cmds::roundtable::run(args));
}
int run(zelk::cmds::Room& args, const std::string&) {
  // Starting a room is the one form that needs the event loops. The alternative is copied into the
  // closure, and the remaining forms go to the synchronous handler.
  if (auto* start = std::get_if<zelk::cmds::RoomStart>(&args.command))
    return run_on_runtime([start = *start]() { return cmds::room::start::run(start); });
  return finish(cmds::room::run(args));
}
int run(zelk::cmds::Trust& args, const std::string&) {
  return finish(cmds::trust::run(args));
}
int run(zelk::cmds::Enroll& args, const std::string&) {
  return finish(cmds::enroll::run(args));
}
int run(zelk::cmds::Whoami&, const std::string&) {
  cmds::whoami::run();
  return 0;
}
// Shared by `identity` and `me`. Whatever is neither a rotate nor a revoke is answered with the
// list, so a new alternative needs its own test above the last return.
Result<void> identity_command(const zelk::cmds::IdentityCommand& command) {
  namespace id = cmds::identity;
  if (auto* r = std::get_if<zelk::cmds::IdentityRotate>(&command)) return id::rotate(*r);
  if (auto* r = std::get_if<zelk::cmds::IdentityRevoke>(&command)) return id::revoke(*r);
  return id::list();
}
int run(zelk::cmds::Identity& args, const std::string&) {
  return finish(identity_command(args.command));
}
int run(zelk::cmds::Me& args, const std::string&) {
  // Without a subcommand `me` behaves like `whoami` and exits with 0.
  if (args.command) return finish(identity_command(*args.command));
  cmds::whoami::run();
  return 0;
}
int run(zelk::cmds::Sandbox&, const std::string&) {
  return cmds::sandbox::run_check();
}
int run(zelk::cmds::Search& args, const std::string&) {
  return run_on_runtime([args]() { return cmds::search::run(args); });
}
int run(zelk::cmds::Ship& args, const std::string&) {
  return finish(cmds::ship::run(args));
}
int run(zelk::cmds::Gateway& args, const std::string&) {
  return finish(cmds::gateway::run(args));
}
int run(zelk::cmds::Doctor& args, const std::string&) {
  // Port 0 stands for "no port given" and selects the form of the checks that takes no port.
  return args.api_port != 0 ? cmds::doctor::run_checks(args.api_port) : cmds::doctor::run();
}
int run(zelk::cmds::Delegate& args, const std::string&) {
  // Capturing by reference works here because run_on_runtime() blocks until the coroutine has
  // ended, so args outlives each use of it.
  return run_on_runtime(
      [&]() -> boost::asio::awaitable<Result<void>> { return cmds::delegate::run(args); });
}
int run(zelk::cmds::Describe& args, const std::string&) {
  if (!args.peer.empty()) {
    // Only --peer, --query and --cap reach the peer.
    return run_on_runtime([&]() -> boost::asio::awaitable<Result<void>> {
      return cmds::describe::run(args.peer, args.query, args.cap);
    });
  }
  // Without a peer the question goes through the daemon. The query is resolved first, so a bad
  // combination of arguments is reported before the daemon is asked.
  auto query = cmds::describe::resolve_query(args);
  if (!query) return report_failure(query.error());
  auto status = cmds::describe::describe_via_daemon(*query, args.peer_id, args.k, args.json);
  return status ? *status : report_failure(status.error());
}
// Keeps two outcomes apart: a number the handler chose is handed on unchanged, and an error is
// printed and becomes 1.
int backup_status(const Result<int>& r) {
  return r ? *r : report_failure(r.error());
}
int run(zelk::cmds::BackupExport& args, const std::string&) {
  return backup_status(cmds::backup::export_({args.out, {args.passphrase, args.passphrase_file}}));
}
int run(zelk::cmds::BackupImport& args, const std::string&) {
  return backup_status(
      cmds::backup::import({args.path, {args.passphrase, args.passphrase_file}, args.force}));
}
int run(zelk::cmds::Backup& args, const std::string& name) {
  namespace b = cmds::backup;
  // Two nested variants are unpacked here: first what is backed up, then export or import. The
  // "all" forms call the same handlers as BackupExport and BackupImport, and the "id" forms the
  // same ones as Export and Import, so a change to how those are called has to be made in both
  // places.
  if (auto* all = std::get_if<zelk::cmds::BackupAll>(&args.command)) {
    if (auto* e = std::get_if<zelk::cmds::BackupAllExport>(&all->command))
      return backup_status(b::export_({e->out, {e->passphrase, e->passphrase_file}}));
    auto& i = std::get<zelk::cmds::BackupAllImport>(all->command);
    return backup_status(b::import({i.path, {i.passphrase, i.passphrase_file}, i.force}));
  }
  // std::get throws std::bad_variant_access on any other alternative, so a third kind of backup
  // must be tested for before this point. The same holds for the import forms taken with std::get
  // in this function.
  auto& id = std::get<zelk::cmds::BackupId>(args.command);
  (void)name;
  if (auto* e = std::get_if<zelk::cmds::BackupIdExport>(&id.command))
    return finish(cmds::export_::run(e->path));
  auto& i = std::get<zelk::cmds::BackupIdImport>(id.command);
  // The first field is a flag, true when the target is the owner keystore. The braces fill the
  // structure by position, so the order of the values matters.
  return finish(cmds::import_::run(
      {i.target == zelk::cmds::KeystoreTarget::owner, i.path, i.derivation, i.force}));
}
int run(zelk::cmds::Export& args, const std::string&) {
  return finish(cmds::export_::run(args.path));
}
int run(zelk::cmds::Import& args, const std::string&) {
  return finish(cmds::import_::run(
      {args.target == zelk::cmds::KeystoreTarget::owner, args.path, args.derivation, args.force}));
}
int run(zelk::cmds::RoomDaemon& args, const std::string&) {
  return run_on_runtime([room = args.room_id, api = args.api]() {
    return zelk::daemon::room_daemon::run(room, api);
  });
}

// --- call, task, logs, sessions, action, approvals ---
int run(zelk::cmds::Call& args, const std::string&) {
  // Uses the client runtime, which has a single event loop unless ZELK_WORKER_THREADS asks for
  // more.
  return run_client_on_runtime([args]() { return cmds::call::run(args); });
}
int run(zelk::cmds::Task& args, const std::string&) {
  return run_on_runtime([args]() { return cmds::task::run(args); });
}
int run(zelk::cmds::Approvals& args, const std::string&) {
  return run_on_runtime([args]() { return cmds::approvals::run(args); });
}
int run(zelk::cmds::Logs& args, const std::string&) {
  return run_on_runtime([args]() { return cmds::logs::run(args.lines, args.follow); });
}
int run(zelk::cmds::Sessions& args, const std::string&) {
  return run_on_runtime([args]() { return cmds::sessions::run(args); });
}
int run(zelk::cmds::Action& args, const std::string&) {
  return run_on_runtime([args]() -> boost::asio::awaitable<Result<void>> {
    namespace action = cmds::action;
    // The pointers refer to the args captured in the closure, not to the caller's structure. The
    // closure stays alive inside run_on_runtime() until the coroutine ends, so they remain valid
    // throughout.
    if (auto* a = std::get_if<zelk::cmds::ActionList>(&args.command)) return action::list(*a);
    if (auto* a = std::get_if<zelk::cmds::ActionRoute>(&args.command)) return action::route(*a);
    return action::complete(std::get<zelk::cmds::ActionComplete>(args.command));
  });
}
// The interactive front: the share card and the skill installer.
int run(zelk::cmds::Share& args, const std::string&) {
  // The card gives back no result to check, so the status is 0 once it returns.
  cmds::entry::share_card(args.api);
  return 0;
}
int run(zelk::cmds::InstallSkill& args, const std::string&) {
  return finish(cmds::host_skill::install_skill(args.provider, args.force));
}

int run(zelk::cmds::Tap& args, const std::string&) {
  namespace tap = cmds::tap;
  // One overload per alternative and no catch-all: a new tap subcommand without an entry here
  // stops the build, unlike a new top-level command, which falls to the run() template.
  struct Visit {
    Result<void> operator()(zelk::cmds::TapAdd& a) { return tap::add(a.url, a.name); }
    Result<void> operator()(zelk::cmds::TapRm& a) { return tap::rm(a.name); }
    Result<void> operator()(zelk::cmds::TapLs&) { return tap::ls(); }
    Result<void> operator()(zelk::cmds::TapUpdate& a) { return tap::update(a.name); }
    Result<void> operator()(zelk::cmds::TapInit& a) { return tap::init(a.name); }
    Result<void> operator()(zelk::cmds::TapRemote& a) { return tap::remote(a.name, a.url); }
    Result<void> operator()(zelk::cmds::TapPush& a) { return tap::push(a.name); }
  };
  return finish(std::visit(Visit{}, args.command));
}

// Cap install and the agent commands.
int run(zelk::cmds::Install& args, const std::string&) {
  // The handler takes InstallArgs, so that value is made first and then captured by copy.
  zelk::cmds::InstallArgs install_args = args;
  return run_on_runtime([install_args]() { return cmds::install::run(install_args); });
}
int run(zelk::cmds::Agent& args, const std::string&) {
  return run_on_runtime([command = args.command]() { return cmds::agent::run(command); });
}
int run(zelk::cmds::Agents& args, const std::string&) {
  return finish(cmds::agents::run(args.command));
}
int run(zelk::cmds::Soul& args, const std::string&) {
  return finish(cmds::soul::run_file(args.file, args.api));
}

// Identity, auth and peer commands.
int run(zelk::cmds::Auth& args, const std::string&) {
  return finish(cmds::auth::run(args.command));
}
int run(zelk::cmds::Find& args, const std::string&) {
  // FindOpts is filled by position. Neighbouring fields that convert to each other would swap
  // without a compile error, so keep this list in step with the declaration.
  cmds::find::FindOpts opts{args.query,     args.peer_id, args.cap,     args.alias,
                            args.threshold, args.k,       args.no_save, args.detailed};
  return finish(cmds::find::run(opts));
}
int run(zelk::cmds::Owner& args, const std::string&) {
  return finish(cmds::owner::run(args.owner_id));
}
int run(zelk::cmds::Info& args, const std::string&) {
  return finish(cmds::info::run(args.api));
}
int run(zelk::cmds::Init& args, const std::string&) {
  return finish(cmds::init::run(args.force, args.yes));
}
int run(zelk::cmds::Reputation& args, const std::string&) {
  return finish(cmds::reputation::run(args.command));
}

// `log`: the read-only history queries, each one another command's handler.
int run(zelk::cmds::Log& args, const std::string&) {
  namespace c = zelk::cmds;
  if (auto* a = std::get_if<c::LogCalls>(&args.command)) {
    // Builds the arguments `trace` would have received, so both spellings share one handler and
    // one output.
    return cmds::trace::run(c::Trace{a->id, a->json, a->api});
  }
  if (auto* a = std::get_if<c::LogSessions>(&args.command)) {
    return run_on_runtime(
        [api = a->api]() { return cmds::sessions::run(c::Sessions{c::SessionsList{api}}); });
  }
  if (auto* a = std::get_if<c::LogApprovals>(&args.command)) {
    return run_on_runtime(
        [api = a->api]() { return cmds::approvals::run(c::Approvals{c::ApprovalsList{api}}); });
  }
  if (auto* a = std::get_if<c::LogReputation>(&args.command)) {
    // With a peer the query shows that one record; without one it lists them.
    if (a->peer) return finish(cmds::reputation::run(c::ReputationShow{*a->peer}));
    return finish(cmds::reputation::run(c::ReputationList{}));
  }
  // The four tests above return, so LogRaw is what remains. Any further alternative needs a test
  // before this line, or std::get throws.
  const auto& raw = std::get<c::LogRaw>(args.command);
  return run_on_runtime([raw]() { return cmds::logs::run(raw.lines, raw.follow); });
}

// The older publishing commands name their replacement before they run.
int run(zelk::cmds::PublishBackend& args, const std::string&) {
  // The notice goes to standard error, which keeps it out of anything that reads the command's
  // standard output.
  std::fputs("⚠ deprecated, prefer: zelk publish http <url>\n", stderr);
  // from_args() is evaluated before the runtime starts, so the coroutine holds its own converted
  // copy of the arguments.
  run_to_exit([backend = cmds::publish_backend::PublishBackend::from_args(args)] {
    return cmds::publish_backend::run(backend);
  });
}
int run(zelk::cmds::BrindlexBridge&, const std::string&) {
  std::fputs("⚠ deprecated, prefer: zelk publish brindlex\n", stderr);
  run_to_exit([] { return cmds::brindlex_bridge::run(); });
}
int run(zelk::cmds::PublishMcp& args, const std::string&) {
  std::fputs("⚠ deprecated, prefer: zelk publish mcp <target>\n", stderr);
  run_to_exit([transport = args.transport, target = args.target] {
    return cmds::publish_mcp::run(transport, target);
  });
}
// `publish`: the forms that serve until stopped (MCP, HTTP backend, framework bridge) end
// the process when they return; the others run to their end.
int run(zelk::cmds::Publish& args, const std::string&) {
  namespace pub = cmds::publish;
  // A bare `publish` has no subcommand to run and reports what is announced. This test must stay
  // first, because the code below dereferences the optional.
  if (!args.command)
    return run_on_runtime(
        [api = args.api, embed = args.embed]() { return pub::report_announced(api, embed); });
  // A new form that serves until stopped has to be added to this list; otherwise it goes through
  // run_on_runtime() and its runtime is torn down in the ordinary way when it returns.
  const bool serves = std::holds_alternative<zelk::cmds::PublishMcpServer>(*args.command) ||
                      std::holds_alternative<zelk::cmds::PublishHttp>(*args.command) ||
                      std::holds_alternative<zelk::cmds::PublishBrindlex>(*args.command);
  // This call does not return, so the line after it is reached by the finite forms alone.
  if (serves) run_to_exit([api = args.api, c = *args.command]() { return pub::run(api, c); });
  return run_on_runtime([api = args.api, c = *args.command]() { return pub::run(api, c); });
}
int run(zelk::cmds::Profile& args, const std::string&) {
  auto status = cmds::profile::run(args.command);
  return status ? *status : report_failure(status.error());
}
int run(zelk::cmds::LlmHttp& args, const std::string&) {
  return run_on_runtime([args]() { return cmds::llm_http::run(args); });
}
int run(zelk::cmds::Capabilities& args, const std::string&) {
  // Like `update`, the handler gives a Result<int>: its number becomes the exit status and an
  // error is reported as 1.
  return run_on_runtime([args]() -> boost::asio::awaitable<int> {
    auto listing = cmds::capabilities::run(args.api, args.id, args.json);
    auto status = co_await std::move(listing);
    if (!status) co_return report_failure(status.error());
    co_return *status;
  });
}
int run(zelk::cmds::Bridge& args, const std::string&) {
  return run_on_runtime([args]() -> boost::asio::awaitable<int> {
    auto bridging = cmds::bridge_dispatch::run(args.rest);
    co_return co_await std::move(bridging);
  });
}
int run(zelk::cmds::Ps& args, const std::string&) {
  return run_on_runtime([args]() { return cmds::ps::run(args.api, args.all, args.json); });
}
int run(zelk::cmds::Watch& args, const std::string&) {
  return run_on_runtime([args]() { return cmds::watch::run(args.api, args.id); });
}
int run(zelk::cmds::TaskTree& args, const std::string&) {
  return finish(cmds::status::run(args.api, args.task_id, args.json));
}
int run(zelk::cmds::Inspect& args, const std::string&) {
  // The code expects InspectTags to be the alternative held; std::get throws for another one.
  const auto& tags = std::get<zelk::cmds::InspectTags>(args.command);
  return finish(cmds::inspect::run(tags, cmds::inspect::daemon_base()));
}
int run(zelk::cmds::Ls& args, const std::string&) {
  return run_on_runtime(
      [args]() { return cmds::ls::run(args.port_start, args.port_end, args.peers, args.json); });
}
int run(zelk::cmds::CleanupZombies& args, const std::string&) {
  return run_on_runtime([args]() { return cmds::cleanup_zombies::run(args.api); });
}
int run(zelk::cmds::VisibilityPurge& args, const std::string&) {
  return run_on_runtime([args]() { return cmds::visibility_purge::run(args.api); });
}

// The slash commands offered to the line REPL, by category: the help `cmd` falls back to.
void print_line_help() {
  namespace sc = cmds::slash_commands;
  // The whole help text is collected first and written with one call at the end.
  std::string out;
  for (std::string_view category : sc::HELP_CATEGORIES) {
    auto it = sc::next_command_in_category(category, sc::SlashMode::Repl);
    std::string rows;
    while (auto c = it.next()) {
      std::string head = std::get<0>(*c) + std::string(std::get<1>(*c));
      // Pads the first column to 28 bytes: a head of 10 bytes gets 18 spaces. A longer head is
      // kept whole and pushes its description to the right.
      if (head.size() < 28) head.append(28 - head.size(), ' ');
      rows += "  " + head + " " + std::string(std::get<2>(*c)) + "\n";
    }
    // A category with no command for the REPL leaves rows empty and is dropped together with its
    // heading.
    if (!rows.empty()) out += std::string(category) + "\n" + rows + "\n";
  }
  std::fputs(out.c_str(), stdout);
}

// `cmd`: the commands closest to a description, best first, on standard output. (A template
// so that it compiles against the placeholder structure until `cmd` is declared.)
template <class C>
requires std::same_as<C, zelk::cmds::Cmd>
int run(C& args, const std::string& name) {
  // The test depends on the template parameter, so the branch not taken is never instantiated and
  // may name fields the structure lacks. The constraint on C also makes this overload win over the
  // general run() template for Cmd.
  if constexpr (requires { args.query, args.k, args.threshold; }) {
    namespace router = cmds::cmd_router;
    auto matches = router::semantic_match(args.query, args.k, args.threshold, router::kModeLine);
    if (!matches) return report_failure(matches.error());
    // Finding no match is not a failure: the full help is printed and the status stays 0. An error
    // from the matcher itself gives 1.
    if (matches->empty()) {
      std::fputs("(no command matched — showing full help)\n\n", stdout);
      print_line_help();
      return 0;
    }
    for (const router::CommandMatch& m : *matches) {
      // Leading slashes are cut to turn a slash command into a shell one: "/ls" becomes "zelk ls",
      // 7 bytes, and is then padded with 11 spaces to the column width of 18.
      std::string cmd = "zelk " + m.canonical.substr(m.canonical.find_first_not_of('/'));
      if (cmd.size() < 18) cmd.append(18 - cmd.size(), ' ');
      char score[32];
      std::snprintf(score, sizeof score, "%.2f", static_cast<double>(m.score));
      std::string line =
          "  " + cmd + " " + std::string(m.description) + "   [score " + score + "]\n";
      std::fputs(line.c_str(), stdout);
    }
    return 0;
  } else {
    (void)args;
    return not_available(name);
  }
}

}  // namespace

// Builds the text without printing it. A single cause is indented by four spaces, while several
// are numbered from 0, so the first of two reads "    0: " and its text. Without causes the report
// is just the "Error:" line.
std::string format_error_report(const ErrorReport& report) {
  std::string out = "Error: " + report.message;
  if (!report.causes.empty()) {
    out += "\n\nCaused by:";
    bool numbered = report.causes.size() > 1;
    for (size_t i = 0; i < report.causes.size(); ++i) {
      std::string prefix;
      if (numbered) {
        char buf[32];
        // The number takes five columns and ": " two more, which is where the indent of 7 below
        // comes from; change them together.
        std::snprintf(buf, sizeof buf, "%5zu: ", i);
        prefix = buf;
      } else {
        prefix = "    ";
      }
      std::string indent(numbered ? 7 : 4, ' ');
      out += "\n" + prefix;
      // A cause may span lines, so after each line feed the indent is added to align the
      // continuation with the text after the prefix.
      for (char c : report.causes[i]) {
        out += c;
        if (c == '\n') out += indent;
      }
    }
  }
  out += "\n";
  return out;
}

// Writes the report to standard error and returns 1, so callers can report and choose the exit
// status in one expression.
int report_failure(const ErrorReport& report) {
  std::string text = format_error_report(report);
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 1;
}

int report_failure(const Error& error) {
  // Here the message of the Error is the whole report and the list of causes stays empty.
  return report_failure(ErrorReport{error.message(), {}});
}

int dispatch(Commands command) {
  // Commands lists its alternatives in the order of the top-level declarations.
  const std::string name(Args::command_name(command.index()));
  // The lambda is instantiated for every alternative, and run() is looked up from this point. An
  // overload in the unnamed namespace must therefore be declared above, or its command silently
  // falls to the template. The handlers receive a reference into command, which lives until the
  // visit returns.
  return std::visit([&](auto& args) { return run(args, name); }, command);
}

// Splits the text at commas into directives of three forms: a level, a target, or target=level.
// For "info,zelk=debug" the result is an empty target with level 2 and "zelk" with level 3. Level
// words must match exactly. A bad directive is noted in errors, when that is given, and the rest
// still count.
std::vector<LogDirective> parse_log_directives(std::string_view text, std::string* errors) {
  static constexpr std::string_view kLevels[] = {"error", "warn", "info", "debug", "trace"};
  auto level_of = [](std::string_view w) -> std::optional<int> {
    // "off" is -1, below the lowest real level 0, so the comparison in log_enabled() fails for
    // every event.
    if (w == "off") return -1;
    for (int i = 0; i < 5; ++i)
      if (w == kLevels[i]) return i;
    return std::nullopt;
  };
  std::vector<LogDirective> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view d =
        text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos);
    // Past the last piece pos becomes size + 1, which ends the loop. With "info,", size 5, the
    // comma moves pos to 5 and one more round sees an empty piece, which is skipped.
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (d.empty()) continue;
    LogDirective dir;
    std::optional<int> level;
    // A lone level leaves the target empty, and an empty target matches every event. A word that
    // is not a level is taken as a target, so a misspelt level is not reported.
    if (auto eq = d.find('='); eq != std::string_view::npos) {
      dir.target = std::string(d.substr(0, eq));
      level = level_of(d.substr(eq + 1));
    } else if ((level = level_of(d))) {
    } else {
      // A bare target enables everything of it.
      dir.target = std::string(d);
      level = 4;
    }
    // Rejects an unknown level, as in "zelk=loud", and an equals sign with nothing before it, as
    // in "=debug".
    if (!level || (d.find('=') != std::string_view::npos && dir.target.empty())) {
      if (errors) *errors += "ignoring invalid log directive '" + std::string(d) + "'\n";
      continue;
    }
    dir.max_level = *level;
    out.push_back(std::move(dir));
  }
  return out;
}

bool log_enabled(const std::vector<LogDirective>& directives, int level, std::string_view target) {
  // The most specific matching directive decides; no directive matching: off.
  const LogDirective* best = nullptr;
  for (const LogDirective& d : directives) {
    // The match is a plain text prefix, so "zelk" also covers any longer target that begins with
    // those letters.
    if (!d.target.empty() && !target.starts_with(d.target)) continue;
    // The longest target wins wherever it stands in the list. Because of >=, the later of two
    // equally long ones wins: "zelk=info,zelk=debug" gives debug.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best && level <= best->max_level;
}

// Without ZELK_LOG it returns before touching the logger. Otherwise it installs a filter and a
// sink that decide by the same directives. Complaints about the setting go to standard error, and
// the valid directives still take effect.
void install_log_filter_from_env() {
  const char* spec = std::getenv("ZELK_LOG");
  if (!spec) return;
  std::string errors;
  auto directives = parse_log_directives(spec, &errors);
  if (!errors.empty()) std::fputs(errors.c_str(), stderr);
  const char* nc = std::getenv("NO_COLOR");
  // Any non-empty NO_COLOR turns colours off; an empty one counts as not set.
  bool colour = !(nc && *nc);
  // The filter must copy the directives before the sink below moves them away; in the other order
  // it would be left with a moved-from list.
  auto filter = [directives](log::Level level, std::string_view target) {
    return log_enabled(directives, static_cast<int>(level), target);
  };
  auto sink = [directives = std::move(directives), colour](const log::Event& e) {
    // The number indexes the two tables below and is compared with the parsed levels, so
    // log::Level has to count from error at 0 to trace at 4.
    int level = static_cast<int>(e.level);
    if (!log_enabled(directives, level, e.target)) return;
    static constexpr const char* kNames[] = {"ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
    static constexpr const char* kColours[] = {"\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m",
                                               "\x1b[35m"};
    std::string line = format_rfc3339(now_utc()) + " ";
    line += colour ? std::string(kColours[level]) + kNames[level] + "\x1b[0m" : kNames[level];
    line += " " + std::string(e.target) + ": " + std::string(e.message);
    for (const log::Field& f : e.fields) {
      line += " " + std::string(f.name) + "=";
      // Fields not marked for display are put in quotes, giving name="value". Quotes inside the
      // value are not escaped.
      line += f.display ? std::string(f.value) : "\"" + std::string(f.value) + "\"";
    }
    line += "\n";
    // The finished line is handed over in one write and flushed at once, so it shows up without
    // waiting for the buffer to fill.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  log::set_sink(std::move(sink), std::move(filter));
}

namespace {

// Runs the coroutine on a runtime of `threads` event loops (loop 0 on this thread) and stops
// the runtime when it ends, dropping what it left running.
template <class T, class Done>
int block_on(boost::asio::awaitable<T> body, Done done, unsigned threads = worker_threads()) {
  net::Runtime runtime(threads);
  // The status starts as 1 and changes only when the coroutine ends without an exception.
  int status = 1;
  // The completion refers to locals of this function, which is sound because run() below keeps the
  // function from returning while the work goes on. An exception is printed as an error report and
  // does not reach the caller.
  boost::asio::co_spawn(runtime.executor(0), std::move(body), [&](std::exception_ptr e, T result) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        report_failure(ErrorReport{ex.what(), {}});
      } catch (...) {
        report_failure(ErrorReport{"the command ended with an unknown exception", {}});
      }
    } else {
      status = done(result);
    }
    // Reached after success and failure alike; this is what lets run() return.
    runtime.stop();
  });
  runtime.run();
  return status;
}

// Unlike block_on(), the completion ends the process from inside the event loop, so the runtime's
// destructor does not run. The closure in body stays alive for as long as the coroutine needs its
// captures.
void run_to_exit(std::function<boost::asio::awaitable<Result<void>>()> body) {
  net::Runtime runtime(worker_threads());
  boost::asio::co_spawn(runtime.executor(0), body(), [](std::exception_ptr e, Result<void> result) {
    int status = 1;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        report_failure(ErrorReport{ex.what(), {}});
      } catch (...) {
        report_failure(ErrorReport{"the command ended with an unknown exception", {}});
      }
    } else {
      status = finish(result);
    }
    // _exit() skips the stdio flush and the exit handlers, so buffered output would be lost
    // without this call.
    std::fflush(nullptr);
    ::_exit(status);
  });
  runtime.run();
  // The completion above ends the process; reaching this means the body never completed.
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace

int serve_in_foreground() {
  // The int return type is for the caller's signature; the process ends inside this call.
  run_to_exit([] { return zelk::cmds::serve::run_foreground_fallback(); });
}

// The handler parameter outlives the coroutine because block_on() waits for it. This matters for
// lambdas that are coroutines themselves, whose captures live in the closure and not in the
// coroutine frame.
int run_on_runtime(std::function<boost::asio::awaitable<int>()> handler) {
  return block_on(handler(), [](int r) { return r; });
}

int run_on_runtime(std::function<boost::asio::awaitable<Result<void>>()> handler) {
  // Same path for handlers without a number of their own: finish() prints the error and picks 0 or
  // 1.
  return block_on(handler(), [](const Result<void>& r) { return finish(r); });
}

// Differs from run_on_runtime() in the thread count alone.
int run_client_on_runtime(std::function<boost::asio::awaitable<Result<void>>()> handler) {
  return block_on(
      handler(), [](const Result<void>& r) { return finish(r); }, client_threads());
}

// Prints on failure, so a result should pass through here once.
int finish(const Result<void>& result) {
  return result ? 0 : report_failure(result.error());
}

namespace {

// ZELK_WORKER_THREADS when it is a whole number from 1 to 1024.
std::optional<unsigned> threads_from_env() {
  if (const char* v = std::getenv("ZELK_WORKER_THREADS")) {
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    // The end pointer must stand at the terminator, so "8" is accepted and "8x" is not. "0" and
    // "2048" fall outside the range, and a number too large for strtoul() comes back as ULONG_MAX
    // and fails the upper bound.
    if (*v && end && *end == 0 && n > 0 && n <= 1024) return static_cast<unsigned>(n);
  }
  return std::nullopt;
}

}  // namespace

unsigned worker_threads() {
  if (auto n = threads_from_env()) return *n;
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown; a runtime still needs one loop.
  return n ? n : 1;
}

unsigned client_threads() {
  // A setting in the environment overrides the single loop here as well, so one variable governs
  // both kinds of runtime.
  return threads_from_env().value_or(1);
}

}  // namespace zelk::cli
