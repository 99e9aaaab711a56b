/*
 * Turns a change in the node's caps into messages on the capability topic and entries in the hash
 * table. announce_diff drives the rest: it publishes the unregister message, filters the listen
 * addresses, fetches an embedding for each added descriptor, then publishes the register message
 * and stores the same bytes once per cap. Each step is awaited before the next begins, and a
 * failed publish does not stop the steps after it.
 */
#include "discovery/announce.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "discovery/embedding.h"
#include "transport/node_config.h"
#include "transport/node_handle.h"
#include "vector/embedding.h"

namespace zelk::discovery::announce {
namespace {

bool contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

// The second octet of a "/ip4/172." address, read from the text's start; none when that
// part is not an unsigned 8-bit decimal number.
std::optional<unsigned> octet_after_172(std::string_view s) {
  constexpr std::string_view kPrefix = "/ip4/172.";
  while (s.starts_with(kPrefix)) s.remove_prefix(kPrefix.size());
  // Without a dot the position is npos, and substr then takes the whole rest as the number.
  const auto dot = s.find('.');
  std::string_view part = s.substr(0, dot);
  if (part.starts_with('+')) part.remove_prefix(1);
  // With no digits the loop below would not run and the result would be 0 instead of none.
  if (part.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit stops a long run of digits before it can overflow: "2561" is given
    // up at 256.
    if (value > 255) return std::nullopt;
  }
  return value;
}

bool advertisable(const std::string& a) {
  // This test must come before the private ranges, because a circuit address may carry a private
  // address in its relay part and is still kept.
  if (contains(a, "/p2p-circuit/")) return true;
  for (std::string_view p : {"/ip4/127.", "/ip6/::1/", "/ip4/10.", "/ip4/192.168.", "/ip4/198.18."})
    if (contains(a, p)) return false;
  if (contains(a, "/ip4/172.")) {
    const auto octet = octet_after_172(a);
    if (octet && *octet >= 16 && *octet <= 31) return false;
  }
  return true;
}

std::string quoted_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    // Dumping through JSON adds the quotes and escapes quotes and control characters inside an id,
    // so the log shows ["a", "b"], or [] for an empty list.
    out += nlohmann::json(ids[i]).dump();
  }
  return out + "]";
}

Bytes bytes_of(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

}  // namespace

void retain_advertisable_addrs(std::vector<std::string>& addrs) {
  std::erase_if(addrs, [](const std::string& a) { return !advertisable(a); });
}

boost::asio::awaitable<std::vector<std::string>> advertisable_addrs(const AnnounceTarget& target) {
  std::vector<std::string> addrs;
  if (!target.transport) co_return addrs;
  auto listing = target.transport->get_listen_addrs();
  auto listen = co_await std::move(listing);
  // A failed listing leaves the list empty, so the caller sees the same as for a node that listens
  // nowhere.
  if (listen) {
    // A local peer id that does not parse is not fatal: the addresses then go out as listed,
    // without the id appended.
    auto local = p2p::PeerId::parse(target.local_peer);
    for (const auto& a : *listen) {
      if (local)
        addrs.push_back(transport::node::addr_with_peer_id(a, *local));
      else
        addrs.push_back(a.to_string());
    }
  }
  // Copied before filtering, because the filter erases in place and the fallback below needs the
  // full list.
  std::vector<std::string> all = addrs;
  retain_advertisable_addrs(addrs);
  if (addrs.empty()) {
    const char* local = std::getenv(kLocalAddrsSetting);
    if (local && std::string_view(local) == "1") addrs = std::move(all);
  }
  co_return addrs;
}

boost::asio::awaitable<BuiltCaps> build_announced_caps(
    const http::Client& client, const std::string& embed_base,
    const std::vector<protocol::CapabilityDescriptor>& descriptors,
    const std::optional<identity::owner_cert::OwnershipCert>& owner_cert,
    protocol::Reachability hint) {
  BuiltCaps built;
  // Descriptors are handled one at a time, so caps come out in their order and the waits for the
  // embedding service add up.
  for (const auto& d : descriptors) {
    auto fetching = embedding::fetch_embedding(client, embed_base, d.short_description);
    std::optional<embedding::Embedding> got = co_await std::move(fetching);
    protocol::RegistryCapability c = protocol::RegistryCapability::from_descriptor(d);
    c.description = d.description;
    c.owner_cert = owner_cert;
    c.reachability_hint = hint;
    // Without an embedding the cap is still announced, only without a vector from this fetch.
    if (got) {
      // The first version reported wins for the batch, while each vector keeps the version of its
      // own reply: replies with none, "m1" and "m2" give "m1" for the batch.
      if (!built.model_version && got->model_version) built.model_version = got->model_version;
      c.vector_f32 = vector::embedding_to_base64(got->vector, got->model_version);
    }
    built.caps.push_back(std::move(c));
  }
  co_return built;
}

