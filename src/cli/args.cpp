#include "cli/args.h"

#include <iterator>
#include <optional>
#include <string_view>

#include "cli/parser/parse.h"
#include "core/version.h"

namespace zelk {

namespace {

using RootCommand = cli::parser::Command<Args>;

template <auto Make>
void add_top_command(RootCommand& root) {
  root.subcommand(&Args::command, Make());
}

// One top-level command: its name and aliases (visible and hidden, space-separated) and the
// function that adds its declaration to the root. In the order of `Commands`.
struct TopCommand {
  std::string_view names;
  void (*add)(RootCommand&);
};

constexpr TopCommand kTopCommands[] = {
    {"whoami", &add_top_command<cmds::whoami_command>},
    {"me", &add_top_command<cmds::me_command>},
    {"serve", &add_top_command<cmds::serve_command>},
    {"__wrapper_spawn_daemon", &add_top_command<cmds::wrapper_spawn_daemon_command>},
    {"call", &add_top_command<cmds::call_command>},
    {"task", &add_top_command<cmds::task_command>},
    {"info", &add_top_command<cmds::info_command>},
    {"mcp", &add_top_command<cmds::mcp_command>},
    {"init", &add_top_command<cmds::init_command>},
    {"trust", &add_top_command<cmds::trust_command>},
    {"enroll", &add_top_command<cmds::enroll_command>},
    {"identity", &add_top_command<cmds::identity_command>},
    {"find", &add_top_command<cmds::find_command>},
    {"cmd", &add_top_command<cmds::cmd_command>},
    {"owner", &add_top_command<cmds::owner_command>},
    {"describe", &add_top_command<cmds::describe_command>},
    {"publish", &add_top_command<cmds::publish_command>},
    {"tap", &add_top_command<cmds::tap_command>},
    {"install", &add_top_command<cmds::install_command>},
    {"search", &add_top_command<cmds::search_command>},
    {"publish-backend", &add_top_command<cmds::publish_backend_command>},
    {"update", &add_top_command<cmds::update_command>},
    {"ship", &add_top_command<cmds::ship_command>},
    {"export", &add_top_command<cmds::export_command>},
    {"import", &add_top_command<cmds::import_command>},
    {"backup", &add_top_command<cmds::backup_command>},
    {"reputation", &add_top_command<cmds::reputation_command>},
    {"sessions", &add_top_command<cmds::sessions_command>},
    {"transcript", &add_top_command<cmds::transcript_command>},
    {"cleanup-zombies", &add_top_command<cmds::cleanup_zombies_command>},
    {"logs", &add_top_command<cmds::logs_command>},
    {"agents", &add_top_command<cmds::agents_command>},
    {"agent", &add_top_command<cmds::agent_command>},
    {"auth", &add_top_command<cmds::auth_command>},
    {"llm profile", &add_top_command<cmds::profile_command>},
    {"approvals", &add_top_command<cmds::approvals_command>},
    {"sandbox", &add_top_command<cmds::sandbox_command>},
    {"brindlex-bridge", &add_top_command<cmds::brindlex_bridge_command>},
    {"publish-mcp", &add_top_command<cmds::publish_mcp_command>},
    {"bootstrap", &add_top_command<cmds::bootstrap_command>},
    {"backup-export", &add_top_command<cmds::backup_export_command>},
    {"backup-import", &add_top_command<cmds::backup_import_command>},
    {"start", &add_top_command<cmds::start_command>},
    {"stop", &add_top_command<cmds::stop_command>},
    {"restart", &add_top_command<cmds::restart_command>},
    {"status", &add_top_command<cmds::status_command>},
    {"ps", &add_top_command<cmds::ps_command>},
    {"watch", &add_top_command<cmds::watch_command>},
    {"share", &add_top_command<cmds::share_command>},
    {"log", &add_top_command<cmds::log_command>},
    {"install-skill", &add_top_command<cmds::install_skill_command>},
    {"doctor", &add_top_command<cmds::doctor_command>},
    {"cap capabilities caps", &add_top_command<cmds::capabilities_command>},
    {"llm-http", &add_top_command<cmds::llm_http_command>},
    {"bridge", &add_top_command<cmds::bridge_command>},
    {"gateway", &add_top_command<cmds::gateway_command>},
    {"quota", &add_top_command<cmds::quota_command>},
    {"ls", &add_top_command<cmds::ls_command>},
    {"trace", &add_top_command<cmds::trace_command>},
    {"roundtable", &add_top_command<cmds::roundtable_command>},
    {"action", &add_top_command<cmds::action_command>},
    {"inspect", &add_top_command<cmds::inspect_command>},
    {"delegate", &add_top_command<cmds::delegate_command>},
    {"workflow", &add_top_command<cmds::workflow_command>},
    {"room", &add_top_command<cmds::room_command>},
    {"__room-daemon", &add_top_command<cmds::room_daemon_command>},
    {"task-tree tree", &add_top_command<cmds::task_tree_command>},
    {"visibility-purge", &add_top_command<cmds::visibility_purge_command>},
    {"chat", &add_top_command<cmds::chat_command>},
    {"soul", &add_top_command<cmds::soul_command>},
};
static_assert(std::size(kTopCommands) == std::variant_size_v<Commands>);

bool names_include(std::string_view names, std::string_view word) {
  while (!names.empty()) {
    const std::size_t end = names.find(' ');
    if (names.substr(0, end) == word) return true;
    if (end == std::string_view::npos) break;
    names.remove_prefix(end + 1);
  }
  return false;
}

RootCommand root_without_commands() {
  using cli::parser::opt;
  return cli::parser::command<Args>("zelk")
      .version(kVersion)
      .about("zelk: a node of the peer-to-peer agent network, and its client tools")
      .arg(opt("daemon", &Args::daemon)
               .short_name('d')
               .help("Run the foreground daemon when no subcommand is provided"));
}

cli::parser::CommandDecl build_declaration() {
  RootCommand root = root_without_commands();
  for (const TopCommand& c : kTopCommands) c.add(root);
  return std::move(root.d);
}

// The root with only the command that `word` (the first word of the command line) names, when
// it names one: such a command line is parsed the same against it as against the whole tree,
// and building the tree was most of the start-up of the program.
std::optional<cli::parser::CommandDecl> declaration_for(std::string_view word) {
  // A version request as the first word is answered before anything below the root is read.
  if (word == "--version" || word == "-V") return std::move(root_without_commands().d);
  for (const TopCommand& c : kTopCommands) {
    if (!names_include(c.names, word)) continue;
    RootCommand root = root_without_commands();
    c.add(root);
    return std::move(root.d);
  }
  return std::nullopt;
}

}  // namespace

const cli::parser::CommandDecl& Args::declaration() {
  // Never destroyed: the process ends without taking the tree apart.
  static const cli::parser::CommandDecl& decl = *new cli::parser::CommandDecl(build_declaration());
  return decl;
}

std::string_view Args::command_name(std::size_t index) {
  const std::string_view names = kTopCommands[index].names;
  return names.substr(0, names.find(' '));
}

std::variant<Args, cli::parser::Failure> Args::parse(std::span<const std::string> words) {
  std::optional<cli::parser::CommandDecl> one;
  if (!words.empty()) one = declaration_for(words.front());
  const cli::parser::CommandDecl& root = one ? *one : declaration();
  auto parsed = cli::parser::parse(root, words);
  if (auto* failure = std::get_if<cli::parser::Failure>(&parsed)) return std::move(*failure);
  Args args;
  auto filled = cli::parser::fill(root, std::get<cli::parser::Matches>(parsed), &args);
  if (filled) return std::move(*filled);
  return args;
}

}  // namespace zelk
