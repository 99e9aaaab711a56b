/*
 * Runs a two-node workflow through its capability wrapper, from build and descriptor to execute,
 * with a fake delegator answering "<role>: <prompt>" in place of real agents. The input fills the
 * first node's template, the first answer fills the second's, and the last text becomes the
 * summary, returned together with the run snapshot. Changing whether the last node is critical
 * decides if its failure fails the call.
 */
#include "workflow/cap.h"

#include <gtest/gtest.h>

#include "fake_delegator.h"

namespace zelk::workflow::cap {
namespace {

using agent::capability::ExecOutput;
using agent::capability::ExecResult;
using agent::capability::ExecuteError;
using testing::Behaviour;
using testing::FakeDelegator;
using workflow_types::spec::NodeDef;
using workflow_types::spec::WorkflowDef;

// Node b both depends on a and quotes its text, so a has to finish before b's prompt can be
// rendered.
WorkflowDef two_step(bool last_critical) {
  WorkflowDef def;
  def.name = "pair";
  NodeDef a{"a", "writer", "write {{input.prompt}}"};
  NodeDef b{"b", "critic", "judge {{node.a.text}}", {"a"}};
  b.critical = last_critical;
  def.nodes = {a, b};
  return def;
}

ExecResult call(const WorkflowCapability& cap, nlohmann::json input) {
  // Capturing by reference is fine here because run_blocking returns only after the coroutine has
  // ended.
  return testing::run_blocking<ExecResult>([&]() { return cap.execute(input); });
}

TEST(WorkflowCap, DescriptorAndBuildRefusal) {
  auto d = std::make_shared<FakeDelegator>();
  auto built = build("wf", two_step(true), std::nullopt, std::nullopt, d);
  ASSERT_TRUE(built);
  const auto& desc = (*built)->descriptor();
  EXPECT_EQ(desc.short_description, "workflow: 2 nodes");
  EXPECT_EQ(desc.description, "pair \xe2\x80\x94 multi-agent workflow with 2 nodes");
  EXPECT_EQ(desc.input_schema["description"],
            "Inputs referenced as {{input.<name>}} by workflow nodes");
  EXPECT_EQ(desc.output_schema["properties"]["snapshot"]["description"], "Full RunSnapshot");

  WorkflowDef cyclic = two_step(true);
  // Node b already depends on a, so this closes the loop, and build refuses the definition before
  // a capability exists.
  cyclic.nodes[0].deps = {"b"};
  auto refused = build("wf", cyclic, std::nullopt, std::nullopt, d);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "workflow has a dependency cycle");
}

TEST(WorkflowCap, AnswersWithTheLastTextAndTheSnapshot) {
  auto d = std::make_shared<FakeDelegator>();
  auto cap = *build("wf", two_step(true), std::string("short"), std::nullopt, d);
  auto r = call(*cap, "a poem");  // not an object: the single input "prompt"
  ASSERT_TRUE(std::holds_alternative<ExecOutput>(r));
  const auto& out = std::get<ExecOutput>(r);
  // "a poem" renders as "write a poem", the writer answers "writer: write a poem", and the critic
  // puts its role in front of "judge writer: write a poem".
  EXPECT_EQ(out.summary, "critic: judge writer: write a poem");
  EXPECT_EQ(out.result["text"], out.summary);
  const auto& snap = out.result["snapshot"];
  EXPECT_EQ(snap["status"], "completed");
  EXPECT_EQ(snap["inputs"]["prompt"], "a poem");
  EXPECT_EQ(snap.begin().key(), "finished_at");  // members in name order
}

TEST(WorkflowCap, FailuresAndNonCriticalLastNode) {
  auto d = std::make_shared<FakeDelegator>();
  d->roles["critic"] = Behaviour{std::chrono::milliseconds(0), "down"};
  auto strict = *build("wf", two_step(true), std::nullopt, std::nullopt, d);
  auto failed = call(*strict, nlohmann::json{{"prompt", "x"}});
  ASSERT_TRUE(std::holds_alternative<ExecuteError>(failed));
  // The text is built in layers: the execute prefix, the failing node's id, then the delegate's
  // transport error.
  EXPECT_EQ(std::get<ExecuteError>(failed).display(), "execute failed: node b: transport: down");

  auto lenient = *build("wf", two_step(false), std::nullopt, std::nullopt, d);
  auto ok = call(*lenient, nlohmann::json{{"prompt", "x"}});
  ASSERT_TRUE(std::holds_alternative<ExecOutput>(ok));
  // With b not critical the run still completes, and the summary falls back to the text of a, the
  // last node that produced one.
  EXPECT_EQ(std::get<ExecOutput>(ok).summary, "writer: write x");
}

}  // namespace
}  // namespace zelk::workflow::cap
