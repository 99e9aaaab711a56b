/*
 * Runs whole workflow definitions through the engine with a fake delegator and inspects the
 * resulting snapshot, the file written for it and the requests made. A definition is validated
 * first; nodes then start once their dependencies are done, each with its template rendered from
 * the inputs and earlier texts. A failed node causes its dependants to be skipped, and a critical
 * one also fails the run. The remaining checks fix the error texts and the two written forms of a
 * snapshot.
 */
#include "workflow/engine.h"

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "core/files.h"
#include "fake_delegator.h"
#include "support/temp_dir.h"

namespace zelk::workflow::engine {
namespace {

using testing::Behaviour;
using testing::FakeDelegator;
using testing::run_blocking;
using workflow_types::spec::NodeDef;
using workflow_types::spec::WorkflowDef;
using namespace std::chrono_literals;

NodeDef node(std::string id, std::string role, std::string input,
             std::vector<std::string> deps = {}, bool critical = true) {
  NodeDef n;
  n.id = std::move(id);
  n.role = std::move(role);
  n.input = std::move(input);
  n.deps = std::move(deps);
  n.critical = critical;
  return n;
}

// a -> (b, c) -> d
WorkflowDef diamond(bool b_critical = true) {
  // Just b's critical flag varies, so the same graph serves both for a branch whose failure ends
  // the run and for one whose failure is tolerated.
  WorkflowDef def;
  def.name = "diamond";
  def.nodes = {node("a", "planner", "plan {{input.topic}}"),
               node("b", "left", "left of {{node.a.text}}", {"a"}, b_critical),
               node("c", "right", "right of {{node.a.text}}", {"a"}),
               node("d", "joiner", "join [{{node.b.text}}] [{{node.c.text}}]", {"b", "c"})};
  return def;
}

std::variant<RunSnapshot, WorkflowError> run_def(const WorkflowDef& def,
                                                 std::shared_ptr<FakeDelegator> delegator,
                                                 std::optional<std::filesystem::path> dir,
                                                 Inputs inputs = {}) {
  return run_blocking<std::variant<RunSnapshot, WorkflowError>>([&]() {
    // The inner lambda captures nothing and takes its arguments by value, so they are copied into
    // the coroutine frame. Captures would live in the lambda object, a temporary that is gone
    // before the coroutine finishes.
    return [](WorkflowDef def, std::shared_ptr<FakeDelegator> d,
              std::optional<std::filesystem::path> dir,
              Inputs inputs) -> boost::asio::awaitable<std::variant<RunSnapshot, WorkflowError>> {
      RunOptions options{dir, d};
      auto r = co_await run(options, def, std::move(inputs));
      co_return r;
    }(def, delegator, dir, inputs);
  });
}

const NodeSnapshot& find(const RunSnapshot& s, const std::string& id) {
  for (const auto& n : s.nodes)
    if (n.id == id) return n;
  // An unknown id throws, as there is no node to refer to. The returned reference points into the
  // snapshot and is valid only as long as that lives.
  throw std::runtime_error("no node " + id);
}

TEST(Engine, DiamondRunsItsBranchesTogetherAndJoinsTheirTexts) {
  test::TempDir dir;
  auto d = std::make_shared<FakeDelegator>();
  // Both branches take 300 ms, so their time spans overlap if they start together and cannot if
  // they run one after the other.
  d->roles["left"] = Behaviour{300ms};
  d->roles["right"] = Behaviour{300ms};
  auto ran = run_def(diamond(), d, dir.path(), {{"topic", "cats"}});
  ASSERT_TRUE(std::holds_alternative<RunSnapshot>(ran));
  const auto& s = std::get<RunSnapshot>(ran);
  EXPECT_EQ(s.status, RunStatus::completed);
  EXPECT_FALSE(s.error);
  ASSERT_EQ(s.nodes.size(), 4u);
  // The snapshot lists nodes in the order of the definition, whatever order they finish in.
  EXPECT_EQ(s.nodes[0].id, "a");
  EXPECT_EQ(s.nodes[3].id, "d");
  const auto& b = find(s, "b");
  const auto& c = find(s, "c");
  // The two branches were in flight at the same time.
  EXPECT_LT(*b.started_at, *c.completed_at);
  // Both comparisons are needed: when two nodes run in sequence, one of them still holds, since
  // the earlier node starts before the later one ends.
  EXPECT_LT(*c.started_at, *b.completed_at);
  const auto& joined = find(s, "d");
  // The topic "cats" gives "plan cats", answered as "planner: plan cats". Each branch wraps that
  // in its own prompt and role, and the joiner receives both answers.
  EXPECT_EQ(*joined.rendered_input,
            "join [left: left of planner: plan cats] [right: right of planner: plan cats]");
  EXPECT_EQ(joined.state, NodeState::completed);
  ASSERT_TRUE(joined.selection);
  EXPECT_EQ(joined.selection->size(), 4u);
  EXPECT_EQ((*joined.selection)["capId"], "cap-joiner");
  // 0.75 is exact as a float, so widening it to double changes nothing.
  EXPECT_DOUBLE_EQ((*joined.selection)["similarity"].get<double>(), 0.75);

  // Every call is filed under the run, with the rendered prompt as its only input member.
  for (const auto& r : d->requests) {
    // The requests are read without the delegator's mutex, which works because run_blocking has
    // already joined its threads.
    EXPECT_EQ(r.parent_task_id, s.run_id);
    EXPECT_FALSE(r.session_id);
    EXPECT_FALSE(r.pinned);
    ASSERT_TRUE(r.input.is_object());
    EXPECT_EQ(r.input.size(), 1u);
  }

  // The file holds the final state, and no temporary file is left beside it.
  auto file = read_file(dir / (s.run_id + ".json"));
  ASSERT_TRUE(file);
  auto back = codec::from_json<RunSnapshot>(*file);
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the codec values covers every written member at once, so a state change after the
  // last write would show up as a difference.
  EXPECT_EQ(codec::to_value(*back), codec::to_value(s));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(Engine, FailuresEndTheRunOrLeaveItGoing) {
  // A case gives the behaviour of some roles, the run's expected outcome and the final state of
  // all four nodes; roles not listed answer at once.
  struct Case {
    const char* name;
    bool b_critical;
    std::map<std::string, Behaviour> roles;
    RunStatus status;
    std::optional<std::string> error;
    std::map<std::string, NodeState> states;
  };
  // In the first case nothing can start after a. In the second, b fails at once while c still
  // needs 200 ms: c is allowed to finish, and d is skipped because one of its dependencies failed.
  // The third ends with the same node states, but b is not critical, so the run completes without
  // an error.
  const std::vector<Case> cases = {
      {"critical root fails",
       true,
       {{"planner", Behaviour{0ms, "boom"}}},
       RunStatus::failed,
       "node a: transport: boom",
       {{"a", NodeState::failed},
        {"b", NodeState::skipped},
        {"c", NodeState::skipped},
        {"d", NodeState::skipped}}},
      {"critical branch fails while the other runs",
       true,
       {{"left", Behaviour{0ms, "no"}}, {"right", Behaviour{200ms}}},
       RunStatus::failed,
       "node b: transport: no",
       {{"a", NodeState::completed},
        {"b", NodeState::failed},
        {"c", NodeState::completed},
        {"d", NodeState::skipped}}},
      {"non-critical branch fails: its dependants are skipped and the run ends",
       false,
       {{"left", Behaviour{0ms, "meh"}}},
       RunStatus::completed,
       std::nullopt,
       {{"a", NodeState::completed},
        {"b", NodeState::failed},
        {"c", NodeState::completed},
        {"d", NodeState::skipped}}},
  };
  for (const auto& c : cases) {
    auto d = std::make_shared<FakeDelegator>();
    d->roles = c.roles;
    auto ran = run_def(diamond(c.b_critical), d, std::nullopt, {{"topic", "x"}});
    ASSERT_TRUE(std::holds_alternative<RunSnapshot>(ran)) << c.name;
    const auto& s = std::get<RunSnapshot>(ran);
    EXPECT_EQ(s.status, c.status) << c.name;
    EXPECT_EQ(s.error, c.error) << c.name;
    // The finish time is set for failed runs as well as completed ones.
    EXPECT_TRUE(s.finished_at) << c.name;
    for (const auto& [id, state] : c.states) EXPECT_EQ(find(s, id).state, state) << c.name << id;
  }
}

TEST(Engine, NodeTimeLimitAndRenderFailure) {
  WorkflowDef def;
  def.name = "limits";
  // The nodes are independent, and the one with the unknown variable is not critical, so its
  // failure cannot replace the timeout as the error of the run.
  def.nodes = {node("slow", "sleeper", "wait"), node("bad", "any", "{{input.missing}}", {}, false)};
  def.nodes[0].timeout_secs = 1;
  auto d = std::make_shared<FakeDelegator>();
  d->roles["sleeper"] = Behaviour{5000ms};
  auto ran = run_def(def, d, std::nullopt);
  const auto& s = std::get<RunSnapshot>(ran);
  // The node stopped waiting at its limit, long before the call would have answered.
  const auto& slow = find(s, "slow");
  // The bound lies between the 1 s limit and the 5 s answer, leaving room for a slow machine while
  // still ruling out a full wait.
  EXPECT_LT(*slow.completed_at - *slow.started_at, std::chrono::seconds(4));
  EXPECT_EQ(s.status, RunStatus::failed);
  EXPECT_EQ(s.error, "node slow: timed out after 1 s");
  const auto& bad = find(s, "bad");
  EXPECT_EQ(bad.state, NodeState::failed);
  EXPECT_EQ(bad.error, "template: unknown variable: input.missing");
  // Rendering comes before the start, so a template failure leaves neither a start time nor a
  // rendered input. The node has still ended, hence the completion time.
  EXPECT_FALSE(bad.started_at);
  EXPECT_FALSE(bad.rendered_input);
  EXPECT_TRUE(bad.completed_at);
  EXPECT_EQ(d->requests.size(), 1u);  // the template failure made no call
  // The node's limit also travels in the request, so the delegator knows how long the caller will
  // wait.
  EXPECT_EQ(d->requests[0].timeout_secs, 1u);
}

TEST(Engine, InvalidDefinitionWritesNothingAndEmptyOneCompletes) {
  test::TempDir dir;
  auto d = std::make_shared<FakeDelegator>();
  WorkflowDef cyclic;
  cyclic.name = "loop";
  cyclic.nodes = {node("a", "r", "x", {"b"}), node("b", "r", "y", {"a"})};
  // The directory does not exist yet. Validation fails before the engine creates it, so a refused
  // definition leaves no trace on disk.
  auto ran = run_def(cyclic, d, dir / "runs");
  ASSERT_TRUE(std::holds_alternative<WorkflowError>(ran));
  EXPECT_EQ(std::get<WorkflowError>(ran).display(),
            "workflow spec invalid: workflow has a dependency cycle");
  EXPECT_FALSE(std::filesystem::exists(dir / "runs"));

  WorkflowDef empty;
  empty.name = "nothing";
  // A definition without nodes is valid: there is nothing to wait for, and the run completes and
  // still writes its file, creating the directory.
  auto done = run_def(empty, d, dir / "runs");
  const auto& s = std::get<RunSnapshot>(done);
  EXPECT_EQ(s.status, RunStatus::completed);
  EXPECT_TRUE(s.nodes.empty());
  auto file = read_file(dir / "runs" / (s.run_id + ".json"));
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("\"nodes\": []"), std::string::npos);
  EXPECT_EQ(file->find("\"inputs\": {"), std::string::npos);  // only the definition's list
}

TEST(Engine, ErrorTexts) {
  using K = WorkflowError::Kind;
  // The second member holds spec errors and is empty for the other kinds, whose texts use just the
  // node and the message.
  const std::vector<std::pair<WorkflowError, std::string>> cases = {
      {WorkflowError::spec_invalid({workflow_types::spec::SpecError::DuplicateNode{"a"}}),
       "workflow spec invalid: duplicate node id: a"},
      {{K::render, {}, "n", "m"}, "render error on node n: m"},
      {{K::delegate, {}, "n", "m"}, "delegate error on node n: m"},
      {{K::failed, {}, "n", "m"}, "workflow failed at node n: m"},
      {{K::retry_from, {}, "n", "m"}, "workflow retry from node n: m"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.display(), text);
}

TEST(Engine, SnapshotFileAndValueForms) {
  RunSnapshot s;
  s.run_id = "r";
  s.workflow = "w";
  WorkflowDef def;
  def.name = "w";
  def.nodes = {node("a", "r", "x")};
  // 0.7 has no exact float form. The file writes the shortest text for the float, 0.7, while the
  // value form widens it to double and shows 0.699999988079071.
  def.nodes[0].min_similarity = 0.7f;
  s.spec = def;
  // The 5 ms part has to be padded to three digits, .005, or it would read as half a second.
  s.started_at = DateTime(std::chrono::seconds(1'767'605'400) + std::chrono::milliseconds(5));
  s.nodes = {{"a", "r"}};
  // The members are given as b, a and come out sorted by name in the file.
  s.nodes[0].result = nlohmann::json::parse(R"({"b":1,"a":2})");
  const std::string file = codec::to_json_pretty(s);
  EXPECT_NE(file.find("\"min_similarity\": 0.7,"), std::string::npos) << file;
  EXPECT_NE(file.find("\"started_at\": \"2026-01-05T09:30:00.005Z\""), std::string::npos);
  EXPECT_LT(file.find("\"a\": 2"), file.find("\"b\": 1"));
  // An unset finish time is left out of the file, not written as null.
  EXPECT_EQ(file.find("finished_at"), std::string::npos);
  const std::string value = codec::to_value(s).dump();
  EXPECT_NE(value.find("0.699999988079071"), std::string::npos) << value;
  // In the value form members are sorted by name, so nodes comes before run_id.
  EXPECT_LT(value.find("\"nodes\""), value.find("\"run_id\""));
}

}  // namespace
}  // namespace zelk::workflow::engine
