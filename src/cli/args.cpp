#include "cli/args.h"

#include "cli/parser/parse.h"
#include "core/version.h"

namespace zelk {

namespace {

cli::parser::CommandDecl build_declaration() {
  using cli::parser::opt;
  auto root = cli::parser::command<Args>("zelk")
                  .version(kVersion)
                  .about("zelk: a node of the peer-to-peer agent network, and its client tools")
                  .arg(opt("daemon", &Args::daemon)
                           .short_name('d')
                           .help("Run the foreground daemon when no subcommand is provided"));
  root.subcommand(&Args::command, cmds::whoami_command())
      .subcommand(&Args::command, cmds::me_command())
      .subcommand(&Args::command, cmds::serve_command())
      .subcommand(&Args::command, cmds::wrapper_spawn_daemon_command())
      .subcommand(&Args::command, cmds::call_command())
      .subcommand(&Args::command, cmds::task_command())
      .subcommand(&Args::command, cmds::info_command())
      .subcommand(&Args::command, cmds::mcp_command())
      .subcommand(&Args::command, cmds::init_command())
      .subcommand(&Args::command, cmds::trust_command())
      .subcommand(&Args::command, cmds::enroll_command())
      .subcommand(&Args::command, cmds::identity_command())
      .subcommand(&Args::command, cmds::find_command())
      .subcommand(&Args::command, cmds::cmd_command())
      .subcommand(&Args::command, cmds::owner_command())
      .subcommand(&Args::command, cmds::describe_command())
      .subcommand(&Args::command, cmds::publish_command())
      .subcommand(&Args::command, cmds::tap_command())
      .subcommand(&Args::command, cmds::install_command())
      .subcommand(&Args::command, cmds::search_command())
      .subcommand(&Args::command, cmds::publish_backend_command())
      .subcommand(&Args::command, cmds::update_command())
      .subcommand(&Args::command, cmds::ship_command())
      .subcommand(&Args::command, cmds::export_command())
      .subcommand(&Args::command, cmds::import_command())
      .subcommand(&Args::command, cmds::backup_command())
      .subcommand(&Args::command, cmds::reputation_command())
      .subcommand(&Args::command, cmds::sessions_command())
      .subcommand(&Args::command, cmds::transcript_command())
      .subcommand(&Args::command, cmds::cleanup_zombies_command())
      .subcommand(&Args::command, cmds::logs_command())
      .subcommand(&Args::command, cmds::agents_command())
      .subcommand(&Args::command, cmds::agent_command())
      .subcommand(&Args::command, cmds::auth_command())
      .subcommand(&Args::command, cmds::profile_command())
      .subcommand(&Args::command, cmds::approvals_command())
      .subcommand(&Args::command, cmds::sandbox_command())
      .subcommand(&Args::command, cmds::brindlex_bridge_command())
      .subcommand(&Args::command, cmds::publish_mcp_command())
      .subcommand(&Args::command, cmds::bootstrap_command())
      .subcommand(&Args::command, cmds::backup_export_command())
      .subcommand(&Args::command, cmds::backup_import_command())
      .subcommand(&Args::command, cmds::start_command())
      .subcommand(&Args::command, cmds::stop_command())
      .subcommand(&Args::command, cmds::restart_command())
      .subcommand(&Args::command, cmds::status_command())
      .subcommand(&Args::command, cmds::ps_command())
      .subcommand(&Args::command, cmds::watch_command())
      .subcommand(&Args::command, cmds::share_command())
      .subcommand(&Args::command, cmds::log_command())
      .subcommand(&Args::command, cmds::install_skill_command())
      .subcommand(&Args::command, cmds::doctor_command())
      .subcommand(&Args::command, cmds::capabilities_command())
      .subcommand(&Args::command, cmds::llm_http_command())
      .subcommand(&Args::command, cmds::bridge_command())
      .subcommand(&Args::command, cmds::gateway_command())
      .subcommand(&Args::command, cmds::quota_command())
      .subcommand(&Args::command, cmds::ls_command())
      .subcommand(&Args::command, cmds::trace_command())
      .subcommand(&Args::command, cmds::roundtable_command())
      .subcommand(&Args::command, cmds::action_command())
      .subcommand(&Args::command, cmds::inspect_command())
      .subcommand(&Args::command, cmds::delegate_command())
      .subcommand(&Args::command, cmds::workflow_command())
      .subcommand(&Args::command, cmds::room_command())
      .subcommand(&Args::command, cmds::room_daemon_command())
      .subcommand(&Args::command, cmds::task_tree_command())
      .subcommand(&Args::command, cmds::visibility_purge_command())
      .subcommand(&Args::command, cmds::chat_command())
      .subcommand(&Args::command, cmds::soul_command());
  return std::move(root.d);
}

}  // namespace

const cli::parser::CommandDecl& Args::declaration() {
  static const cli::parser::CommandDecl decl = build_declaration();
  return decl;
}

std::variant<Args, cli::parser::Failure> Args::parse(std::span<const std::string> words) {
  const cli::parser::CommandDecl& root = declaration();
  auto parsed = cli::parser::parse(root, words);
  if (auto* failure = std::get_if<cli::parser::Failure>(&parsed)) return std::move(*failure);
  Args args;
  auto filled = cli::parser::fill(root, std::get<cli::parser::Matches>(parsed), &args);
  if (filled) return std::move(*filled);
  return args;
}

}  // namespace zelk
