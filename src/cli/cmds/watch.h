#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/datetime.h"
#include "core/result.h"

// `watch`: what the daemon's tasks are doing while they run. With a task id it follows the
// task's event stream (GET /task/{id}/stream) and prints one line per event until the daemon
// ends the stream; without one it redraws a table of the daemon's tasks (GET /tasks) every
// 2 seconds until interrupted. A plain client of the daemon: it changes nothing.
namespace zelk::cli::cmds::watch {

// The age text of a table cell: whole seconds from `then` to `now` (negative counts as 0) as
// "{s}s" below a minute, "{m}m" below an hour, else "{h}h".
std::string format_age(DateTime now, DateTime then);

// The data of one event as the stream mode reads it: each data line with white space trimmed
// at both ends, joined by line feeds, where an empty text so far takes no line feed before
// the next line. `joined` holds the event's data lines joined by line feeds.
std::string event_data(std::string_view joined);

// The line (with its line feed) printed for one event at the time of day `clock`
// ("HH:MM:SS"); none when the data is empty. `name` is the event's name ("message" when the
// event named none) and `data` as event_data gives it.
std::optional<std::string> event_line(std::string_view name, std::string_view data,
                                      std::string_view clock);

// The table of the poll mode for a GET /tasks body at `now`: the header and one row for each
// of the first 40 elements of the JSON array. Fails with the decode error when the body is
// not a JSON array. Cells that came from the daemon are neutralised for `stream` (see
// terminal_text::for_stream).
Result<std::string> table_text(std::string_view body, DateTime now, std::FILE* stream);

// Stream mode with a task id (returns when the daemon ends the stream), poll mode without
// one (never returns by itself). `api` is the daemon's base URL; trailing "/" are dropped and
// the task id is percent-encoded.
boost::asio::awaitable<Result<void>> run(std::string api, std::optional<std::string> id);

}  // namespace zelk::cli::cmds::watch