boost::asio::awaitable<void> put_cap_records(const AnnounceTarget& target,
                                             const std::vector<protocol::RegistryCapability>& caps,
                                             const std::optional<std::string>& model_version,
                                             const Bytes& message) {
  if (!target.transport) co_return;
  for (const auto& c : caps) {
    // The version in the key is that of the batch, so a cap whose own embedding failed is still
    // filed under the version another cap's reply gave.
    std::string key =
        "zelk:cap:" + model_version.value_or("unknown") + ":" + target.local_peer + ":" + c.id;
    auto storing = target.transport->dht_put_distributed(std::move(key), message);
    (void)co_await std::move(storing);
  }
}

// The arguments are taken by value, so the coroutine owns them and the caller's originals need not
// outlive its suspensions.
boost::asio::awaitable<Result<void>> announce_diff(
    AnnounceTarget target, std::vector<protocol::CapabilityDescriptor> added,
    std::vector<std::string> removed) {
  // The match is exact, so any other spelling counts as not public. It also holds back the
  // unregister message, and the call still succeeds.
  if (target.visibility != "Public") {
    log::info(kLogTarget, "announce_diff: visibility=" + target.visibility +
                              ", skipping mesh publish (added=" + std::to_string(added.size()) +
                              ", removed=" + std::to_string(removed.size()) + ")");
    co_return ok();
  }
  // Unregistering needs no addresses or embeddings, so it is done first and goes out even when the
  // register part below is skipped or fails.
  if (!removed.empty() && target.transport) {
    const std::string text = protocol::unregister_announcement_text({target.local_peer, removed});
    auto publishing = target.transport->publish(kCapabilityTopic, bytes_of(text));
    Result<void> published = co_await std::move(publishing);
    if (!published)
      log::warn(kLogTarget, "[announce_diff] unregister gossipsub publish failed: " +
                                published.error().message());
    else
      log::info(kLogTarget, "[announce_diff] published unregister for " +
                                std::to_string(removed.size()) + " caps: " + quoted_list(removed));
  }
  if (added.empty()) co_return ok();
  std::vector<std::string> addrs = co_await advertisable_addrs(target);
  if (addrs.empty()) {
    log::warn(
        kLogTarget,
        "[announce_diff] no advertisable multiaddrs (all loopback/private); skipping register "
        "for " +
            std::to_string(added.size()) + " caps");
    co_return ok();
  }
  // Taken from the filtered addresses, so the hint describes the same list that the message
  // carries.
  const protocol::Reachability hint = protocol::reachability_of(addrs);
  const std::string base = embedding::endpoint_base();
  auto client = embedding::make_client();
  // By now the unregister message may already have been published; this error concerns the added
  // caps only.
  if (!client) co_return std::move(client).error();
  // The callee takes these arguments by reference. They live in this coroutine's frame, which
  // stays alive until the await below finishes.
  auto building = build_announced_caps(*client, base, added, target.owner_cert, hint);
  BuiltCaps built = co_await std::move(building);
  const std::string text =
      protocol::register_announcement_text({target.local_peer, addrs, built.caps});
  // One buffer serves both the topic and the hash table, so a reader of either gets identical
  // bytes.
  const Bytes message = bytes_of(text);
  if (target.transport) {
    auto publishing = target.transport->publish(kCapabilityTopic, message);
    Result<void> published = co_await std::move(publishing);
    if (!published)
      log::warn(kLogTarget, "[announce_diff] register gossipsub publish failed: " +
                                published.error().message());
    else
      log::info(kLogTarget, "[announce_diff] published register for " +
                                std::to_string(added.size()) + " new caps");
  }
  // The entries are written even when the publish above failed, so the caps can still be found
  // through the hash table.
  auto putting = put_cap_records(target, built.caps, built.model_version, message);
  co_await std::move(putting);
  co_return ok();
}

}  // namespace zelk::discovery::announce
