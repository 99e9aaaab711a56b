// Semantic find and the announcement of the node's caps.
#include <algorithm>
#include <cstdio>

#include "agent/node.h"
#include "agent/text_util.h"
#include "codec/codec.h"
#include "core/log.h"
#include "discovery/broadcast_cache.h"
#include "discovery/embedding.h"

namespace zelk::agent::node {
namespace {

float text_score(const std::string& id, const std::string& short_description,
                 const std::string& query_lower) {
  const std::string text = unicode_lower(id + " " + short_description);
  if (text.find(query_lower) != std::string::npos) return 0.9f;
  return discovery::find::jaccard_similarity(text, query_lower);
}

std::string with_peer_id(const p2p::Multiaddr& a, const std::string& peer) {
  std::string text = a.to_string();
  if (text.find("/p2p/") == std::string::npos) text += "/p2p/" + peer;
  return text;
}

protocol::RegistryCapability announcement_form(const NodeState& st,
                                               const protocol::CapabilityDescriptor& d) {
  protocol::RegistryCapability c = protocol::RegistryCapability::from_descriptor(d);
  c.description = d.description;
  c.owner_cert = st.owner_cert;
  return c;
}

// Stores the model version a reply carried; a change drops the cache's vectors.
void note_model_version(NodeState& st, const std::string& version, bool banner) {
  std::lock_guard lock(*st.embedding_model_version_mutex);
  auto& stored = *st.embedding_model_version;
  if (stored == version) return;
  if (stored && banner) {
    log::warn("zelk_discovery::find", "[service] embedding service updated; resetting LSH index");
    std::fputs(
        "\n📦 [zelk] embedding service updated\n   broadcast cache 已重建; 老节点的 cap "
        "临时退化到 jaccard 字符串匹配\n\n",
        stderr);
  }
  stored = version;
  st.broadcast_cache->set_model_version(version);
}

}  // namespace

boost::asio::awaitable<std::vector<FindHit>> AgentNode::find(std::string query,
                                                             std::size_t k) const {
  NodeState& st = *state_;
  const std::size_t want = std::max<std::size_t>(k, 1);
  const std::string base = discovery::embedding::endpoint_base();
  auto asking = discovery::embedding::fetch_embedding(base, query, "query");
  std::optional<discovery::embedding::Embedding> qv = co_await std::move(asking);
  if (qv && qv->model_version) note_model_version(st, *qv->model_version, true);
  const std::optional<std::string> reply_version = qv ? qv->model_version : std::nullopt;

  std::vector<std::string> addrs;
  if (st.transport) {
    auto listing = st.transport->get_listen_addrs();
    auto listen = co_await std::move(listing);
    if (listen)
      for (const auto& a : *listen) addrs.push_back(with_peer_id(a, st.local_peer_text));
  }
  const std::string q = unicode_lower(query);
  {
    std::lock_guard lock(*st.embedding_cache_mutex);
    if (st.embedding_cache->model_version != reply_version) {
      st.embedding_cache->model_version = reply_version;
      st.embedding_cache->vectors.clear();
    }
  }
  std::vector<FindHit> results;
  for (const auto& d : st.caps.descriptors()) {
    if (d.id == "echo") continue;
    std::optional<std::vector<float>> vec;
    std::optional<std::string> vec_version = reply_version;
    {
      std::lock_guard lock(*st.embedding_cache_mutex);
      if (auto it = st.embedding_cache->vectors.find(d.id); it != st.embedding_cache->vectors.end())
        vec = it->second;
    }
    if (!vec) {
      auto fetching = discovery::embedding::fetch_embedding(base, d.short_description);
      auto fetched = co_await std::move(fetching);
      if (fetched) {
        vec = fetched->vector;
        vec_version = fetched->model_version;
        std::lock_guard lock(*st.embedding_cache_mutex);
        st.embedding_cache->vectors[d.id] = fetched->vector;
      }
    }
    float score = 0;
    if (qv && vec && vec->size() == qv->vector.size() && !vec->empty())
      score = discovery::vector::cosine(qv->vector, *vec);
    else
      score = text_score(d.id, d.short_description, q);
    FindHit hit{st.local_peer_text, addrs, announcement_form(st, d), score};
    hit.capability.reachability_hint = protocol::Reachability::direct;
    if (vec) hit.capability.vector_f32 = discovery::vector::embedding_to_base64(*vec, vec_version);
    results.push_back(std::move(hit));
  }

  auto& cache = *st.broadcast_cache;
  if (qv) {
    std::set<discovery::broadcast_cache::PeerCap> candidates;
    if (cache.has_buckets())
      candidates = cache.bucket_members(discovery::vector::lsh_band_keys(
          qv->vector, cache.lsh().bits_per_band, cache.lsh().bands));
    if (candidates.empty()) {
      auto keys = cache.vector_keys();
      candidates.insert(keys.begin(), keys.end());
    }
    std::vector<FindHit> announced;
    for (const auto& key : candidates) {
      auto v = cache.vector_of(key);
      if (!v) continue;
      const float score =
          v->size() == qv->vector.size() ? discovery::vector::cosine(qv->vector, *v) : 0.0f;
      auto entry = cache.get_entry(key.first);
      if (!entry) continue;
      auto it = entry->caps.find(key.second);
      if (it == entry->caps.end()) continue;
      announced.push_back(
          {it->second.peer_id, it->second.multiaddrs, it->second.capability, score});
    }
    std::stable_sort(announced.begin(), announced.end(), [](const FindHit& a, const FindHit& b) {
      return a.similarity > b.similarity;
    });
    if (announced.size() > 2 * want) announced.resize(2 * want);
    for (auto& h : announced) results.push_back(std::move(h));
  } else {
    for (auto& c : cache.sweep()) {
      const float score = text_score(c.capability.id, c.capability.short_description, q);
      results.push_back({c.peer_id, c.multiaddrs, std::move(c.capability), score});
    }
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const FindHit& a, const FindHit& b) { return a.similarity > b.similarity; });
  if (results.size() > want) results.resize(want);
  co_return results;
}

