// GET /find and GET /dht/get: capability search across the network and one hash-table read.
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/node.h"
#include "cli/api/info.h"
#include "cli/api/state.h"
#include "codec/codec.h"
#include "codec/text_forms.h"
#include "core/encoding.h"
#include "discovery/find.h"
#include "router/derived_tags.h"

namespace zelk::api::info {

namespace asio = boost::asio;

// Types kept in coroutine frames of external linkage: not in the anonymous namespace.
namespace detail {

// One capability offered by one peer. The pair of peer and capability id tells whether a cap-list
// entry is already known.
struct Candidate {
  std::string peer;
  std::vector<std::string> multiaddrs;
  protocol::RegistryCapability capability;
  float similarity = 0;
};

// Replies of the direct cap-list requests, in completion order.
struct Gathered {
  // Guards `replies`. `finished` is atomic, so the waiting loop can poll it without this lock.
  std::mutex mutex;
  std::vector<std::pair<std::string, protocol::CapListReply>> replies;
  std::atomic<std::size_t> finished{0};
};

}  // namespace detail

namespace {

using detail::Candidate;
using detail::Gathered;

// The parameters are held by value, so a request that outlasts the search's deadline still owns
// its transport and its result store.
asio::awaitable<void> ask_cap_list(std::shared_ptr<transport::node::NodeHandle> transport,
                                   p2p::PeerId peer, std::shared_ptr<Gathered> out) {
  auto asking = transport->send_cap_list_request(peer, protocol::CapListRequest{});
  auto reply = co_await std::move(asking);
  if (reply) {
    std::lock_guard lock(out->mutex);
    out->replies.emplace_back(peer.to_string(), std::move(*reply));
  }
  // Counted for failed requests too, or one failing peer would make the search wait out its whole
  // deadline. It follows the append, so a full count means that the replies are all stored.
  out->finished.fetch_add(1);
}

// The first `n` characters (Unicode scalar values) of a text.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the UTF-8 sequence: 0xC3 >> 5 is 6, so two bytes; 0xE2 >>
    // 4 is 14, so three. The cut thus never splits a character of valid text.
    i += b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
    ++count;
  }
  // A sequence broken off at the end of the text can carry `i` past the size, hence the min.
  return s.substr(0, std::min(i, s.size()));
}

nlohmann::json similarity_value(float f) {
  if (!std::isfinite(f)) return nullptr;
  return static_cast<double>(f);
}

http::Response query_refusal(const std::string& why) {
  return http::Response::text(400, "Failed to deserialize query string: " + why);
}

}  // namespace

// Gathers candidates from the network search and from connected peers, adjusts them by their tags,
// sorts them and cuts the list to `k`. With a session, the result is also kept in the find cache.
asio::awaitable<nlohmann::json> run_find(cli::api::state::AppState state, std::string query,
                                         std::uint64_t k, std::optional<std::string> session) {
  std::vector<Candidate> candidates;
  if (state.node) {
    auto finding = state.node->find(query, static_cast<std::size_t>(k));
    auto hits = co_await std::move(finding);
    for (auto& h : hits)
      candidates.push_back(
          {std::move(h.peer_id), std::move(h.multiaddrs), std::move(h.capability), h.similarity});
  }

  // Direct cap-list requests to every connected peer, 3 seconds at most.
  auto transport = state.node_state ? state.node_state->transport : nullptr;
  if (transport) {
    auto listing = transport->get_connected_peers();
    auto peers = co_await std::move(listing);
    if (peers && !peers->empty()) {
      auto gathered = std::make_shared<Gathered>();
      auto ex = co_await asio::this_coro::executor;
      for (const auto& p : *peers)
        asio::co_spawn(ex, ask_cap_list(transport, p, gathered), asio::detached);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      asio::steady_timer timer(ex);
      // Polls every 20 ms until the requests have finished or the time is up, so one silent peer
      // cannot hold the answer back for longer.
      while (gathered->finished.load() < peers->size() &&
             std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
      }
      std::vector<std::pair<std::string, protocol::CapListReply>> replies;
      {
        std::lock_guard lock(gathered->mutex);
        // Copied, not moved or read in place: after the deadline slower requests may still append
        // to the shared list.
        replies = gathered->replies;
      }
      for (auto& [peer, reply] : replies)
        for (auto& cap : reply.capabilities) {
          // An entry already found for the same peer and id wins, together with its similarity, so
          // network hits take precedence over the cap-list replies.
          bool seen = false;
          for (const auto& c : candidates)
            seen = seen || (c.peer == peer && c.capability.id == cap.id);
          if (seen) continue;
          // Cap lists carry no score, so one is worked out from the query and the short
          // description.
          const float sim = discovery::find::jaccard_similarity(query, cap.short_description);
          candidates.push_back({peer, reply.multiaddrs, std::move(cap), sim});
        }
    }
  }

  // Derived tags: refusals drop a candidate, claims raise it by up to 0.1.
  std::vector<Candidate> kept;
  for (auto& c : candidates) {
    if (c.capability.derived_tags) {
      const auto m = router::derived_tags::match_query(query, *c.capability.derived_tags);
      if (m.negative != 0) continue;
      // Each net claim adds 0.02, up to five of them: a net of 3 lifts 0.50 to 0.56, a net of 8
      // counts as 5 and adds 0.10. The sum is capped at 1.0.
      const float boost = 0.02f * static_cast<float>(std::min<std::uint32_t>(m.net, 5));
      c.similarity = std::min(1.0f, c.similarity + boost);
    }
    kept.push_back(std::move(c));
  }
  // Stable, so equal scores keep the order of gathering, network hits first.
  std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
    return a.similarity > b.similarity;
  });
  // The cut comes after the tag step, so a raised candidate can still make the list and a refused
  // one takes no place. A `k` of 0 leaves no results.
  if (kept.size() > k) kept.resize(static_cast<std::size_t>(k));

  if (session) {
    std::vector<cli::chain_approval::AlternateOption> alternates;
    for (const auto& c : kept) {
      const std::string& text = !c.capability.short_description.empty()
                                    ? c.capability.short_description
                                    : c.capability.description.value_or("");
      // The cached text is the short description, or the long one when that is empty, cut to 120
      // characters. If both are missing it stays empty.
      alternates.push_back({c.peer, c.capability.id, c.similarity, first_chars(text, 120)});
    }
    if (state.find_cache.entries)
      state.find_cache.entries->insert(
          *session, cli::api::state::FindCacheEntry{std::chrono::steady_clock::now(), alternates});
  }

  nlohmann::json results = nlohmann::json::array();
  for (const auto& c : kept)
    results.push_back({{"capability", codec::to_value(c.capability)},
                       {"multiaddrs", c.multiaddrs},
                       {"peerId", c.peer},
                       {"similarity", similarity_value(c.similarity)}});
  co_return nlohmann::json{
      {"k", k}, {"query", query}, {"results", results}, {"source", "decentralized"}};
}

