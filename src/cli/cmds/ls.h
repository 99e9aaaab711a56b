#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "http/client.h"

// `ls`: the zelk daemons on this machine, found by trying a range of loopback ports, with
// their peer id, visibility, connected peers and caps.
namespace zelk::cli::cmds::ls {

struct FoundDaemon {
  std::uint16_t port = 0;
  nlohmann::json info;  // the /info object, with "_peers" and "_caps" added when read
};

// GET http://127.0.0.1:<port>/<path>: the body as JSON, or none for any failure.
boost::asio::awaitable<std::optional<nlohmann::json>> probe_json(const http::Client& client,
                                                                 std::uint16_t port,
                                                                 std::string path);

// Unchanged below 25 bytes; else the first 14 bytes, "..." and the last 6.
std::string short_id(const std::string& id);

std::string json_text(const std::vector<FoundDaemon>& found);
std::string table_text(const std::vector<FoundDaemon>& found, std::uint16_t start,
                       std::uint16_t end, bool peers);

boost::asio::awaitable<Result<void>> run(std::uint16_t port_start, std::uint16_t port_end,
                                         bool peers, bool json);

}  // namespace zelk::cli::cmds::ls
