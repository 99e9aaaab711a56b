/*
 * Checks how command lines for publish-mcp and brindlex-bridge become typed commands. Accepted
 * lines go through command_of, which hands back the parsed struct, and rejected lines go through
 * refusal, whose result is compared with an ErrorKind. One test calls Args::parse directly to read
 * the failure's text as well.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::publish_mcp_args_test {

using namespace args_test;

using cli::parser::ErrorKind;
using Words = std::vector<std::string>;

constexpr const char* kLoopback = "http://127.0.0.1:7878";

TEST(PublishMcpArgs, TransportWordsAreMatchedExactly) {
  struct Case {
    const char* word;
    McpTransport transport;
  };
  for (const Case& c : {Case{"stdio", McpTransport::stdio}, Case{"http", McpTransport::http},
                        Case{"sse", McpTransport::sse}}) {
    auto p = command_of<PublishMcp>({"publish-mcp", c.word, "node my-mcp.js"});
    EXPECT_EQ(p.transport, c.transport) << c.word;
    EXPECT_EQ(p.target, "node my-mcp.js");
  }
  // Case matters, and an empty word still fills the first positional, so it is an invalid value
  // and not a missing one.
  for (const char* word : {"SSE", "Stdio", "websocket", ""})
    EXPECT_EQ(refusal({"publish-mcp", word, "x"}), ErrorKind::invalid_value) << word;
}

TEST(PublishMcpArgs, RefusalListsTheTransportsInOrder) {
  auto parsed = Args::parse(Words{"publish-mcp", "SSE", "x"});
  auto* f = std::get_if<cli::parser::Failure>(&parsed);
  // Stops the test on a null pointer, because the next line dereferences f.
  ASSERT_NE(f, nullptr);
  EXPECT_NE(f->output.find("stdio, http, sse"), std::string::npos) << f->output;
}

TEST(PublishMcpArgs, BothPositionalsAreRequiredAndTheUnitCommandsTakeNothing) {
  EXPECT_EQ(refusal({"publish-mcp", "stdio"}), ErrorKind::missing_required);
  EXPECT_EQ(refusal({"publish-mcp"}), ErrorKind::missing_required);
  // The target takes a single word, so "b" is left over and counts as unknown.
  EXPECT_EQ(refusal({"publish-mcp", "stdio", "a", "b"}), ErrorKind::unknown_argument);
  command_of<BrindlexBridge>({"brindlex-bridge"});
  EXPECT_EQ(refusal({"brindlex-bridge", "extra"}), ErrorKind::unknown_argument);
  EXPECT_EQ(refusal({"brindlex-bridge", "--agent", "x"}), ErrorKind::unknown_argument);
}

}  // namespace zelk::cmds::publish_mcp_args_test
