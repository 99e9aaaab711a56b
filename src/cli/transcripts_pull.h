#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.h"

namespace zelk::http {
class Client;
}

// Bringing a session's transcript from a daemon's session export into the local transcript
// store (<state dir>/transcripts), by hand or in the background after each chat call.
namespace zelk::cli::transcripts_pull {

// What one pull did: turns newly stored, and turns the local copy already held.
struct PullCounts {
  std::size_t appended = 0;
  std::size_t already_present = 0;
};

// GET {base}/sessions/{session_id}/export and append the turns the local copy lacks. The
// session id must be one plain name, and the export must name that same session. Fails with
// the first failing step's text; turns appended before a failure stay (pulling again
// completes the rest).
boost::asio::awaitable<Result<PullCounts>> pull(const http::Client& client, std::string base,
                                                std::string session_id);

// After a chat call: when the session id is not empty and the transcript mode is auto, start
// a pull of the session on the executor and return at once. A failed pull is only logged
// (the next call pulls again).
void spawn_auto_pull(const boost::asio::any_io_executor& executor, std::string base,
                     std::string session_id);

// The background task spawn_auto_pull starts.
boost::asio::awaitable<void> auto_pull_task(http::Client client, std::string base,
                                            std::string session_id);

}  // namespace zelk::cli::transcripts_pull
