#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cli/parser/command.h"

// Family headers of the command argument structures. Each helper adds its own includes in
// its own block, so that merges stay clean.
#include "cli/cmds/call_args.h"
#include "cli/cmds/info_args.h"
#include "cli/cmds/init_args.h"
#include "cli/cmds/mcp_args.h"
#include "cli/cmds/me_args.h"
#include "cli/cmds/serve_args.h"

// Families of trust ... llm:
#include "cli/cmds/agent_args.h"
#include "cli/cmds/auth_args.h"
#include "cli/cmds/backup_args.h"
#include "cli/cmds/discovery_args.h"
#include "cli/cmds/publish_args.h"
#include "cli/cmds/release_args.h"
#include "cli/cmds/sessions_args.h"
#include "cli/cmds/transcript_args.h"
#include "cli/cmds/trust_args.h"

// Families of approvals ... chat:
#include "cli/cmds/action_args.h"
#include "cli/cmds/approvals_args.h"
#include "cli/cmds/backup_archive_args.h"
#include "cli/cmds/bridge_args.h"
#include "cli/cmds/cap_args.h"
#include "cli/cmds/chat_args.h"
#include "cli/cmds/delegate_args.h"
#include "cli/cmds/doctor_args.h"
#include "cli/cmds/gateway_args.h"
#include "cli/cmds/inspect_args.h"
#include "cli/cmds/install_skill_args.h"
#include "cli/cmds/llm_http_args.h"
#include "cli/cmds/log_args.h"
#include "cli/cmds/ls_args.h"
#include "cli/cmds/ps_args.h"
#include "cli/cmds/publish_mcp_args.h"
#include "cli/cmds/quota_args.h"
#include "cli/cmds/room_args.h"
#include "cli/cmds/roundtable_args.h"
#include "cli/cmds/sandbox_args.h"
#include "cli/cmds/trace_args.h"
#include "cli/cmds/workflow_args.h"

// The whole command line of the program: the top-level flag and the chosen command.
namespace zelk {

// One alternative per top-level command, in the order of the top-level help.
using Commands = std::variant<
    cmds::Whoami, cmds::Me, cmds::Serve, cmds::WrapperSpawnDaemon, cmds::Call, cmds::Task,
    cmds::Info, cmds::Mcp, cmds::Init, cmds::Trust, cmds::Enroll, cmds::Identity, cmds::Find,
    cmds::Cmd, cmds::Owner, cmds::Describe, cmds::Publish, cmds::Tap, cmds::Install, cmds::Search,
    cmds::PublishBackend, cmds::Update, cmds::Ship, cmds::Export, cmds::Import, cmds::Backup,
    cmds::Reputation, cmds::Sessions, cmds::Transcript, cmds::CleanupZombies, cmds::Logs,
    cmds::Agents, cmds::Agent, cmds::Auth, cmds::Profile, cmds::Approvals, cmds::Sandbox,
    cmds::BrindlexBridge, cmds::PublishMcp, cmds::Bootstrap, cmds::BackupExport, cmds::BackupImport,
    cmds::Start, cmds::Stop, cmds::Restart, cmds::Status, cmds::Ps, cmds::Watch, cmds::Share,
    cmds::Log, cmds::InstallSkill, cmds::Doctor, cmds::Capabilities, cmds::LlmHttp, cmds::Bridge,
    cmds::Gateway, cmds::Quota, cmds::Ls, cmds::Trace, cmds::Roundtable, cmds::Action,
    cmds::Inspect, cmds::Delegate, cmds::Workflow, cmds::Room, cmds::RoomDaemon, cmds::TaskTree,
    cmds::VisibilityPurge, cmds::Chat,
    // install: the hidden bundle child
    cmds::Soul>;

struct Args {
  bool daemon = false;              // -d, --daemon
  std::optional<Commands> command;  // absent when the command line names no command

  // The declaration of the whole command tree, built once per process.
  static const cli::parser::CommandDecl& declaration();
  // The name of the top-level command of alternative `index` of Commands.
  static std::string_view command_name(std::size_t index);

  // Parses the words after the program name: the filled Args, or the parser's failure (a
  // usage error, or a help or version request) with the text to print.
  static std::variant<Args, cli::parser::Failure> parse(std::span<const std::string> words);
};

}  // namespace zelk
