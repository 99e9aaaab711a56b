#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/capability.h"
#include "agent/node.h"
#include "cli/api/state.h"
#include "codec/declare.h"
#include "core/result.h"
#include "http/message.h"
#include "http/server.h"
#include "protocol/attachment.h"

// Attachments that come back with a call result: kept pending, dropped or saved at once (the
// staged save), saved to disk (fetching a reference back from the peer that holds it), and the
// owner's routes for the pending ones.
namespace zelk::cli::api::attachments {

// What to do with returned attachments: "auto" saves them, "none"/"drop"/"discard" drop them,
// anything else (or nothing) keeps them pending.
enum class AttachSaveMode { ask, auto_, none };
AttachSaveMode attach_save_mode(const std::optional<std::string>& text);

// Fetched payloads by file id, shared by the daemon's saves.
struct PayloadStore {
  ShardedMap<std::string, Bytes> entries;
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};
};
std::shared_ptr<PayloadStore> payload_store();

// Seconds a reverse fetch may take: 5 + min(2 * ceil(size / MiB) (at least 1), 55).
std::uint64_t fetch_budget_secs(std::optional<std::uint64_t> size);

// Decrypts a fetched reference payload when it carries a header and
// ZELK_ATTACHMENT_DECRYPT_TO_DISK is "1"; a failed decryption is an error (the ciphertext is
// never saved as the file).
Result<Bytes> decrypt_reference_payload(const protocol::Attachment& attachment, Bytes bytes);

// Saves one attachment under .zelk/attachments/{request_id} of the working directory and
// returns the file's path. Reference attachments are fetched back from their peer.
boost::asio::awaitable<Result<std::filesystem::path>> fetch_reverse_attachment(
    std::string request_id, protocol::Attachment attachment,
    std::shared_ptr<agent::node::NodeState> node, std::shared_ptr<state::PermitPool> limiter);

// Removes the keys a result reserves for attachments ("__attachments", "__attachments_pending",
// "__attachments_saved") from an object result; other results stay as they are.
void strip_reserved_keys(nlohmann::json& result);

// The attachment step of a plain call: strips the reserved result keys and, by the mode,
// lists the attachments as pending (`__attachments_pending`), saves them
// (`__attachments_saved`) or drops them.
boost::asio::awaitable<void> staged_save(std::string request_id, AttachSaveMode mode,
                                         agent::capability::ExecOutput& output,
                                         state::AppState state);

// The body of POST /attachments/save.
struct AttachmentSaveReq {
  std::string token;
  std::optional<std::string> save_as;  // also read as "save_as"
};
ZELK_CODEC(AttachmentSaveReq);

// The routes of attachments that wait for the owner (list, save through
// fetch_reverse_attachment, drop), or an empty handler for a route this area does not serve.
http::Handler handler_for(std::string_view method, std::string_view path,
                          const state::AppState& state);

}  // namespace zelk::cli::api::attachments
