// The workflow engine's own cost: scheduling per node with a delegate that answers at once
// (chains, where every node waits for the one before, and fan-outs, where all but the last
// run together), and template rendering throughput.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "workflow/engine.h"
#include "workflow/template.h"

namespace {

using namespace zelk;
using workflow_types::spec::NodeDef;
using workflow_types::spec::WorkflowDef;

// Replies without ever suspending, so the measured time is the engine's and not a delegate's. The
// reply text echoes the role, which is "r" for the nodes built here; a chain prompt that quotes
// its predecessor therefore stays one character long however deep the chain is.
class InstantDelegator : public agent::delegate::Delegator {
 public:
  boost::asio::awaitable<agent::delegate::DelegateReply> delegate(
      agent::delegate::DelegateRequest request) override {
    agent::delegate::DelegateOutcome o;
    o.cap_id = "cap";
    o.peer_id = "peer";
    o.task_id = "task";
    o.text = request.role;
    o.result = nullptr;
    co_return o;
  }
};

// For n = 3: n0 has the prompt "go" and no dependency, n1 quotes the text of n0 and depends on it,
// and n2 does the same with n1. Each node thus costs one scheduling step and one small rendering.
WorkflowDef chain(int n) {
  WorkflowDef def;
  def.name = "chain";
  for (int i = 0; i < n; ++i) {
    NodeDef node{"n" + std::to_string(i), "r",
                 i ? "{{node.n" + std::to_string(i - 1) + ".text}}" : "go"};
    if (i) node.deps = {"n" + std::to_string(i - 1)};
    def.nodes.push_back(std::move(node));
  }
  return def;
}

// `n` counts the joining node as well: n = 10 gives w0 to w8 and a join that depends on all nine.
// With n = 1 only the join is left.
WorkflowDef fan_out(int n) {
  WorkflowDef def;
  def.name = "fan";
  NodeDef join{"join", "r", "done"};
  for (int i = 0; i + 1 < n; ++i) {
    def.nodes.push_back(NodeDef{"w" + std::to_string(i), "r", "work"});
    join.deps.push_back("w" + std::to_string(i));
  }
  def.nodes.push_back(std::move(join));
  return def;
}

// Uses a new io_context for each run, as one that has run out of work would need a restart.
// `io.run()` returns when the coroutine is done, so `fut.get()` does not block; it rethrows an
// exception that ended the run.
void run_once(const WorkflowDef& def, std::shared_ptr<agent::delegate::Delegator> d) {
  boost::asio::io_context io;
  workflow::engine::RunOptions options{std::nullopt, d};
  auto fut =
      boost::asio::co_spawn(io, workflow::engine::run(options, def, {}), boost::asio::use_future);
  io.run();
  benchmark::DoNotOptimize(fut.get());
}

void BM_Chain(benchmark::State& state) {
  const auto def = chain(static_cast<int>(state.range(0)));
  auto d = std::make_shared<InstantDelegator>();
  for (auto _ : state) run_once(def, d);
  state.SetItemsProcessed(state.iterations() * state.range(0));  // items/s: nodes per second
}
// Sizes grow tenfold, so a steady nodes-per-second figure means linear cost, and a falling one
// means the cost per node rises with the size of the graph.
BENCHMARK(BM_Chain)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_FanOut(benchmark::State& state) {
  const auto def = fan_out(static_cast<int>(state.range(0)));
  auto d = std::make_shared<InstantDelegator>();
  for (auto _ : state) run_once(def, d);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FanOut)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// The template repeats one sentence 20 times, giving 60 placeholders: an input, a 200-character
// node text written with inner spaces, and a JSON object taken from a node's result. It is built
// before the loop, so only rendering is timed.
void BM_Render(benchmark::State& state) {
  workflow::template_::Inputs inputs{{"topic", "cats and dogs"}};
  workflow::template_::NodeOutputs nodes{
      {"a", {std::string(200, 'x'), nlohmann::json{{"items", {{"k", "v"}}}}}}};
  std::string tmpl;
  for (int i = 0; i < 20; ++i)
    tmpl += "Some prose about {{input.topic}} and {{ node.a.text }} then {{node.a.result.items}}. ";
  for (auto _ : state) benchmark::DoNotOptimize(workflow::template_::render(tmpl, nodes, inputs));
  // Counts the bytes of the template, not those of the rendered text, which is longer.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(tmpl.size()));
}
BENCHMARK(BM_Render);

}  // namespace

BENCHMARK_MAIN();
