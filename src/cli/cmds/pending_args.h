#pragma once

#include "cli/parser/command.h"

// Placeholders of the commands whose arguments are not declared yet: each has an empty
// structure and a declaration with its name, visibility and aliases only. Whoever declares
// one deletes its two lines here (structure and declaration function) and its line in
// pending_args.cpp, and adds the real ones in its family header.
namespace zelk::cmds {

struct Trust {};            // trust (cli-a)
struct Enroll {};           // enroll (cli-a)
struct Identity {};         // identity (cli-a)
struct Find {};             // find (cli-a)
struct Cmd {};              // cmd (cli-a)
struct Owner {};            // owner (cli-a)
struct Describe {};         // describe (cli-a)
struct Publish {};          // publish (cli-a)
struct Tap {};              // tap (cli-a)
struct Install {};          // install (cli-a)
struct Search {};           // search (cli-a)
struct PublishBackend {};   // publish-backend (cli-a)
struct Update {};           // update (cli-a)
struct Ship {};             // ship (cli-a)
struct Export {};           // export (cli-a)
struct Import {};           // import (cli-a)
struct Backup {};           // backup (cli-a)
struct Reputation {};       // reputation (cli-a)
struct Sessions {};         // sessions (cli-a)
struct Transcript {};       // transcript (cli-a)
struct CleanupZombies {};   // cleanup-zombies (cli-a)
struct Logs {};             // logs (cli-a)
struct Agents {};           // agents (cli-a)
struct Agent {};            // agent (cli-a)
struct Auth {};             // auth (cli-a)
struct Profile {};          // llm (cli-a)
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

cli::parser::Command<Trust> trust_command();
cli::parser::Command<Enroll> enroll_command();
cli::parser::Command<Identity> identity_command();
cli::parser::Command<Find> find_command();
cli::parser::Command<Cmd> cmd_command();
cli::parser::Command<Owner> owner_command();
cli::parser::Command<Describe> describe_command();
cli::parser::Command<Publish> publish_command();
cli::parser::Command<Tap> tap_command();
cli::parser::Command<Install> install_command();
cli::parser::Command<Search> search_command();
cli::parser::Command<PublishBackend> publish_backend_command();
cli::parser::Command<Update> update_command();
cli::parser::Command<Ship> ship_command();
cli::parser::Command<Export> export_command();
cli::parser::Command<Import> import_command();
cli::parser::Command<Backup> backup_command();
cli::parser::Command<Reputation> reputation_command();
cli::parser::Command<Sessions> sessions_command();
cli::parser::Command<Transcript> transcript_command();
cli::parser::Command<CleanupZombies> cleanup_zombies_command();
cli::parser::Command<Logs> logs_command();
cli::parser::Command<Agents> agents_command();
cli::parser::Command<Agent> agent_command();
cli::parser::Command<Auth> auth_command();
cli::parser::Command<Profile> profile_command();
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
