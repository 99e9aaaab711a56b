/*
 * Maps JSON-RPC error and response objects to structs by member name, and formats a received error
 * as one line of text.
 */
#include "protocol/json_rpc.h"

#include "codec/codec.h"

namespace zelk::protocol {

using codec::field;

ZELK_DEFINE_STRUCT(JsonRpcError, "JsonRpcError", field("code", &JsonRpcError::code),
                   field("message", &JsonRpcError::message));

// Every member may be missing, so a reply with only a result and one with only an error both
// decode.
ZELK_DEFINE_STRUCT(JsonRpcResp, "JsonRpcResp", field("error", &JsonRpcResp::error).or_default(),
                   field("id", &JsonRpcResp::id).or_default(), field("result", &JsonRpcResp::result).or_default());

std::string mcp_error_text(const JsonRpcError& e) {
  return "MCP error " + std::to_string(e.code) + ": " + e.message;
}

}  // namespace zelk::protocol
