/*
 * Builds command declarations by stamping out one factory function per placeholder type from a
 * single macro. Each factory returns a parser command that carries just a name, a visibility flag
 * and, for one entry, an alias, with no arguments declared.
 */
#include "cli/cmds/pending_args.h"

namespace zelk::cmds {

// `extra` is pasted right after the `hidden(...)` call, so it must be empty or a chain of member
// calls starting with a dot. The `Profile` entry, for instance, becomes
// `command<Profile>("llm").hidden(true).hidden_alias("profile")`.
#define ZELK_PENDING(Type, fn, name, is_hidden, extra)               \
  cli::parser::Command<Type> fn() {                                  \
    return cli::parser::command<Type>(name).hidden(is_hidden) extra; \
  }

// The trailing comma passes an empty `extra`; dropping it would leave the macro one argument
// short.
ZELK_PENDING(Trust, trust_command, "trust", false, )
ZELK_PENDING(Enroll, enroll_command, "enroll", false, )
ZELK_PENDING(Identity, identity_command, "identity", true, )
ZELK_PENDING(Find, find_command, "find", false, )
ZELK_PENDING(Cmd, cmd_command, "cmd", false, )
ZELK_PENDING(Owner, owner_command, "owner", false, )
ZELK_PENDING(Describe, describe_command, "describe", false, )
ZELK_PENDING(Publish, publish_command, "publish", false, )
ZELK_PENDING(Tap, tap_command, "tap", false, )
ZELK_PENDING(Install, install_command, "install", false, )
ZELK_PENDING(Search, search_command, "search", false, )
ZELK_PENDING(PublishBackend, publish_backend_command, "publish-backend", true, )
ZELK_PENDING(Update, update_command, "update", false, )
ZELK_PENDING(Ship, ship_command, "ship", true, )
ZELK_PENDING(Export, export_command, "export", true, )
ZELK_PENDING(Import, import_command, "import", true, )
ZELK_PENDING(Backup, backup_command, "backup", false, )
ZELK_PENDING(Reputation, reputation_command, "reputation", true, )
ZELK_PENDING(Sessions, sessions_command, "sessions", false, )
ZELK_PENDING(Transcript, transcript_command, "transcript", false, )
ZELK_PENDING(CleanupZombies, cleanup_zombies_command, "cleanup-zombies", false, )
ZELK_PENDING(Logs, logs_command, "logs", true, )
ZELK_PENDING(Agents, agents_command, "agents", true, )
ZELK_PENDING(Agent, agent_command, "agent", true, )
ZELK_PENDING(Auth, auth_command, "auth", false, )
ZELK_PENDING(Profile, profile_command, "llm", true, .hidden_alias("profile"))

#undef ZELK_PENDING

}  // namespace zelk::cmds
