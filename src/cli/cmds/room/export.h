#pragma once

#include <string>

#include "cli/cmds/room_args.h"
#include "core/result.h"
#include "workflow/room.h"

// `room export`: one room (settings, participants and how each was resolved, transcript) as
// a Markdown document or a JSON document.
namespace zelk::cli::cmds::room::export_ {

// Loads the room and prints the document, or writes it to --output ("wrote {}" on standard
// error).
Result<void> run(const ::zelk::cmds::RoomExport& args);

std::string markdown(const ::zelk::workflow::room::RoomSnapshot& snapshot);
std::string json(const ::zelk::workflow::room::RoomSnapshot& snapshot);

// "2026-12-14 12:00:00.500 UTC": the date, the time with the fewest fraction digits that
// hold it, and UTC.
std::string display_time(DateTime t);

}  // namespace zelk::cli::cmds::room::export_
