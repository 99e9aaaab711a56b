#pragma once

#include <string_view>

// The agent node: this machine's member of the network.
namespace zelk::agent::node {

// Who may reach the node's caps.
enum class NodeVisibility { public_, gated, unlisted };

// "Public", "Gated" or "Unlisted": how log lines name the access level (the local API's
// access-level reply gives the same text in lower case).
std::string_view display(NodeVisibility visibility);

}  // namespace zelk::agent::node