// Parameters with other names are ignored, while a repeated known one is refused with 400.
asio::awaitable<http::Response> find(cli::api::state::AppState state, http::Request req) {
  std::optional<std::string> query, session;
  std::optional<std::uint64_t> k;
  for (auto& [name, value] : http::parse_query(req.query)) {
    if (name == "query") {
      if (query) co_return query_refusal("duplicate field `query`");
      query = value;
    } else if (name == "session") {
      if (session) co_return query_refusal("duplicate field `session`");
      session = value;
    } else if (name == "k") {
      if (k) co_return query_refusal("duplicate field `k`");
      std::string_view digits = value;
      // A single leading plus is allowed, so "+7" reads as 7; a plus alone leaves no digits and is
      // refused.
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::uint64_t n = 0;
      bool okay = !digits.empty();
      for (char c : digits) {
        // The bound is tested before multiplying, so n * 10 + 9 cannot wrap around. The largest
        // number accepted is 18446744073709551609.
        if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
          okay = false;
          break;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (!okay) co_return query_refusal("k: invalid digit found in string");
      k = n;
    }
  }
  if (!query) co_return query_refusal("missing field `query`");
  // `k` defaults to 5. Without a session the search runs the same but leaves the cache untouched.
  auto running = run_find(state, *query, k.value_or(5), session);
  nlohmann::json answer = co_await std::move(running);
  co_return http::Response::json(200, codec::to_json(answer));
}

asio::awaitable<http::Response> dht_get(cli::api::state::AppState state, http::Request req) {
  std::optional<std::string> key;
  for (auto& [name, value] : http::parse_query(req.query)) {
    if (name != "key") continue;
    if (key) co_return query_refusal("duplicate field `key`");
    key = value;
  }
  if (!key) co_return query_refusal("missing field `key`");
  auto transport = state.node_state ? state.node_state->transport : nullptr;
  if (!transport) co_return http::Response::text(502, "dht_get: send dht get distributed");
  auto getting = transport->dht_get_distributed(*key);
  auto got = co_await std::move(getting);
  // The hash table reports a key that nothing stored as "NotFound".
  if (!got && got.error().message() == "NotFound") got = std::optional<Bytes>();
  if (!got) co_return http::Response::text(502, "dht_get: " + got.error().message());
  // A key that was not found is still a 200 answer, with "found" false and no "value"; 502 is for
  // a missing transport or a failed lookup.
  nlohmann::json answer{{"found", got->has_value()}, {"key", *key}};
  if (*got) {
    const Bytes& bytes = **got;
    const std::string text(bytes.begin(), bytes.end());
    // Bytes that are not valid UTF-8 are sent as base64. The answer does not mark which of the two
    // forms it holds.
    answer["value"] = codec::is_valid_utf8(text) ? text : base64_encode(bytes);
  }
  co_return http::Response::json(200, codec::to_json(answer));
}

}  // namespace zelk::api::info
