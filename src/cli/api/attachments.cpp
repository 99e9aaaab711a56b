/*
 * Decides what becomes of attachments that come back with a call result, and lets the owner deal
 * with the ones kept waiting. staged_save strips the reserved keys from the result, then drops the
 * attachments, stores each under a random token, or saves them through fetch_reverse_attachment.
 * The route handlers work on the same pending store: a token handed out in the call's answer is
 * listed, saved or discarded later. Both ways of saving meet in fetch_reverse_attachment, which
 * decodes inline data or fetches a reference from its peer within a time budget, and then writes
 * the file. Fetches share a process-wide payload store and a pool of permits.
 */
#include "cli/api/attachments.h"

#include <cstdlib>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/attachment_decrypt.h"
#include "agent/text_util.h"
#include "cli/api/info.h"
#include "cli/safe_write.h"
#include "cli/std_streams.h"
#include "codec/codec.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "http/json_body.h"
#include "protocol/file_fetch.h"

namespace zelk::cli::api::attachments {

namespace asio = boost::asio;

namespace {

// Six random bytes encode to exactly 8 base64url characters, which fit into a URL path segment
// without escaping, as the DELETE route needs.
std::string pending_token() {
  return base64url_encode(crypto::random_bytes(6));
}

// Holds one fetch permit until it goes.
struct FetchPermit {
  // Empty until a permit has really been acquired, so the destructor gives back nothing on a path
  // that took none. A copy of a filled holder would release the same permit twice.
  std::shared_ptr<state::PermitPool> pool;
  ~FetchPermit() {
    if (pool) pool->release();
  }
};

// Tries first and sleeps only on failure, so a free permit costs no delay. Waiters poll every 20
// ms and are not queued, so the order of arrival is not kept. The pool is taken by reference, so
// the caller must keep it alive until the wait ends.
asio::awaitable<void> acquire_permit(const std::shared_ptr<state::PermitPool>& pool) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  while (!pool->try_acquire()) {
    timer.expires_after(std::chrono::milliseconds(20));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The numbers follow the order of the alternatives in the attachment variant; reordering them
// there would change the kinds reported to clients.
std::string kind_of(const protocol::Attachment& a) {
  switch (a.index()) {
    case 0:
      return "inline";
    case 1:
      return "reference";
    default:
      return "stream";
  }
}

// The returned reference points into the attachment, which must outlive it. Every alternative
// needs a name member for the visit to compile.
const std::string& name_of(const protocol::Attachment& a) {
  return std::visit([](const auto& x) -> const std::string& { return x.name; },
                    static_cast<const protocol::Attachment::variant&>(a));
}
const std::string& mime_of(const protocol::Attachment& a) {
  return std::visit([](const auto& x) -> const std::string& { return x.mime_type; },
                    static_cast<const protocol::Attachment::variant&>(a));
}

// Inline data is decoded in full just to count its bytes. A 0 can also mean unknown: undecodable
// base64, a reference without a size, or a stream.
std::uint64_t size_of(const protocol::Attachment& a) {
  if (const auto* in = std::get_if<protocol::InlineAttachment>(&a)) {
    auto bytes = base64_decode(in->data);
    return bytes ? bytes->size() : 0;
  }
  if (const auto* ref = std::get_if<protocol::ReferenceAttachment>(&a))
    return ref->size.value_or(0);
  return 0;
}

// Fetches the payload of a reference from the peer that holds it (no budget here).
asio::awaitable<Result<Bytes>> fetch_payload(std::shared_ptr<agent::node::NodeState> node,
                                             p2p::PeerId peer, protocol::ReferenceAttachment ref) {
  // The store is asked before the transport is looked at, so a payload already held is served even
  // when the node has no transport.
  auto store = payload_store();
  if (auto hit = store->entries.get_cloned(ref.file_id)) {
    store->hits.fetch_add(1);
    co_return std::move(*hit);
  }
  store->misses.fetch_add(1);
  if (!node->transport) co_return Error("send file request");
  protocol::FileRequest request{ref.file_id, ref.token};
  auto asking = node->transport->send_file_request(peer, std::move(request));
  Result<protocol::FileResponse> response = co_await std::move(asking);
  if (!response) co_return std::move(response).error();
  auto bytes = protocol::fetched_file_bytes(*response);
  if (!bytes) co_return std::move(bytes).error();
  // Only a found file is stored, under its hash, while the lookup above uses file_id; a later
  // request hits when the two are equal. The bytes are kept as fetched, before any decryption.
  if (const auto* found = std::get_if<protocol::FileFound>(&*response))
    store->entries.insert(found->sha256, *bytes);
  co_return std::move(*bytes);
}

Error io_kind_error(std::string text) {
  return Error(std::move(text));
}

}  // namespace

AttachSaveMode attach_save_mode(const std::optional<std::string>& text) {
  if (!text) return AttachSaveMode::ask;
  const std::string v = agent::ascii_lower(*text);
  if (v == "auto") return AttachSaveMode::auto_;
  if (v == "none" || v == "drop" || v == "discard") return AttachSaveMode::none;
  // An unknown word falls back to ask, which neither writes a file nor discards anything.
  return AttachSaveMode::ask;
}

std::shared_ptr<PayloadStore> payload_store() {
  // Created on the first call and shared by all later ones; the language makes this initialisation
  // safe across threads.
  static auto store = std::make_shared<PayloadStore>();
  return store;
}

std::uint64_t fetch_budget_secs(std::optional<std::uint64_t> size) {
  constexpr std::uint64_t kMiB = 1'048'576;
  const std::uint64_t s = size.value_or(0);
  // Rounds up by quotient and remainder, since adding to s first could overflow for huge sizes.
  // For 3.5 MiB, m is 3 + 1 = 4 and the budget 5 + 8 = 13 seconds; no size gives m = 1 and 7
  // seconds; from 28 MiB on the result stays at 60.
  std::uint64_t m = s / kMiB + (s % kMiB != 0 ? 1 : 0);
  if (m < 1) m = 1;
  return 5 + std::min<std::uint64_t>(2 * m, 55);
}

Result<Bytes> decrypt_reference_payload(const protocol::Attachment& attachment, Bytes bytes) {
  const auto* ref = std::get_if<protocol::ReferenceAttachment>(&attachment);
  if (!ref || !ref->encryption) return bytes;
  // Read on each call. Unless the value is exactly "1", an encrypted payload is passed on as it
  // was fetched, still encrypted.
  const char* flag = std::getenv("ZELK_ATTACHMENT_DECRYPT_TO_DISK");
  if (!flag || std::string_view(flag) != "1") return bytes;
  auto plain = agent::attachment_decrypt::decrypt_reference_payload(bytes, *ref->encryption);
  if (auto* failed = std::get_if<agent::attachment_decrypt::PayloadDecryptError>(&plain)) {
    err_stream() << "[reverse-attachment] decrypt_reference_payload failed; not writing '"
                 << ref->name << "': " << failed->text() << "\n";
    return Error("decrypt '" + ref->name + "': " + failed->text());
  }
  return std::get<Bytes>(std::move(plain));
}

// The parameters are taken by value because the coroutine suspends: the pointers and references
// into attachment below point at the frame's own copy.
asio::awaitable<Result<std::filesystem::path>> fetch_reverse_attachment(
    std::string request_id, protocol::Attachment attachment,
    std::shared_ptr<agent::node::NodeState> node, std::shared_ptr<state::PermitPool> limiter) {
  using namespace asio::experimental::awaitable_operators;
  Bytes bytes;
  if (const auto* in = std::get_if<protocol::InlineAttachment>(&attachment)) {
    auto decoded = base64_decode(in->data);
    if (!decoded) co_return Error("base64: invalid base64 data");
    bytes = std::move(*decoded);
  } else if (const auto* st = std::get_if<protocol::StreamAttachment>(&attachment)) {
    co_return Error("Stream attachment '" + st->name + "' has no static bytes to save");
  } else {
    const auto& ref = std::get<protocol::ReferenceAttachment>(attachment);
    // What can be refused without the network is checked before a permit is taken, so a malformed
    // reference never waits for one.
    if (!node) co_return Error("Reference attachment requires AgentNode for reverse dial");
    if (!ref.peer_id) co_return Error("Reference attachment missing peerId");
    auto peer = p2p::PeerId::parse(*ref.peer_id);
    if (!peer) co_return Error("bad Reference.peerId: " + peer.error().message());
    const std::uint64_t budget = fetch_budget_secs(ref.size);
    // Lives to the end of this branch, so the permit covers the fetch and the decryption but not
    // the writing of the file. A null limiter means no bound on parallel fetches.
    FetchPermit permit;
    if (limiter) {
      co_await acquire_permit(limiter);
      // Set only after the acquire has returned; set earlier, an exception during the wait would
      // release a permit that was never held.
      permit.pool = limiter;
    }
    auto ex = co_await asio::this_coro::executor;
    // The budget starts here, after the wait for a permit, so queueing does not use it up.
    asio::steady_timer timer(ex, std::chrono::seconds(budget));
    auto fetching = fetch_payload(node, *peer, ref);
    auto timing = timer.async_wait(asio::use_awaitable);
    // The first side to finish cancels the other. A failed fetch comes back as a Result value, so
    // it ends the race like a success does and is told apart below; index 1 means the timer won.
    auto race = std::move(fetching) || std::move(timing);
    std::variant<Result<Bytes>, std::monostate> raced = co_await std::move(race);
    if (raced.index() == 1)
      co_return Error("reverse fetch '" + ref.name + "' from " + *ref.peer_id + " exceeded " +
                      std::to_string(budget) + "s budget");
    Result<Bytes> fetched = std::get<0>(std::move(raced));
    if (!fetched)
      co_return Error("reverse fetch '" + ref.name + "' from " + *ref.peer_id + ": " +
                      fetched.error().message());
    auto opened = decrypt_reference_payload(attachment, std::move(*fetched));
    if (!opened) co_return std::move(opened).error();
    bytes = std::move(*opened);
  }
  auto written =
      safe_write::write_attachment(request_id, name_of(attachment), mime_of(attachment), bytes);
  if (auto* err = std::get_if<safe_write::SafeWriteError>(&written))
    co_return io_kind_error(err->text());
  co_return std::get<std::filesystem::path>(std::move(written));
}

void strip_reserved_keys(nlohmann::json& result) {
  if (!result.is_object()) return;
  // Keys as views: the object's comparator takes them as they are, where a literal is first
  // copied into a text of its own (a heap block for the two longer keys).
  using namespace std::string_view_literals;
  result.erase("__attachments"sv);
  result.erase("__attachments_pending"sv);
  result.erase("__attachments_saved"sv);
}

asio::awaitable<void> staged_save(std::string request_id, AttachSaveMode mode,
                                  agent::capability::ExecOutput& output, state::AppState state) {
  nlohmann::json& result = output.result;
  // Done before anything is added and in every mode, so these keys in the answer come from this
  // step and not from whoever produced the result.
  strip_reserved_keys(result);
  if (output.attachments.empty()) co_return;
  // A result that is not an object cannot hold the extra key, so it is wrapped first: 42 becomes
  // {"result": 42, "__attachments_saved": [...]}.
  auto add_key = [&result](const char* key, nlohmann::json list) {
    if (!result.is_object()) {
      nlohmann::json wrapped = nlohmann::json::object();
      wrapped["result"] = std::move(result);
      result = std::move(wrapped);
    }
    result[key] = std::move(list);
  };
  if (mode == AttachSaveMode::none) {
    err_stream() << "[staged-save] attachSave=none: dropped reverse attachments request_id="
                 << request_id << " dropped=" << output.attachments.size() << "\n";
    output.attachments.clear();
    co_return;
  }
  nlohmann::json list = nlohmann::json::array();
  if (mode == AttachSaveMode::ask) {
    for (const auto& a : output.attachments) {
      if (!state.pending_attachments) break;
      state.pending_attachments->evict_expired();
      const std::string token = pending_token();
      agent::pending_attachments::PendingAttachment entry;
      entry.attachment = a;
      // The later save uses this id as its directory name, and the listing route matches taskId
      // against it.
      entry.request_id = request_id;
      state.pending_attachments->store(token, std::move(entry));
      list.push_back({{"kind", kind_of(a)},
                      {"mimeType", mime_of(a)},
                      {"name", name_of(a)},
                      {"requestId", request_id},
                      {"size", size_of(a)},
                      {"token", token}});
    }
    add_key("__attachments_pending", std::move(list));
    co_return;
  }
  // Saved one after another. A failure adds an item with error instead of path and the loop goes
  // on, so the list has one item per attachment in the original order.
  for (const auto& a : output.attachments) {
    auto saving =
        fetch_reverse_attachment(request_id, a, state.node_state, state.reverse_fetch_limit);
    Result<std::filesystem::path> saved = co_await std::move(saving);
    if (saved) {
      list.push_back({{"mimeType", mime_of(a)}, {"name", name_of(a)}, {"path", saved->string()}});
    } else {
      err_stream() << "[staged-save] attachSave=auto: failed to write attachment request_id="
                   << request_id << " error=" << saved.error().message() << "\n";
      list.push_back({{"error", saved.error().message()}, {"name", name_of(a)}});
    }
  }
  add_key("__attachments_saved", std::move(list));
}

// The owner's routes for the attachments that wait under a token.

using codec::field;
using protocol::Attachment;

ZELK_DEFINE_STRUCT(AttachmentSaveReq, "AttachmentSaveReq",
                   field("token", &AttachmentSaveReq::token),
                   field("saveAs", &AttachmentSaveReq::save_as).also("save_as"));

namespace {

using PendingPtr = std::shared_ptr<agent::pending_attachments::PendingAttachments>;
using NodePtr = std::shared_ptr<agent::node::NodeState>;
using LimitPtr = std::shared_ptr<state::PermitPool>;

// Carries the same keys as the pending items built in staged_save; keep the two in step.
nlohmann::json listing_item(const std::string& token,
                            const agent::pending_attachments::PendingAttachment& e) {
  return {{"token", token},
          {"name", name_of(e.attachment)},
          {"mimeType", mime_of(e.attachment)},
          {"size", size_of(e.attachment)},
          {"kind", kind_of(e.attachment)},
          {"requestId", e.request_id}};
}

boost::asio::awaitable<http::Response> list_pending(PendingPtr pending, http::Request req) {
  auto task = zelk::api::info::single_query_value(req, "taskId");
  if (auto* refusal = std::get_if<http::Response>(&task)) co_return std::move(*refusal);
  const auto& task_id = std::get<0>(task);
  nlohmann::json items = nlohmann::json::array();
  // Expired entries go first so that they are not listed. Without a taskId every entry is listed,
  // and without a store the answer is still 200 with an empty list.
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

boost::asio::awaitable<http::Response> save_pending(PendingPtr pending, NodePtr node,
                                                    LimitPtr limit, http::Request req) {
  auto body = http::json_body<AttachmentSaveReq>(req);
  if (!body) co_return std::move(body.refusal());
  if (!pending) co_return no_token(body->token);
  pending->evict_expired();
  // Only looked up here, not taken: if the save fails, the entry stays and the owner can try again
  // with the same token until it expires.
  auto entry = pending->get(body->token);
  if (!entry) co_return no_token(body->token);
  // A copy, so the new name does not reach the stored entry. saveAs applies to inline attachments;
  // a reference is saved under its own name.
  Attachment attachment = entry->attachment;
  if (auto* in = std::get_if<protocol::InlineAttachment>(&attachment); in && body->save_as)
    in->name = *body->save_as;
  auto saving = fetch_reverse_attachment(entry->request_id, attachment, node, limit);
  auto saved = co_await std::move(saving);
  if (!saved)
    co_return http::Response::text(500, "save attachment failed: " + saved.error().message());
  // The file is written by now, so the entry can go. The outcome of take is not looked at: if the
  // entry expired during a long fetch, the answer is still 200 with the path.
  pending->evict_expired();
  pending->take(body->token);
  nlohmann::json out = {
      {"mimeType", mime_of(attachment)}, {"name", name_of(attachment)}, {"path", saved->string()}};
  co_return http::Response::json(200, out.dump());
}

boost::asio::awaitable<http::Response> discard_pending(PendingPtr pending, http::Request req) {
  const std::string token(req.param("token").value_or(""));
  // A missing store and an unknown token get the same 404.
  if (!pending || !pending->take(token)) co_return no_token(token);
  co_return http::Response::empty(204);
}

}  // namespace

http::Handler handler_for(std::string_view method, std::string_view path,
                          const state::AppState& state) {
  // The handlers capture the shared pointers they need rather than the state reference, which may
  // be gone when a request arrives. They are plain lambdas that pass these on by value, so each
  // coroutine holds its own copies.
  PendingPtr pending = state.pending_attachments;
  if (method == "GET" && path == "/attachments/pending")
    return [pending](http::Request req) { return list_pending(pending, std::move(req)); };
  if (method == "POST" && path == "/attachments/save")
    return [pending, node = state.node_state, limit = state.reverse_fetch_limit](
               http::Request req) { return save_pending(pending, node, limit, std::move(req)); };
  // The path is compared as a route pattern, braces included; discard_pending reads the actual
  // token from the request's parameters.
  if (method == "DELETE" && path == "/attachments/{token}")
    return [pending](http::Request req) { return discard_pending(pending, std::move(req)); };
  return {};
}

}  // namespace zelk::cli::api::attachments
