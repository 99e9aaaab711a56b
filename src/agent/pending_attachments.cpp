#include "agent/pending_attachments.h"

#include <vector>

#include "core/log.h"

namespace zelk::agent::pending_attachments {

void PendingAttachments::store(std::string token, PendingAttachment entry) {
  entries_.insert(std::move(token), std::move(entry));
  ++stored_;
}

std::optional<PendingAttachment> PendingAttachments::take(const std::string& token) {
  auto removed = entries_.remove(token);
  if (!removed) return std::nullopt;
  return std::move(removed->second);
}

std::optional<PendingAttachment> PendingAttachments::get(const std::string& token) const {
  return entries_.get_cloned(token);
}

std::vector<std::pair<std::string, PendingAttachment>> PendingAttachments::entries() const {
  std::vector<std::pair<std::string, PendingAttachment>> out;
  entries_.for_each(
      [&](const std::string& token, const PendingAttachment& e) { out.emplace_back(token, e); });
  return out;
}

void PendingAttachments::evict_expired(filters::MonoInstant now) {
  std::vector<std::pair<std::string, filters::MonoInstant>> stamps;
  entries_.for_each([&](const std::string& token, const PendingAttachment& e) {
    stamps.emplace_back(token, e.stored_at);
  });
  std::size_t i = 0;
  auto walk = [&]() -> std::optional<filters::StampedToken> {
    if (i >= stamps.size()) return std::nullopt;
    const auto& s = stamps[i++];
    return filters::StampedToken{s.first, s.second};
  };
  std::vector<std::string> expired;
  while (auto token = filters::next_expired_token(walk, now, ttl_)) expired.push_back(*token);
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
