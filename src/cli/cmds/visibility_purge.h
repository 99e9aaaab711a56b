#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"

// `visibility-purge`: reads the local daemon's visibility. A public daemon has nothing to
// purge; for any other visibility the command fails, because the embedding service offers
// no way to delete a daemon's caps yet.
namespace zelk::cli::cmds::visibility_purge {

// The outcome for an /info body: success for "public", else the not-implemented error.
Result<void> check_info_body(std::string_view body);

boost::asio::awaitable<Result<void>> run(std::string api);

}  // namespace zelk::cli::cmds::visibility_purge
