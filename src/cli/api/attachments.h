#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/api/state.h"
#include "codec/declare.h"
#include "core/result.h"
#include "http/message.h"
#include "http/server.h"
#include "protocol/attachment.h"

// The routes of attachments that called caps returned and that wait for the owner: list
// them, save one to disk, or drop one.
namespace zelk::cli::api::attachments {

// The body of POST /attachments/save.
struct AttachmentSaveReq {
  std::string token;
  std::optional<std::string> save_as;  // also read as "save_as"
};
ZELK_CODEC(AttachmentSaveReq);

// The handler of one of this area's routes, or an empty handler for a route it does not serve.
http::Handler handler_for(std::string_view method, std::string_view path,
                          const state::AppState& state);

// Writes one returned file below <state dir>/attachments/<request id>/ under a cleaned
// version of its name and returns the path. Inline attachments are decoded ("base64: ...")
// and checked against their sha256 ("sha256 mismatch: expected {} got {}"); stream
// attachments have no bytes ("Stream attachment '{}' has no static bytes to save"); this
// build fetches no reference attachments back from their peers.
Result<std::filesystem::path> save_attachment(std::string_view request_id,
                                              const protocol::Attachment& attachment);

}  // namespace zelk::cli::api::attachments