boost::asio::awaitable<Result<void>> AgentNode::announce_capabilities() const {
  NodeState& st = *state_;
  const NodeVisibility vis = st.visibility->get();
  const auto descriptors = st.caps.descriptors();
  if (vis != NodeVisibility::public_) {
    log::info("zelk_discovery::announce",
              "announce_capabilities: visibility=" + std::string(display(vis)) +
                  ", skipping public publish (" + std::to_string(descriptors.size()) +
                  " caps held locally)");
    co_return ok();
  }
  if (descriptors.empty() || !st.transport) co_return ok();
  std::vector<std::string> addrs;
  auto listing = st.transport->get_listen_addrs();
  auto listen = co_await std::move(listing);
  if (listen)
    for (const auto& a : *listen) addrs.push_back(with_peer_id(a, st.local_peer_text));
  addrs = discovery::announce::retain_advertisable_addrs(addrs);
  if (addrs.empty()) {
    log::warn("zelk_discovery::announce",
              "announce_capabilities: no advertisable multiaddrs (all loopback/private); skipping "
              "publish for " +
                  std::to_string(descriptors.size()) + " caps");
    co_return ok();
  }
  const protocol::Reachability hint = protocol::reachability_of(addrs);
  const std::string base = discovery::embedding::endpoint_base();
  std::optional<std::string> model;
  std::vector<protocol::RegistryCapability> caps;
  for (const auto& d : descriptors) {
    auto fetching = discovery::embedding::fetch_embedding(base, d.short_description);
    auto fetched = co_await std::move(fetching);
    protocol::RegistryCapability c = announcement_form(st, d);
    c.reachability_hint = hint;
    if (fetched) {
      if (!model) model = fetched->model_version;
      c.vector_f32 =
          discovery::vector::embedding_to_base64(fetched->vector, fetched->model_version);
    }
    caps.push_back(std::move(c));
  }
  if (model) note_model_version(st, *model, false);
  protocol::RegisterAnnouncement a{st.local_peer_text, addrs, caps};
  const std::string text = protocol::register_announcement_text(a);
  Bytes bytes(text.begin(), text.end());
  auto publishing = st.transport->publish("/zelk/capability/1.0.0", bytes);
  Result<void> published = co_await std::move(publishing);
  if (!published) co_return published;
  for (const auto& c : caps) {
    std::string key =
        "zelk:cap:" + model.value_or("unknown") + ":" + st.local_peer_text + ":" + c.id;
    auto storing = st.transport->dht_put_distributed(std::move(key), bytes);
    (void)co_await std::move(storing);
  }
  co_return ok();
}

}  // namespace zelk::agent::node
