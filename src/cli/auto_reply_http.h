#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/declare.h"

// The MCP server mode's auto-reply loop: answers inbox requests that the host agent leaves
// waiting.
namespace zelk::cli::auto_reply_http {

// One waiting request of GET /inbox/list.
struct InboxItem {
  std::string id;
  std::string message;
  std::int64_t received_at = 0;  // milliseconds since the Unix epoch, daemon's clock
};
ZELK_CODEC(InboxItem);

struct InboxListResp {
  std::vector<InboxItem> requests;
};
ZELK_CODEC(InboxListResp);

// The requests of a reply body; a body that does not decode counts as none.
std::vector<InboxItem> read_inbox_reply(std::string_view body);

}  // namespace zelk::cli::auto_reply_http
