#include "cli/cmds/pending_args.h"

namespace zelk::cmds {

#define ZELK_PENDING(Type, fn, name, is_hidden, extra)               \
  cli::parser::Command<Type> fn() {                                  \
    return cli::parser::command<Type>(name).hidden(is_hidden) extra; \
  }

ZELK_PENDING(Approvals, approvals_command, "approvals", false, )
ZELK_PENDING(Sandbox, sandbox_command, "sandbox", false, )
ZELK_PENDING(BrindlexBridge, brindlex_bridge_command, "brindlex-bridge", true, )
ZELK_PENDING(PublishMcp, publish_mcp_command, "publish-mcp", true, )
ZELK_PENDING(BackupExport, backup_export_command, "backup-export", true, )
ZELK_PENDING(BackupImport, backup_import_command, "backup-import", true, )
ZELK_PENDING(Ps, ps_command, "ps", false, )
ZELK_PENDING(Watch, watch_command, "watch", false, )
ZELK_PENDING(Share, share_command, "share", false, )
ZELK_PENDING(Log, log_command, "log", false, )
ZELK_PENDING(InstallSkill, install_skill_command, "install-skill", false, )
ZELK_PENDING(Doctor, doctor_command, "doctor", false, )
ZELK_PENDING(Capabilities, capabilities_command, "cap", false,
             .hidden_alias("capabilities").hidden_alias("caps"))
ZELK_PENDING(LlmHttp, llm_http_command, "llm-http", true, )
ZELK_PENDING(Bridge, bridge_command, "bridge", true, .no_help_flag())
ZELK_PENDING(Gateway, gateway_command, "gateway", true, )
ZELK_PENDING(Quota, quota_command, "quota", false, )
ZELK_PENDING(Ls, ls_command, "ls", true, )
ZELK_PENDING(Trace, trace_command, "trace", true, )
ZELK_PENDING(Roundtable, roundtable_command, "roundtable", false, )
ZELK_PENDING(Action, action_command, "action", false, )
ZELK_PENDING(Inspect, inspect_command, "inspect", false, )
ZELK_PENDING(Delegate, delegate_command, "delegate", false, )
ZELK_PENDING(Workflow, workflow_command, "workflow", false, )
ZELK_PENDING(Room, room_command, "room", false, )
ZELK_PENDING(RoomDaemon, room_daemon_command, "__room-daemon", true, )
ZELK_PENDING(TaskTree, task_tree_command, "task-tree", false, .alias("tree"))
ZELK_PENDING(VisibilityPurge, visibility_purge_command, "visibility-purge", false, )
ZELK_PENDING(Chat, chat_command, "chat", false, )

#undef ZELK_PENDING

}  // namespace zelk::cmds
