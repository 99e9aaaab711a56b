#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "codec/declare.h"

namespace zelk::protocol {

// A JSON-RPC 2.0 error object as outside MCP servers send it.
struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;

  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};
ZELK_CODEC(JsonRpcError);

// A JSON-RPC 2.0 response from an outside MCP server; "jsonrpc" and other members are
// skipped, and a null member counts as absent.
struct JsonRpcResp {
  std::optional<JsonRpcError> error;
  std::optional<std::uint64_t> id;
  std::optional<nlohmann::json> result;

  friend bool operator==(const JsonRpcResp&, const JsonRpcResp&) = default;
};
ZELK_CODEC(JsonRpcResp);

// "MCP error {code}: {message}"
std::string mcp_error_text(const JsonRpcError& e);

}  // namespace zelk::protocol
