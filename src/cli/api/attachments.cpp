#include "cli/api/attachments.h"

#include <nlohmann/json.hpp>

#include "cli/api/info.h"
#include "codec/codec.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/paths.h"
#include "http/json_body.h"
#include "identity/zelk_dir.h"

namespace zelk::cli::api::attachments {

namespace fs = std::filesystem;
using codec::field;
using protocol::Attachment;

ZELK_DEFINE_STRUCT(AttachmentSaveReq, "AttachmentSaveReq",
                   field("token", &AttachmentSaveReq::token),
                   field("saveAs", &AttachmentSaveReq::save_as).also("save_as"));

namespace {

using PendingPtr = std::shared_ptr<agent::pending_attachments::PendingAttachments>;

std::string attachment_name(const Attachment& a) {
  return std::visit([](const auto& v) { return v.name; },
                    static_cast<const Attachment::variant&>(a));
}
std::string attachment_mime(const Attachment& a) {
  return std::visit([](const auto& v) { return v.mime_type; },
                    static_cast<const Attachment::variant&>(a));
}

// A file name of the attachment's own name: its last path piece, with control characters
// and separators replaced; "attachment" when nothing is left.
std::string clean_file_name(std::string_view name) {
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos)
    name = name.substr(slash + 1);
  std::string out;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(byte < 0x20 || byte == 0x7f || c == ':' ? '_' : c);
  }
  if (!core::is_plain_name(out) || out.front() == '.')
    out = "attachment" + (out == "." || out == ".." ? std::string() : "-" + out);
  if (!core::is_plain_name(out)) out = "attachment";
  return out;
}

nlohmann::json listing_item(const std::string& token,
                            const agent::pending_attachments::PendingAttachment& e) {
  std::uint64_t size = 0;
  std::string kind;
  if (auto* in = std::get_if<protocol::InlineAttachment>(&e.attachment)) {
    kind = "inline";
    if (auto bytes = base64_decode(in->data)) size = bytes->size();
  } else if (auto* ref = std::get_if<protocol::ReferenceAttachment>(&e.attachment)) {
    kind = "reference";
    size = ref->size.value_or(0);
  } else {
    kind = "stream";
  }
  return {{"token", token},
          {"name", attachment_name(e.attachment)},
          {"mimeType", attachment_mime(e.attachment)},
          {"size", size},
          {"kind", kind},
          {"requestId", e.request_id}};
}

boost::asio::awaitable<http::Response> list_pending(PendingPtr pending, http::Request req) {
  auto task = zelk::api::info::single_query_value(req, "taskId");
  if (auto* refusal = std::get_if<http::Response>(&task)) co_return std::move(*refusal);
  const auto& task_id = std::get<0>(task);
  nlohmann::json items = nlohmann::json::array();
  if (pending) {
    pending->evict_expired();
    for (const auto& [token, e] : pending->entries())
      if (!task_id || e.request_id == *task_id) items.push_back(listing_item(token, e));
  }
  co_return http::Response::json(200, nlohmann::json{{"pending", std::move(items)}}.dump());
}

http::Response no_token(const std::string& token) {
  return http::Response::text(404, "no pending attachment for token '" + token + "'");
}

boost::asio::awaitable<http::Response> save_pending(PendingPtr pending, http::Request req) {
  auto body = http::json_body<AttachmentSaveReq>(req);
  if (!body) co_return std::move(body.refusal());
  if (!pending) co_return no_token(body->token);
  pending->evict_expired();
  auto entry = pending->get(body->token);
  if (!entry) co_return no_token(body->token);
  Attachment attachment = entry->attachment;
  if (auto* in = std::get_if<protocol::InlineAttachment>(&attachment); in && body->save_as)
    in->name = *body->save_as;
  auto saved = save_attachment(entry->request_id, attachment);
  if (!saved)
    co_return http::Response::text(500, "save attachment failed: " + saved.error().message());
  pending->evict_expired();
  pending->take(body->token);
  nlohmann::json out = {{"mimeType", attachment_mime(attachment)},
                        {"name", attachment_name(attachment)},
                        {"path", saved->string()}};
  co_return http::Response::json(200, out.dump());
}

boost::asio::awaitable<http::Response> discard_pending(PendingPtr pending, http::Request req) {
  const std::string token(req.param("token").value_or(""));
  if (!pending || !pending->take(token)) co_return no_token(token);
  co_return http::Response::empty(204);
}

}  // namespace

Result<fs::path> save_attachment(std::string_view request_id, const Attachment& attachment) {
  // The request id names a directory below the state directory.
  if (!core::is_plain_name(request_id))
    return Error("request id is not a plain name: " + std::string(request_id));
  Bytes bytes;
  if (auto* in = std::get_if<protocol::InlineAttachment>(&attachment)) {
    auto decoded = base64_decode(in->data);
    if (!decoded) return Error("base64: invalid base64 data");
    bytes = std::move(*decoded);
    if (in->sha256) {
      const std::string got = crypto::sha256_hex(bytes);
      if (got != *in->sha256)
        return Error("sha256 mismatch: expected " + *in->sha256 + " got " + got);
    }
    if (in->encryption) {
      auto plain = in->encryption->decrypt(bytes);
      if (!plain) return std::move(plain).error();
      bytes = std::move(*plain);
    }
  } else if (auto* stream = std::get_if<protocol::StreamAttachment>(&attachment)) {
    return Error("Stream attachment '" + stream->name + "' has no static bytes to save");
  } else {
    const auto& ref = std::get<protocol::ReferenceAttachment>(attachment);
    return Error("Reference attachment requires AgentNode for reverse dial ('" + ref.name + "')");
  }
  const fs::path dir = identity::zelk_dir() / "attachments" / std::string(request_id);
  ZELK_TRY(ensure_private_dir(dir));
  const fs::path file = dir / clean_file_name(attachment_name(attachment));
  ZELK_TRY(write_file_atomic(file, bytes, FileMode::private_));
  return file;
}

http::Handler handler_for(std::string_view method, std::string_view path,
                          const state::AppState& state) {
  PendingPtr pending = state.pending_attachments;
  if (method == "GET" && path == "/attachments/pending")
    return [pending](http::Request req) { return list_pending(pending, std::move(req)); };
  if (method == "POST" && path == "/attachments/save")
    return [pending](http::Request req) { return save_pending(pending, std::move(req)); };
  if (method == "DELETE" && path == "/attachments/{token}")
    return [pending](http::Request req) { return discard_pending(pending, std::move(req)); };
  return {};
}

}  // namespace zelk::cli::api::attachments
