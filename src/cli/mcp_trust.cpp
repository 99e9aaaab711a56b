#include <nlohmann/json.hpp>

#include "cli/mcp.h"

// The trust tools of the MCP server. The trust store they work on is not part of this build
// yet: until it is, each tool answers with an error instead of pretending to succeed.
namespace zelk::mcp {

namespace {
Error store_missing() {
  return Error("the trust store is not available in this build");
}
}  // namespace

Result<nlohmann::json> trust_list() {
  return store_missing();
}
Result<nlohmann::json> trust_add(const nlohmann::json&) {
  return store_missing();
}
Result<nlohmann::json> trust_remove(const nlohmann::json&) {
  return store_missing();
}

}  // namespace zelk::mcp
