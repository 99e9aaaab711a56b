/*
 * Declares the command line of the room commands: each subcommand is a parser description whose
 * options and positionals are bound to members of one argument struct. room_command builds the
 * visible command and hangs the subcommands on it through add_room_subcommands;
 * room_daemon_command describes the separate hidden command that a detached start launches.
 * Nothing is run or checked against the room store here, the result being only a description from
 * which the parser fills the structs.
 */
#include "cli/cmds/room_args.h"

#include "cli/cmds/common_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

// Every subcommand is bound to the same member, Room::command, whose variant holds one alternative
// per argument struct, so a new subcommand also needs its struct added to RoomCommand. Defaults
// are written twice, as default_text here and as member initialisers in the structs, and the two
// have to agree: max_rounds is "8" here, 8 in RoomCreate, and named once more in its help text.
// The export format avoids a spelled-out default by asking value_name_of for the name of the enum
// value, so a change of that name carries through.
void add_room_subcommands(cli::parser::Command<Room>& c) {
  c.subcommand(
       &Room::command,
       command<RoomCreate>("create")
           .about("Create a new room")
           .long_about(
               "Create a new room.\n\nThree modes: * `--agent \"<role>\"` (repeatable) + optional "
               "`--peer <peer-id>:<cap-id>` (repeatable, positional) * `--from-file "
               "<path.yaml|json>` reads a roster spec * 0 flags + TTY drops into an interactive "
               "template\n\nAll three are **0 LLM**: zelk-router resolves roles via vector "
               "search over derivedTags at run time. See `docs/ZERO_LLM_ROUTING.md`.")
           .arg(opt("agent", &RoomCreate::agent)
                    .value_name("NL_ROLE")
                    .help("Agent role in plain English. Repeat for each slot, e.g. `--agent "
                          "\"product manager\" --agent \"backend engineer\"`. Order is preserved "
                          "for round-robin"))
           .arg(opt("peer", &RoomCreate::peer)
                    .value_name("PEER_ID:CAP_ID")
                    .help("Pin a specific (peer-id, cap-id) for the next unpinned agent slot. "
                          "Format: `<peer-id>:<cap-id>`. Repeatable; pins are positional — peer "
                          "1 pins agent 1, peer 2 pins agent 2, etc. Use for offline / "
                          "deterministic teams"))
           .arg(opt("from_file", &RoomCreate::from_file)
                    .path()
                    .value_name("PATH")
                    .help("Load a YAML or JSON roster spec from disk. Supersedes "
                          "`--agent`/`--peer`"))
           .arg(opt("max_rounds", &RoomCreate::max_rounds)
                    .default_text("8")
                    .help("Max number of complete rounds before auto-Completed. Default 8"))
           .arg(opt("topic", &RoomCreate::topic)
                    .help("One-line topic surfaced in the system banner + `show`"))
           .arg(opt("template", &RoomCreate::template_)
                    .path()
                    .help("Optional path to a YAML template (kickoff brief, system prompt)"))
           .arg(opt("json", &RoomCreate::json)
                    .help("JSON output (machine-readable). Default: human-readable")))
      .subcommand(
          &Room::command,
          command<RoomStart>("start")
              .about("Run the driver loop for a room. Foreground by default; `--detach` "
                     "forks a background driver process")
              .arg(pos("room_id", &RoomStart::room_id).help("Room id (from `zelk room create`)"))
              .arg(opt("detach", &RoomStart::detach)
                       .help("Run the driver as a detached process. Idempotent: if a "
                             "driver is already running this exits 0 without error"))
              .arg(opt("api", &RoomStart::api)
                       .default_text(kDaemonUrl)
                       .help("Daemon URL used to mint a `DelegateService` for the "
                             "driver")))
      .subcommand(&Room::command,
                  command<RoomPost>("post")
                      .about("Inject a user message into the transcript (round-zero anywhere)")
                      .arg(pos("room_id", &RoomPost::room_id))
                      .arg(pos("body", &RoomPost::body)))
      .subcommand(&Room::command, command<RoomShow>("show")
                                      .about("Render the transcript")
                                      .arg(pos("room_id", &RoomShow::room_id))
                                      .arg(opt("json", &RoomShow::json)))
      .subcommand(&Room::command,
                  command<RoomExport>("export")
                      .about("Export the transcript with participants and session/cap summary")
                      .arg(pos("room_id", &RoomExport::room_id))
                      .arg(opt("format", &RoomExport::format)
                               .default_text(std::string(
                                   cli::parser::value_name_of(RoomExportFormat::markdown))))
                      .arg(opt("output", &RoomExport::output).path().short_name('o')))
      .subcommand(&Room::command,
                  command<RoomKill>("kill")
                      .about("Mark the room Killed. The driver exits on its next tick")
                      .arg(pos("room_id", &RoomKill::room_id)));
}

// A subcommand is required because Room holds a variant, which starts out as its first
// alternative, RoomCreate: without the requirement, a bare `room` could not be told from `room
// create` with no options.
cli::parser::Command<Room> room_command() {
  auto c = command<Room>("room");
  add_room_subcommands(c);
  return c.subcommand_required().about(
      "alpha.31: persistent multi-agent group chat (rooms). `zelk room create --agents a,b,c` "
      "then `zelk room start <id>`");
}

// The detached start builds this command line itself, as __room-daemon, the room id, then --api
// and the URL, so the command name, the single positional and the option name have to change
// together with run_detached. The URL is passed explicitly there; the default applies only when
// the command is launched without --api.
cli::parser::Command<RoomDaemon> room_daemon_command() {
  return command<RoomDaemon>("__room-daemon")
      .hidden()
      .about(
          "alpha.31 internal: spawned by `zelk room start --detach`. Acquires the per-room flock + "
          "runs the driver. Hidden from --help")
      .arg(pos("room_id", &RoomDaemon::room_id))
      .arg(opt("api", &RoomDaemon::api).default_text(kDaemonUrl));
}

}  // namespace zelk::cmds
