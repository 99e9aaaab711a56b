#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/cmds/chat/chat.h"
#include "protocol/attachment.h"

// The chat's review of workspace patches held by the daemon (show the diff, apply it under
// a root, reject it) and its list of attachments for the next message.
namespace zelk::cli::cmds::chat::dispatch {

// Name, MIME type and size label of one pending attachment.
struct AttachmentSummary {
  std::string name;
  std::string mime_type;
  std::string size;  // "inline {} KB", "reference {} MB" or "stream"
};
AttachmentSummary attachment_summary(const protocol::Attachment& attachment);

// "/diff ...".
boost::asio::awaitable<void> diff_command(DispatchContext& ctx, std::string line);
// "/attach", "/attach clear" and "/attach <path>".
void attach_command(DispatchContext& ctx, std::string_view line);

}  // namespace zelk::cli::cmds::chat::dispatch
