/*
 * Covers the steps around a compiler call: building the prompt, choosing the cap, cutting the JSON
 * out of a free-form answer, spreading nodes of one role and wording the errors.
 */
#include "workflow/compiler.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace zelk::workflow::compiler {
namespace {

TEST(Compiler, FindsTheJsonInAnAnswer) {
  const std::string def = R"({"name":"w","nodes":[]})";
  // An expected "!" marks a refusal. The object ends at its matching brace, so a later {x} is
  // ignored, while a closing brace ahead of the object makes the answer fail. A json fence tag is
  // removed; another tag, such as yaml, stays in the result.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  " + def + "\n", def},
      {"```json\n" + def + "\n```", def},
      {"```\n" + def + "\n```\ntrailing", def},
      {"Here you go: " + def + " -- enjoy {x}", def},
      {"} stray " + def, "!"},
      {"``````", "!"},
      {"```yaml\n" + def + "\n```", "yaml\n" + def},
      {"no braces at all", "!"},
  };
  for (const auto& [answer, want] : cases) {
    auto got = extract_json(answer);
    if (want == "!") {
      ASSERT_FALSE(got) << answer;
      EXPECT_EQ(got.error().message(),
                "compiler returned no JSON. raw output:\n---\n" + answer + "\n---");
    } else {
      ASSERT_TRUE(got) << answer;
      EXPECT_EQ(*got, want) << answer;
    }
  }
}

TEST(Compiler, SpreadsNodesOfOneRoleAndNamesItsErrors) {
  workflow_types::spec::WorkflowDef def;
  def.nodes = {{"a", "Critic", "x"}, {"b", " critic ", "y"}, {"c", "writer", "z"}};
  // Node a already names b, so spreading must not add it twice; b gains the missing link back to
  // a. Roles match after trimming and ignoring case, so "Critic" and " critic " are one role.
  def.nodes[0].different_from = {"b"};
  spread_same_role(def);
  EXPECT_EQ(def.nodes[0].different_from, (std::vector<std::string>{"b"}));
  EXPECT_EQ(def.nodes[1].different_from, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(def.nodes[2].different_from.empty());

  EXPECT_EQ(call_error(502, "boom").message(), "compiler /call 502 Bad Gateway: boom");
  EXPECT_EQ(call_error(599, "x").message(), "compiler /call 599 <unknown status code>: x");
  EXPECT_EQ(invalid_error({workflow_types::spec::SpecError::Cycle{}}).message(),
            "compiled workflow invalid: workflow has a dependency cycle");
  EXPECT_EQ(shape_error("missing field `name`", "{}").message(),
            "compiler JSON not WorkflowDef-shaped: missing field `name`\n---\n{}\n---");
  EXPECT_EQ(kInstructions.size(), 1427u + 4u);  // 1,427 characters; two of them take 3 bytes
  EXPECT_TRUE(prompt_for("do it").ends_with("\n\nUSER REQUEST:\ndo it\n"));

  test::ScopedEnv a("ZELK_WORKFLOW_COMPILER", std::string(""));
  test::ScopedEnv b("ZELK_INDEXER_CAP", std::nullopt);
  EXPECT_EQ(choose_cap(std::string("")), "claude");
  EXPECT_EQ(choose_cap(std::string("mine")), "mine");
  // This overlaps b on the same variable. Locals are destroyed in reverse order, so c is undone
  // before b.
  test::ScopedEnv c("ZELK_INDEXER_CAP", std::string("idx"));
  EXPECT_EQ(choose_cap(std::nullopt), "idx");
}

}  // namespace
}  // namespace zelk::workflow::compiler
