// Numeric settings from the environment: what counts as a number, and the default for
// everything else.
#include "core/env.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace zelk {
namespace {

TEST(EnvSettings, NumbersAndEverythingThatFallsBackToTheDefault) {
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    std::uint64_t as_unsigned;
    std::int64_t as_signed;
  };
  // The unsigned reader takes no minus sign, not even in -0, which the signed one reads as 0.
  // 18446744073709551615 is the largest unsigned 64-bit value, and one more falls back to the
  // default. Spaces, fractions, hex and a second sign spoil the whole text; no leading part of it
  // is used.
  const Case cases[] = {
      {"42", 42, 42},
      {"+42", 42, 42},
      {"0", 0, 0},
      {"007", 7, 7},
      {"18446744073709551615", 18446744073709551615ull, -1},  // past int64: default
      {"18446744073709551616", 7, -1},
      {"-5", 7, -5},
      {"-0", 7, 0},
      {"-9223372036854775808", 7, INT64_MIN},
      {"-9223372036854775809", 7, -1},
      {std::nullopt, 7, -1},
      {"", 7, -1},
      {"+", 7, -1},
      {"++1", 7, -1},
      {"+-1", 7, -1},
      {" 1", 7, -1},
      {"1 ", 7, -1},
      {"1.5", 7, -1},
      {"0x10", 7, -1},
      {"ten", 7, -1},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each case sets the variable anew.
    test::ScopedEnv env("ZELK_TEST_NUMBER", c.value);
    const std::string shown = c.value ? "\"" + *c.value + "\"" : "unset";
    EXPECT_EQ(env_unsigned("ZELK_TEST_NUMBER", 7), c.as_unsigned) << shown;
    EXPECT_EQ(env_signed("ZELK_TEST_NUMBER", -1), c.as_signed) << shown;
  }
}

}  // namespace
}  // namespace zelk
