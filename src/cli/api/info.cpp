#include "cli/api/info.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "agent/node.h"
#include "cli/api/router.h"
#include "cli/store.h"
#include "codec/codec.h"
#include "core/log.h"
#include "core/version.h"

namespace zelk::api::info {

namespace asio = boost::asio;

asio::awaitable<http::Response> health(http::Request) {
  co_return http::Response::json(200, R"({"status":"ok"})");
}

asio::awaitable<http::Response> node_info(std::shared_ptr<agent::node::AgentNode> node,
                                          http::Request) {
  const auto& st = node->state();
  nlohmann::json out = nlohmann::json::object();
  out["peerId"] = st->local_peer_text;
  out["wireProtocolVersion"] = kWireProtocolVersion;
  out["agentVersion"] = kVersion;
  bool ready = false;
  if (st->embedding_model_version_mutex && st->embedding_model_version) {
    std::lock_guard lock(*st->embedding_model_version_mutex);
    ready = st->embedding_model_version->has_value();
  }
  out["zelkServiceReady"] = ready;
  nlohmann::json addrs = nlohmann::json::array();
  std::size_t connected = 0;
  if (auto transport = st->transport) {
    auto listing = transport->get_listen_addrs();
    auto listen = co_await std::move(listing);
    if (listen)
      for (const auto& a : *listen) addrs.push_back(a.to_string());
    auto peering = transport->get_connected_peers();
    auto peers = co_await std::move(peering);
    if (peers) connected = peers->size();
  }
  out["multiaddrs"] = std::move(addrs);
  out["connectedPeers"] = connected;
  co_return http::Response::json(200, out.dump());
}

asio::awaitable<http::Response> list_audit(std::shared_ptr<cli::store::AuditDb> db, http::Request) {
  auto rows = cli::store::list_audit(*db, 50);
  nlohmann::json out = nlohmann::json::array();
  if (!rows) {
    std::string line = "[audit] list failed: " + rows.error().message();
    log::warn("zelk::api::info", line);
  } else {
    for (const auto& row : *rows) out.push_back(codec::to_value(row));
  }
  co_return http::Response::json(200, out.dump());
}

asio::awaitable<http::Response> get_audit(std::shared_ptr<cli::store::AuditDb> db,
                                          http::Request req) {
  std::string id(req.param("id").value_or(""));
  auto row = cli::store::get_audit(*db, id);
  if (!row) co_return http::Response::json_error(500, row.error().message());
  if (!*row) co_return http::Response::json_error(404, "no audit entry with id `" + id + "`");
  co_return http::Response::json(200, codec::to_json(**row));
}

asio::awaitable<http::Response> quota_usage(std::shared_ptr<cli::store::AuditDb> db,
                                            http::Request) {
  const auto since = cli::store::local_midnight_ms();
  auto usage = cli::store::usage_by_caller_since(*db, since);
  if (!usage) co_return http::Response::json_error(500, usage.error().message());
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& [peer, tokens] : *usage) rows.push_back({{"peer", peer}, {"tokens", tokens}});
  co_return http::Response::json(200, nlohmann::json{{"rows", rows}, {"sinceTsMs", since}}.dump());
}

}  // namespace zelk::api::info

namespace zelk::api {

http::Router public_router(std::shared_ptr<agent::node::AgentNode> node) {
  http::Router r;
  r.get("/health", info::health);
  r.get("/info", [node](http::Request req) { return info::node_info(node, std::move(req)); });
  return r;
}

}  // namespace zelk::api
