// Semantic find and the announcement of the node's caps.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "agent/node.h"
#include "agent/text_util.h"
#include "core/log.h"
#include "discovery/announce.h"
#include "discovery/broadcast_cache.h"
#include "discovery/embedding.h"
#include "discovery/find.h"
#include "vector/embedding.h"
#include "vector/lsh.h"

namespace zelk::agent::node {
namespace {

namespace bc = discovery::broadcast_cache;

// Score by words, for when there is no embedding to compare: a query that occurs verbatim in the
// lower-cased "id description" text scores 0.9, otherwise the Jaccard similarity of the two texts
// counts. The query must already be lower-cased by the caller. An empty query occurs in every
// text, so it gives 0.9 to each cap.
float text_score(const std::string& id, const std::string& short_description,
                 const std::string& query_lower) {
  const std::string text = unicode_lower(id + " " + short_description);
  if (text.find(query_lower) != std::string::npos) return 0.9f;
  return discovery::find::jaccard_similarity(text, query_lower);
}

// Dot product over the product of the norms, in single precision; 0 when a norm is 0 or the
// lengths differ.
float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0.0f;
  float dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  // Dividing by a zero norm would give NaN, which a sort by score cannot order.
  if (na == 0 || nb == 0) return 0.0f;
  // For (3,4) and (4,3) the dot product is 24 and both norms are 5, so the result is 24 / 25 =
  // 0.96.
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// Remembers the model version the embedding service reported; a change resets the cache's
// index to that version.
void note_model_version(NodeState& st, const std::optional<std::string>& version, bool banner) {
  {
    // The lock covers both the comparison and the store, so when several calls report the same new
    // version only the first goes on to the cache. It is released before the cache is called.
    std::lock_guard lock(*st.embedding_model_version_mutex);
    auto& stored = *st.embedding_model_version;
    if (stored == version) return;
    // The first version learned replaces nothing, so it is stored without a message.
    if (stored && banner) {
      log::warn("zelk_discovery::find", "[service] embedding service updated; resetting LSH index");
      std::fputs(
          "\n📦 [zelk] embedding service updated\n   broadcast cache 已重建; 老节点的 cap "
          "临时退化到 jaccard 字符串匹配\n\n",
          stderr);
    }
    stored = version;
  }
  st.broadcast_cache->set_model_version(version);
}

// The (peer, cap) pairs sharing a bucket with the query, or every indexed pair when none does.
std::set<bc::PeerCap> lsh_candidates(const bc::BroadcastCache& cache,
                                     const std::vector<float>& query) {
  // A set, because a pair may share several buckets with the query and must still be scored once.
  std::set<bc::PeerCap> pairs;
  if (cache.bucket_count() > 0) {
    // One key per band: agreeing with the query in a single band is enough to become a candidate.
    for (const auto& key : vector::lsh_band_keys(query, cache.lsh_bits(), cache.lsh_bands()))
      if (auto members = cache.bucket(key)) pairs.insert(members->begin(), members->end());
  }
  // Falling back to a full scan keeps a query that hits no bucket from coming back without
  // announced caps.
  if (pairs.empty())
    cache.for_each_vector(
        [&](const bc::PeerCap& pair, const std::vector<float>&) { pairs.insert(pair); });
  return pairs;
}

}  // namespace

// The visibility is read once, as text: a target already built does not follow later changes.
discovery::announce::AnnounceTarget announce_target_of(const NodeState& st) {
  discovery::announce::AnnounceTarget t;
  t.transport = st.transport;
  t.local_peer = st.local_peer_text;
  t.owner_cert = st.owner_cert;
  t.visibility = std::string(display(st.visibility->get()));
  return t;
}

// Embeds the query, scores the node's own caps and those other peers announced, and merges both
// into one ranking cut to k. Without a query embedding everything is scored by text; an own cap
// whose vector can't be had falls back to text alone.
boost::asio::awaitable<std::vector<FindHit>> AgentNode::find(std::string query,
                                                             std::size_t k) const {
  NodeState& st = *state_;
  // A k of 0 counts as 1.
  const std::size_t want = std::max<std::size_t>(k, 1);
  const std::string base = discovery::embedding::endpoint_base();
  auto client = discovery::embedding::make_client();
  std::optional<discovery::embedding::Embedding> qv;
  if (client) {
    auto asking = discovery::embedding::fetch_query_embedding(*client, base, query);
    qv = co_await std::move(asking);
  }
  // Must come before the candidate lookup below: a new version resets the index, so the query is
  // not matched against vectors indexed under the previous model.
  if (qv && qv->model_version) note_model_version(st, qv->model_version, true);
  const std::optional<std::string> reply_version = qv ? qv->model_version : std::nullopt;

  std::vector<std::string> addrs;
  if (st.transport) {
    auto listing = st.transport->get_listen_addrs();
    auto listen = co_await std::move(listing);
    if (listen)
      for (const auto& a : *listen)
        addrs.push_back(transport::node::addr_with_peer_id(a, st.local_peer_id));
  }
  const std::string q = unicode_lower(query);
  {
    std::lock_guard lock(*st.embedding_cache_mutex);
    // The cached vectors of the own caps belong to one model version, so a different one empties
    // the cache. A failed query embedding counts as having no version.
    if (st.embedding_cache->model_version != reply_version) {
      st.embedding_cache->model_version = reply_version;
      st.embedding_cache->vectors.clear();
    }
  }
  // The node's own caps.
  std::vector<discovery::find::ScoredCandidate> ranked;
  for (const auto& d : st.caps.descriptors()) {
    if (d.id == "echo") continue;
    std::optional<std::vector<float>> vec;
    std::optional<std::string> vec_version = reply_version;
    {
      // Held for the lookup alone: the lock must not span the co_await below, where the coroutine
      // may be suspended while other finds need the mutex.
      std::lock_guard lock(*st.embedding_cache_mutex);
      if (auto it = st.embedding_cache->vectors.find(d.id); it != st.embedding_cache->vectors.end())
        vec = it->second;
    }
    // Fetched only when the query has a vector to compare it with, then kept by cap id so that
    // later finds skip the request.
    if (!vec && qv && client) {
      auto fetching = discovery::embedding::fetch_embedding(*client, base, d.short_description);
      auto fetched = co_await std::move(fetching);
      if (fetched) {
        vec = fetched->vector;
        vec_version = fetched->model_version;
        std::lock_guard lock(*st.embedding_cache_mutex);
        st.embedding_cache->vectors[d.id] = fetched->vector;
      }
    }
    const float score =
        (qv && vec) ? cosine(qv->vector, *vec) : text_score(d.id, d.short_description, q);
    // Own caps take the same shape as cached announcements, so that both can be sorted in one
    // list.
    bc::CachedCapability own{
        st.local_peer_text, addrs, protocol::RegistryCapability::from_descriptor(d), {}};
    own.capability.description = d.description;
    own.capability.owner_cert = st.owner_cert;
    own.capability.reachability_hint = protocol::Reachability::direct;
    if (vec) own.capability.vector_f32 = vector::embedding_to_base64(*vec, vec_version);
    ranked.push_back({std::move(own), score});
  }

  // Caps announced by other peers: by embedding through the LSH buckets, else by text.
  auto& cache = *st.broadcast_cache;
  if (qv) {
    std::vector<discovery::find::ScoredCandidate> announced;
    for (const auto& pair : lsh_candidates(cache, qv->vector)) {
      // The index and the entries are read in separate steps, so a pair whose vector, peer entry
      // or cap is not found is passed over.
      auto v = cache.vector_of(pair);
      if (!v) continue;
      auto entry = cache.get_entry(pair.first);
      if (!entry) continue;
      auto it = entry->find(pair.second);
      if (it == entry->end()) continue;
      announced.push_back({it->second, cosine(qv->vector, *v)});
    }
    discovery::find::sort_by_score_desc(announced);
    // Trims the announced caps before they join the own ones: with k = 5 at most 10 go on, and the
    // final cut leaves 5 of the whole.
    if (announced.size() > 2 * want) announced.resize(2 * want);
    for (auto& c : announced) ranked.push_back(std::move(c));
  } else {
    for (auto& c : cache.sweep()) {
      const float score = text_score(c.capability.id, c.capability.short_description, q);
      ranked.push_back({std::move(c), score});
    }
  }
  discovery::find::sort_by_score_desc(ranked);
  if (ranked.size() > want) ranked.resize(want);
  std::vector<FindHit> results;
  results.reserve(ranked.size());
  for (auto& c : ranked)
    results.push_back({std::move(c.entry.peer_id), std::move(c.entry.multiaddrs),
                       std::move(c.entry.capability), c.score});
  co_return results;
}

// Publishes the caps on the capability topic, then puts them as records. A node that is not
// public, has no caps, no transport or no advertisable address skips this and still returns ok;
// errors come from creating the embedding client or from the publish.
boost::asio::awaitable<Result<void>> AgentNode::announce_capabilities() const {
  NodeState& st = *state_;
  const NodeVisibility vis = st.visibility->get();
  const auto descriptors = st.caps.descriptors();
  if (vis != NodeVisibility::public_) {
    log::info(discovery::announce::kLogTarget,
              "announce_capabilities: visibility=" + std::string(display(vis)) +
                  ", skipping public publish (" + std::to_string(descriptors.size()) +
                  " caps held locally)");
    co_return ok();
  }
  if (descriptors.empty() || !st.transport) co_return ok();
  const discovery::announce::AnnounceTarget target = announce_target_of(st);
  auto listing = discovery::announce::advertisable_addrs(target);
  std::vector<std::string> addrs = co_await std::move(listing);
  if (addrs.empty()) {
    log::warn(discovery::announce::kLogTarget,
              "announce_capabilities: no advertisable multiaddrs (all loopback/private); skipping "
              "publish for " +
                  std::to_string(descriptors.size()) + " caps");
    co_return ok();
  }
  auto client = discovery::embedding::make_client();
  if (!client) co_return std::move(client).error();
  const std::string base = discovery::embedding::endpoint_base();
  auto building = discovery::announce::build_announced_caps(
      *client, base, descriptors, st.owner_cert, protocol::reachability_of(addrs));
  discovery::announce::BuiltCaps built = co_await std::move(building);
  // A changed version resets the index here too, but without the warning and the banner.
  if (built.model_version) note_model_version(st, built.model_version, false);
  const std::string text =
      protocol::register_announcement_text({st.local_peer_text, addrs, built.caps});
  // The same encoded announcement goes to the topic and to the records.
  const Bytes bytes(text.begin(), text.end());
  auto publishing = st.transport->publish(discovery::announce::kCapabilityTopic, bytes);
  Result<void> published = co_await std::move(publishing);
  // A failed publish ends here, before any record is put.
  if (!published) co_return published;
  auto putting =
      discovery::announce::put_cap_records(target, built.caps, built.model_version, bytes);
  // The outcome of this step does not enter the result: once published, the announcement counts as
  // done.
  co_await std::move(putting);
  co_return ok();
}

}  // namespace zelk::agent::node
