/*
 * Checks how a tool error code is read from an already parsed JSON value, as a plain string or as
 * a map with one key, and which message refuses other shapes.
 */
#include <gtest/gtest.h>

#include "codec/codec.h"
#include "protocol/stream.h"

namespace zelk::protocol {
namespace {

TEST(ReverseToolErrorCode, ReadFromAParsedFrameValue) {
  using nlohmann::json;
  struct Case {
    json value;
    const char* error;  // nullptr: reads as command-timeout
  };
  // In the map form the key names the code and its value must be a unit: null and {} pass, 1 does
  // not. Names are case-sensitive, so `Command-Timeout` is refused with the list of known names.
  for (const Case& c : {
           Case{"command-timeout", nullptr},
           Case{json{{"command-timeout", nullptr}}, nullptr},
           Case{json{{"command-timeout", json::object()}}, nullptr},
           Case{json{{"command-timeout", 1}}, "invalid type: integer `1`, expected unit"},
           Case{json::object(), "invalid value: map, expected map with a single key"},
           Case{json{{"io-error", nullptr}, {"unknown", nullptr}},
                "invalid value: map, expected map with a single key"},
           Case{5, "invalid type: integer `5`, expected string or map"},
           Case{"Command-Timeout",
                "unknown variant `Command-Timeout`, expected one of `permission-token-missing`, "
                "`permission-token-mismatch`, `tool-not-allowed`, `tool-denied-by-policy`, "
                "`tool-unsupported`, "
                "`input-invalid`, `io-error`, `command-spawn-failed`, `command-timeout`, "
                "`command-failed`, "
                "`command-output-truncated`, `unknown`"},
       }) {
    auto r = codec::from_value<ReverseToolErrorCode>(c.value);
    if (!c.error) {
      ASSERT_TRUE(r) << c.value.dump() << ": " << r.error().message();
      EXPECT_EQ(*r, ReverseToolErrorCode::command_timeout);
    } else {
      ASSERT_FALSE(r) << c.value.dump();
      EXPECT_EQ(r.error().message(), c.error) << c.value.dump();
    }
  }
  // `unknown` is a code with its own text, not a fallback for names that cannot be read.
  EXPECT_EQ(reverse_tool_error_text(ReverseToolErrorCode::unknown), "unknown");
}

}  // namespace
}  // namespace zelk::protocol
