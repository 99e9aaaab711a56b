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

}  // namespace zelk::cmds
