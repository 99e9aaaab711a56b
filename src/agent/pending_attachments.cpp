/*
 * Holds attachments in a sharded map under a token until they are taken or expire. Inserting draws
 * the token and answers with a JSON summary that carries it, which is what a later get or take
 * needs. Taking an entry changes neither of the two running totals, so their difference is not the
 * number still held.
 */
#include "agent/pending_attachments.h"

#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/log.h"

namespace zelk::agent::pending_attachments {

void PendingAttachments::store(std::string token, PendingAttachment entry) {
  entries_.insert(std::move(token), std::move(entry));
  ++stored_;
}

nlohmann::json PendingAttachments::insert(protocol::Attachment attachment, std::string request_id) {
  // Six random bytes make eight base64url characters, with no padding needed.
  std::string token = base64url_encode(crypto::random_bytes(6));
  PendingAttachment entry{std::move(attachment), std::move(request_id),
                          std::chrono::steady_clock::now()};
  // Built before the store, which moves both the token and the entry away.
  nlohmann::json shown = summary(token, entry);
  store(std::move(token), std::move(entry));
  return shown;
}

nlohmann::json summary(const std::string& token, const PendingAttachment& entry) {
  nlohmann::json s = nlohmann::json::object();
  std::uint64_t size = 0;
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        s["name"] = a.name;
        s["mimeType"] = a.mime_type;
        if constexpr (std::is_same_v<T, protocol::InlineAttachment>) {
          s["kind"] = "inline";
          // Inline data is base64 text, so it is decoded to report the real size: "aGk=" counts as
          // 2 bytes. Data that does not decode counts as 0.
          auto bytes = base64_decode(a.data);
          size = bytes ? bytes->size() : 0;
        } else if constexpr (std::is_same_v<T, protocol::ReferenceAttachment>) {
          s["kind"] = "reference";
          // The size the reference declares, not a measured one; 0 when it declares none. A stream
          // keeps the initial 0.
          size = a.size.value_or(0);
        } else {
          s["kind"] = "stream";
        }
      },
      static_cast<const std::variant<protocol::InlineAttachment, protocol::ReferenceAttachment,
                                     protocol::StreamAttachment>&>(entry.attachment));
  s["requestId"] = entry.request_id;
  s["size"] = size;
  s["token"] = token;
  return s;
}

// Hands the entry over and drops it from the map, so a second take of the token finds nothing.
std::optional<PendingAttachment> PendingAttachments::take(const std::string& token) {
  auto removed = entries_.remove(token);
  if (!removed) return std::nullopt;
  return std::move(removed->second);
}

// Returns a copy; the entry stays held and can still expire.
std::optional<PendingAttachment> PendingAttachments::get(const std::string& token) const {
  return entries_.get_cloned(token);
}

std::vector<std::pair<std::string, PendingAttachment>> PendingAttachments::entries() const {
  std::vector<std::pair<std::string, PendingAttachment>> out;
  entries_.for_each(
      [&](const std::string& token, const PendingAttachment& e) { out.emplace_back(token, e); });
  return out;
}

// Works in steps: copy the stamps, pick the expired tokens, then remove them, so the map is not
// changed while it is being walked.
void PendingAttachments::evict_expired(filters::MonoInstant now) {
  std::vector<std::pair<std::string, filters::MonoInstant>> stamps;
  entries_.for_each([&](const std::string& token, const PendingAttachment& e) {
    stamps.emplace_back(token, e.stored_at);
  });
  std::size_t i = 0;
  // Yields one stamp per call. The position lives outside the lambda, so each search for an
  // expired token resumes where the previous one stopped.
  auto walk = [&]() -> std::optional<filters::StampedToken> {
    if (i >= stamps.size()) return std::nullopt;
    const auto& s = stamps[i++];
    return filters::StampedToken{s.first, s.second};
  };
  std::vector<std::string> expired;
  while (auto token = filters::next_expired_token(walk, now, ttl_)) expired.push_back(*token);
  // A token taken since the stamps were copied is no longer there to remove, and is not added to
  // the total.
  for (const auto& token : expired)
    if (entries_.remove(token)) ++evicted_;
  if (expired.empty()) return;
  const std::string evicted = std::to_string(expired.size());
  const std::string remaining = std::to_string(entries_.size());
  const std::string ttl_secs = std::to_string(ttl_.secs);
  const log::Field fields[] = {
      {"evicted", evicted, true}, {"remaining", remaining, true}, {"ttl_secs", ttl_secs, true}};
  log::emit({log::Level::debug, "zelk::pending_attachments", "evicted expired pending attachments",
             fields});
}

}  // namespace zelk::agent::pending_attachments
