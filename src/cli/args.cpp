#include "cli/args.h"

#include <iterator>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "cli/parser/parse.h"
#include "core/version.h"

namespace zelk {

namespace {

using RootCommand = cli::parser::Command<Args>;

// The top-level commands in the order of `Commands`: their names and aliases (visible and
// hidden, space-separated), and the functions that declare them. Neither is a table of
// pointers, which the loader would fix up in every process whether the command line needs
// it or not: the names are texts in place, and the makers are only template arguments
// (`std::get` of the tuple), never stored.
constexpr char kTopNames[][23] = {
    "whoami",
    "me",
    "serve",
    "__wrapper_spawn_daemon",
    "call",
    "task",
    "info",
    "mcp",
    "init",
    "trust",
    "enroll",
    "identity",
    "find",
    "cmd",
    "owner",
    "describe",
    "publish",
    "tap",
    "install",
    "search",
    "publish-backend",
    "update",
    "ship",
    "export",
    "import",
    "backup",
    "reputation",
    "sessions",
    "transcript",
    "cleanup-zombies",
    "logs",
    "agents",
    "agent",
    "auth",
    "llm profile",
    "approvals",
    "sandbox",
    "brindlex-bridge",
    "publish-mcp",
    "bootstrap",
    "backup-export",
    "backup-import",
    "start",
    "stop",
    "restart",
    "status",
    "ps",
    "watch",
    "share",
    "log",
    "install-skill",
    "doctor",
    "cap capabilities caps",
    "llm-http",
    "bridge",
    "gateway",
    "quota",
    "ls",
    "trace",
    "roundtable",
    "action",
    "inspect",
    "delegate",
    "workflow",
    "room",
    "__room-daemon",
    "task-tree tree",
    "visibility-purge",
    "chat",
    "soul",
};

constexpr std::tuple kTopMakers{
    &cmds::whoami_command,
    &cmds::me_command,
    &cmds::serve_command,
    &cmds::wrapper_spawn_daemon_command,
    &cmds::call_command,
    &cmds::task_command,
    &cmds::info_command,
    &cmds::mcp_command,
    &cmds::init_command,
    &cmds::trust_command,
    &cmds::enroll_command,
    &cmds::identity_command,
    &cmds::find_command,
    &cmds::cmd_command,
    &cmds::owner_command,
    &cmds::describe_command,
    &cmds::publish_command,
    &cmds::tap_command,
    &cmds::install_command,
    &cmds::search_command,
    &cmds::publish_backend_command,
    &cmds::update_command,
    &cmds::ship_command,
    &cmds::export_command,
    &cmds::import_command,
    &cmds::backup_command,
    &cmds::reputation_command,
    &cmds::sessions_command,
    &cmds::transcript_command,
    &cmds::cleanup_zombies_command,
    &cmds::logs_command,
    &cmds::agents_command,
    &cmds::agent_command,
    &cmds::auth_command,
    &cmds::profile_command,
    &cmds::approvals_command,
    &cmds::sandbox_command,
    &cmds::brindlex_bridge_command,
    &cmds::publish_mcp_command,
    &cmds::bootstrap_command,
    &cmds::backup_export_command,
    &cmds::backup_import_command,
    &cmds::start_command,
    &cmds::stop_command,
    &cmds::restart_command,
    &cmds::status_command,
    &cmds::ps_command,
    &cmds::watch_command,
    &cmds::share_command,
    &cmds::log_command,
    &cmds::install_skill_command,
    &cmds::doctor_command,
    &cmds::capabilities_command,
    &cmds::llm_http_command,
    &cmds::bridge_command,
    &cmds::gateway_command,
    &cmds::quota_command,
    &cmds::ls_command,
    &cmds::trace_command,
    &cmds::roundtable_command,
    &cmds::action_command,
    &cmds::inspect_command,
    &cmds::delegate_command,
    &cmds::workflow_command,
    &cmds::room_command,
    &cmds::room_daemon_command,
    &cmds::task_tree_command,
    &cmds::visibility_purge_command,
    &cmds::chat_command,
    &cmds::soul_command,
};
static_assert(std::size(kTopNames) == std::variant_size_v<Commands>);
static_assert(std::tuple_size_v<decltype(kTopMakers)> == std::variant_size_v<Commands>);

template <std::size_t I>
void add_top_command(RootCommand& root) {
  constexpr auto make = std::get<I>(kTopMakers);  // a constant: the tuple is never stored
  root.subcommand(&Args::command, make());
}

// Adds the top-level command at `index` (one of `I...`) to the root.
template <std::size_t... I>
void add_top_command_at(std::size_t index, RootCommand& root, std::index_sequence<I...>) {
  ((index == I ? add_top_command<I>(root) : void()), ...);
}

template <std::size_t... I>
void add_every_top_command(RootCommand& root, std::index_sequence<I...>) {
  (add_top_command<I>(root), ...);
}

constexpr auto kTopIndices = std::make_index_sequence<std::size(kTopNames)>();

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
  add_every_top_command(root, kTopIndices);
  return std::move(root.d);
}

// The root with only the command that `word` (the first word of the command line) names, when
// it names one: such a command line is parsed the same against it as against the whole tree,
// and building the tree was most of the start-up of the program.
std::optional<cli::parser::CommandDecl> declaration_for(std::string_view word) {
  // A version request as the first word is answered before anything below the root is read.
  if (word == "--version" || word == "-V") return std::move(root_without_commands().d);
  for (std::size_t i = 0; i < std::size(kTopNames); ++i) {
    if (!names_include(kTopNames[i], word)) continue;
    RootCommand root = root_without_commands();
    add_top_command_at(i, root, kTopIndices);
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
  const std::string_view names = kTopNames[index];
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
