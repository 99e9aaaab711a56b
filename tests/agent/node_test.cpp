// How log lines name the node's access level.
#include "agent/node.h"

#include <gtest/gtest.h>

namespace zelk::agent::node {
namespace {

TEST(NodeVisibility, DisplayText) {
  EXPECT_EQ(display(NodeVisibility::public_), "Public");
  EXPECT_EQ(display(NodeVisibility::gated), "Gated");
  EXPECT_EQ(display(NodeVisibility::unlisted), "Unlisted");
}

}  // namespace
}  // namespace zelk::agent::node
