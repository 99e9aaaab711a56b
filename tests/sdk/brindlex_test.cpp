// The SDK's client of the in-house framework's gateway: settings from the environment, the
// request it builds and the replies it accepts.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "sdk/brindlex.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::sdk::brindlex {
namespace {

using nlohmann::json;
using test::ScopedEnv;

TEST(BrindlexConfig, DefaultsAndTheRulesOfEachVariable) {
  // Each variable is set or cleared explicitly, so settings of the machine running the tests
  // cannot change the defaults checked below.
  ScopedEnv token("BRINDLEX_TOKEN", "t0k");
  ScopedEnv prompt("SYSTEM_PROMPT", std::nullopt), file("SYSTEM_PROMPT_FILE", std::nullopt),
      gw("BRINDLEX_GATEWAY", std::nullopt), agent("BRINDLEX_AGENT_ID", std::nullopt),
      cap("BRINDLEX_CAP_ID", std::nullopt), timeout("TASK_TIMEOUT_MS", std::nullopt),
      desc("BRINDLEX_CAP_DESC", "");
  auto c = BrindlexConfig::from_env();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->gateway, kDefaultGateway);
  EXPECT_EQ(c->agent_id, "pomvick-product");
  EXPECT_EQ(c->cap_id, "brindlex-codex");
  EXPECT_EQ(c->timeout_ms, 180000u);
  // The description was set to an empty string, which counts as absent. An empty gateway, further
  // down, is kept as it is.
  EXPECT_EQ(c->cap_desc, std::nullopt);
  EXPECT_EQ(c->system_prompt, std::nullopt);

  // A plus sign is accepted and 0 is a valid value. Negative, empty or partly numeric text falls
  // back to the default of 180000 without an error.
  for (auto [text, ms] : std::vector<std::pair<const char*, std::uint64_t>>{
           {"+500", 500}, {"0", 0}, {"-5", 180000}, {"", 180000}, {"12a", 180000}, {"+", 180000}}) {
    ScopedEnv t("TASK_TIMEOUT_MS", std::string(text));
    EXPECT_EQ(BrindlexConfig::from_env()->timeout_ms, ms) << text;
  }
  test::TempDir tmp;
  std::ofstream(tmp.path() / "p.md") << "be brief\n";
  {
    // An empty prompt variable does not hide the file. The file's text is taken whole, including
    // the final newline.
    ScopedEnv empty_prompt("SYSTEM_PROMPT", ""),
        f("SYSTEM_PROMPT_FILE", (tmp.path() / "p.md").string()), empty_gw("BRINDLEX_GATEWAY", "");
    auto d = BrindlexConfig::from_env();
    EXPECT_EQ(d->system_prompt, "be brief\n");
    EXPECT_EQ(d->gateway, "");
  }
  {
    // A prompt file that cannot be read leaves the prompt unset and does not fail the
    // configuration.
    ScopedEnv f("SYSTEM_PROMPT_FILE", (tmp.path() / "missing").string());
    EXPECT_EQ(BrindlexConfig::from_env()->system_prompt, std::nullopt);
  }
  ScopedEnv no_token("BRINDLEX_TOKEN", std::nullopt);
  auto missing = BrindlexConfig::from_env();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "BRINDLEX_TOKEN env var required");
}

TEST(BrindlexChat, PromptBodyAndReplies) {
  // "message" wins whenever it is present, even when empty, so "hello" is not used.
  EXPECT_EQ(prompt_of({{"message", ""}, {"prompt", "hello"}}), "");
  EXPECT_EQ(prompt_of({{"prompt", 42}}), "");
  EXPECT_EQ(prompt_of({{"prompt", "hi"}}), "hi");
  EXPECT_EQ(prompt_of(json("text")), "");

  BrindlexConfig c;
  c.agent_id = "a1";
  // Compared as text, which pins the order of the members too.
  EXPECT_EQ(chat_body(c, "q"), R"({"model":"a1","messages":[{"role":"user","content":"q"}]})");
  c.system_prompt = "sys";
  EXPECT_EQ(
      chat_body(c, "q"),
      R"({"model":"a1","messages":[{"role":"system","content":"sys"},{"role":"user","content":"q"}]})");

  // Empty content is still an answer. Null content or an empty list of choices, below, is not.
  EXPECT_EQ(*read_chat_reply(R"({"choices":[{"message":{"content":""}}],"x":1})"),
            json({{"text", ""}}));
  for (const char* none : {R"({"choices":[]})", R"({"choices":[{"message":{"content":null}}]})"}) {
    auto r = read_chat_reply(none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Brindlex returned no content");
  }
  // A missing list is reported as a malformed reply, unlike an empty one.
  auto no_choices = read_chat_reply("{}");
  ASSERT_FALSE(no_choices);
  EXPECT_NE(no_choices.error().message().find("missing field `choices`"), std::string::npos);
}

}  // namespace
}  // namespace zelk::sdk::brindlex
