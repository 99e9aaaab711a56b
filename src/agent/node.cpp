#include "agent/node.h"

namespace zelk::agent::node {

std::string_view display(NodeVisibility visibility) {
  switch (visibility) {
    case NodeVisibility::public_:
      return "Public";
    case NodeVisibility::gated:
      return "Gated";
    case NodeVisibility::unlisted:
      return "Unlisted";
  }
  return "Public";
}

}  // namespace zelk::agent::node
