#pragma once

#include "cli/parser/command.h"

// Placeholders of the commands whose arguments are not declared yet: each has an empty
// structure and a declaration with its name, visibility and aliases only. Whoever declares
// one deletes its two lines here (structure and declaration function) and its line in
// pending_args.cpp, and adds the real ones in its family header.
namespace zelk::cmds {

struct Approvals {};        // approvals (cli-b)
struct Sandbox {};          // sandbox (cli-b)
struct BrindlexBridge {};   // brindlex-bridge (cli-b)
struct PublishMcp {};       // publish-mcp (cli-b)
struct BackupExport {};     // backup-export (cli-b)
struct BackupImport {};     // backup-import (cli-b)
struct Ps {};               // ps (cli-b)
struct Watch {};            // watch (cli-b)
struct Share {};            // share (cli-b)
struct Log {};              // log (cli-b)
struct InstallSkill {};     // install-skill (cli-b)
struct Doctor {};           // doctor (cli-b)
struct Capabilities {};     // cap (cli-b)
struct LlmHttp {};          // llm-http (cli-b)
struct Bridge {};           // bridge (cli-b)
struct Gateway {};          // gateway (cli-b)
struct Quota {};            // quota (cli-b)
struct Ls {};               // ls (cli-b)
struct Trace {};            // trace (cli-b)
struct Roundtable {};       // roundtable (cli-b)
struct Action {};           // action (cli-b)
struct Inspect {};          // inspect (cli-b)
struct Delegate {};         // delegate (cli-b)
struct Workflow {};         // workflow (cli-b)
struct Room {};             // room (cli-b)
struct RoomDaemon {};       // __room-daemon (cli-b)
struct TaskTree {};         // task-tree (cli-b)
struct VisibilityPurge {};  // visibility-purge (cli-b)
struct Chat {};             // chat (cli-b)

cli::parser::Command<Approvals> approvals_command();
cli::parser::Command<Sandbox> sandbox_command();
cli::parser::Command<BrindlexBridge> brindlex_bridge_command();
cli::parser::Command<PublishMcp> publish_mcp_command();
cli::parser::Command<BackupExport> backup_export_command();
cli::parser::Command<BackupImport> backup_import_command();
cli::parser::Command<Ps> ps_command();
cli::parser::Command<Watch> watch_command();
cli::parser::Command<Share> share_command();
cli::parser::Command<Log> log_command();
cli::parser::Command<InstallSkill> install_skill_command();
cli::parser::Command<Doctor> doctor_command();
cli::parser::Command<Capabilities> capabilities_command();
cli::parser::Command<LlmHttp> llm_http_command();
cli::parser::Command<Bridge> bridge_command();
cli::parser::Command<Gateway> gateway_command();
cli::parser::Command<Quota> quota_command();
cli::parser::Command<Ls> ls_command();
cli::parser::Command<Trace> trace_command();
cli::parser::Command<Roundtable> roundtable_command();
cli::parser::Command<Action> action_command();
cli::parser::Command<Inspect> inspect_command();
cli::parser::Command<Delegate> delegate_command();
cli::parser::Command<Workflow> workflow_command();
cli::parser::Command<Room> room_command();
cli::parser::Command<RoomDaemon> room_daemon_command();
cli::parser::Command<TaskTree> task_tree_command();
cli::parser::Command<VisibilityPurge> visibility_purge_command();
cli::parser::Command<Chat> chat_command();

}  // namespace zelk::cmds
