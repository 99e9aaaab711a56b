#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/cmds/room_args.h"
#include "core/result.h"
#include "workflow/room.h"

// `room`: multi-agent rooms kept in the room store. create, post, kill and show work on the
// snapshot alone; start runs the driver (room/start.h); export renders a room
// (room/export.h).
namespace zelk::cli::cmds::room {

// The command entry: runs the subcommand. `start` in the foreground needs the runtime and is
// run by the caller through `start::run`; everything else is plain blocking work.
Result<void> run(::zelk::cmds::Room& args);

// The agents, topic, rounds and template of a new room from options or a roster file (the
// questionnaire when neither is given and both standard streams are terminals); validated.
Result<::zelk::workflow::room::RoomSpec> spec_from_options(const ::zelk::cmds::RoomCreate& args);
// A new idle room of that spec, with its opening system post; not saved.
::zelk::workflow::room::RoomSnapshot new_room(::zelk::workflow::room::RoomSpec spec);

// One transcript line: "[r{round:>2} seq#{seq:>3}] {author}: {body}\n".
std::string post_line(const ::zelk::workflow::room::Post& post);
// The text of `show` without --json.
std::string show_text(const ::zelk::workflow::room::RoomSnapshot& snapshot);

}  // namespace zelk::cli::cmds::room
