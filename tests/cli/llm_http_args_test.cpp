/*
 * Checks how the words of `llm-http` are parsed, without running the command. Accepted lines are
 * turned into an LlmHttp value by command_of and compared field by field, while refused ones are
 * compared by the error kind from refusal. Options left out must stay nullopt, so that later code
 * can tell them from given values.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "args_support.h"
#include "cli/args.h"

namespace zelk::cmds::llm_http_args_test {

using namespace args_test;

using cli::parser::ErrorKind;
using Words = std::vector<std::string>;

constexpr const char* kLoopback = "http://127.0.0.1:7878";

TEST(LlmHttpArgs, OnlyTheProviderIsRequiredAndItIsFreeText) {
  auto plain = command_of<LlmHttp>({"llm-http", "--provider", "deepseek"});
  EXPECT_EQ(plain.provider, "deepseek");
  EXPECT_EQ(plain.model, std::nullopt);
  EXPECT_EQ(plain.prompt, std::nullopt);
  EXPECT_EQ(plain.system, std::nullopt);
  EXPECT_EQ(plain.temperature, std::nullopt);
  EXPECT_FALSE(plain.stream);
  EXPECT_EQ(command_of<LlmHttp>({"llm-http", "--provider", "anything"}).provider, "anything");
  EXPECT_EQ(refusal({"llm-http", "--model", "x"}), ErrorKind::missing_required);
  EXPECT_EQ(refusal({"llm-http"}), ErrorKind::missing_required);
}

TEST(LlmHttpArgs, EveryOptionReachesItsField) {
  auto all =
      command_of<LlmHttp>({"llm-http", "--stream", "--provider", "glm", "--model", "m", "--prompt",
                           "hi", "--system", "be brief", "--temperature", "0.7"});
  EXPECT_EQ(all.provider, "glm");
  EXPECT_EQ(all.model, "m");
  EXPECT_EQ(all.prompt, "hi");
  EXPECT_EQ(all.system, "be brief");
  // Compared exactly, so the parser has to give the float nearest to 0.7.
  EXPECT_EQ(all.temperature, 0.7f);
  EXPECT_TRUE(all.stream);
}

TEST(LlmHttpArgs, TemperatureIsAnyFloatTheParserSetsNoRange) {
  struct Case {
    const char* text;
    float value;
  };
  // The value is joined to its option with "=", which keeps the leading minus of -0.5 inside the
  // same word.
  for (const Case& c : {Case{"--temperature=-0.5", -0.5f}, Case{"--temperature=1e1", 10.0f},
                        Case{"--temperature=+2", 2.0f}}) {
    auto t = command_of<LlmHttp>({"llm-http", "--provider", "p", c.text}).temperature;
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(*t, c.value) << c.text;
  }
  // Empty text is an invalid value, not a missing one, and "0.7x" is refused whole instead of
  // being read as 0.7.
  for (const char* bad : {"hot", "", "0.7x"})
    EXPECT_EQ(refusal({"llm-http", "--provider", "p", "--temperature", bad}),
              ErrorKind::invalid_value)
        << bad;
}

}  // namespace zelk::cmds::llm_http_args_test
