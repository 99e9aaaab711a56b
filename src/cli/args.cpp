#include "cli/args.h"

#include <iterator>
#include <optional>
#include <string_view>

#include "cli/parser/parse.h"
#include "core/version.h"

namespace zelk {

namespace {

using Root = cli::parser::Command<Args>;

template <auto Make>
void add(Root& root) {
  root.subcommand(&Args::command, Make());
}

// One top-level command: its name and aliases (visible and hidden, space-separated) and the
// function that adds its declaration to the root. In the order of `Commands`.
struct TopCommand {
  std::string_view names;
  void (*add)(Root&);
};

constexpr TopCommand kTopCommands[] = {
    {"whoami", &add<cmds::whoami_command>},
    {"me", &add<cmds::me_command>},
    {"serve", &add<cmds::serve_command>},
    {"__wrapper_spawn_daemon", &add<cmds::wrapper_spawn_daemon_command>},
    {"call", &add<cmds::call_command>},
    {"task", &add<cmds::task_command>},
    {"info", &add<cmds::info_command>},
    {"mcp", &add<cmds::mcp_command>},
    {"init", &add<cmds::init_command>},
    {"trust", &add<cmds::trust_command>},
    {"enroll", &add<cmds::enroll_command>},
    {"identity", &add<cmds::identity_command>},
    {"find", &add<cmds::find_command>},
    {"cmd", &add<cmds::cmd_command>},
    {"owner", &add<cmds::owner_command>},
    {"describe", &add<cmds::describe_command>},
    {"publish", &add<cmds::publish_command>},
    {"tap", &add<cmds::tap_command>},
    {"install", &add<cmds::install_command>},
    {"search", &add<cmds::search_command>},
    {"publish-backend", &add<cmds::publish_backend_command>},
    {"update", &add<cmds::update_command>},
    {"ship", &add<cmds::ship_command>},
    {"export", &add<cmds::export_command>},
    {"import", &add<cmds::import_command>},
    {"backup", &add<cmds::backup_command>},
    {"reputation", &add<cmds::reputation_command>},
    {"sessions", &add<cmds::sessions_command>},
    {"transcript", &add<cmds::transcript_command>},
    {"cleanup-zombies", &add<cmds::cleanup_zombies_command>},
    {"logs", &add<cmds::logs_command>},
    {"agents", &add<cmds::agents_command>},
    {"agent", &add<cmds::agent_command>},
    {"auth", &add<cmds::auth_command>},
    {"llm profile", &add<cmds::profile_command>},
    {"approvals", &add<cmds::approvals_command>},
    {"sandbox", &add<cmds::sandbox_command>},
    {"brindlex-bridge", &add<cmds::brindlex_bridge_command>},
    {"publish-mcp", &add<cmds::publish_mcp_command>},
    {"bootstrap", &add<cmds::bootstrap_command>},
    {"backup-export", &add<cmds::backup_export_command>},
    {"backup-import", &add<cmds::backup_import_command>},
    {"start", &add<cmds::start_command>},
    {"stop", &add<cmds::stop_command>},
    {"restart", &add<cmds::restart_command>},
    {"status", &add<cmds::status_command>},
    {"ps", &add<cmds::ps_command>},
    {"watch", &add<cmds::watch_command>},
    {"share", &add<cmds::share_command>},
    {"log", &add<cmds::log_command>},
    {"install-skill", &add<cmds::install_skill_command>},
    {"doctor", &add<cmds::doctor_command>},
    {"cap capabilities caps", &add<cmds::capabilities_command>},
    {"llm-http", &add<cmds::llm_http_command>},
    {"bridge", &add<cmds::bridge_command>},
    {"gateway", &add<cmds::gateway_command>},
    {"quota", &add<cmds::quota_command>},
    {"ls", &add<cmds::ls_command>},
    {"trace", &add<cmds::trace_command>},
    {"roundtable", &add<cmds::roundtable_command>},
    {"action", &add<cmds::action_command>},
    {"inspect", &add<cmds::inspect_command>},
    {"delegate", &add<cmds::delegate_command>},
    {"workflow", &add<cmds::workflow_command>},
    {"room", &add<cmds::room_command>},
    {"__room-daemon", &add<cmds::room_daemon_command>},
    {"task-tree tree", &add<cmds::task_tree_command>},
    {"visibility-purge", &add<cmds::visibility_purge_command>},
    {"chat", &add<cmds::chat_command>},
    {"soul", &add<cmds::soul_command>},
};
static_assert(std::size(kTopCommands) == std::variant_size_v<Commands>);

bool names_word(std::string_view names, std::string_view word) {
  while (!names.empty()) {
    const std::size_t end = names.find(' ');
    if (names.substr(0, end) == word) return true;
    if (end == std::string_view::npos) break;
    names.remove_prefix(end + 1);
  }
  return false;
}

Root root_command() {
  using cli::parser::opt;
  return cli::parser::command<Args>("zelk")
      .version(kVersion)
      .about("zelk: a node of the peer-to-peer agent network, and its client tools")
      .arg(opt("daemon", &Args::daemon)
               .short_name('d')
               .help("Run the foreground daemon when no subcommand is provided"));
}

cli::parser::CommandDecl build_declaration() {
  Root root = root_command();
  for (const TopCommand& c : kTopCommands) c.add(root);
  return std::move(root.d);
}

// The root with only the command that `word` (the first word of the command line) names, when
// it names one: such a command line is parsed the same against it as against the whole tree,
// and building the tree was most of the start-up of the program.
std::optional<cli::parser::CommandDecl> declaration_for(std::string_view word) {
  // A version request as the first word is answered before anything below the root is read.
  if (word == "--version" || word == "-V") return std::move(root_command().d);
  for (const TopCommand& c : kTopCommands) {
    if (!names_word(c.names, word)) continue;
    Root root = root_command();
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
