// The per-message work of one agent echo call, one step at a time: the request and the answer in
// CBOR both ways, the boundary check's audit line as JSON, an RFC 3339 time and a log event
// nobody listens to. Each figure is one operation; callgrind on this binary counts their
// instructions without the network around them.
#include <benchmark/benchmark.h>

#include "agent/consent.h"
#include "codec/codec.h"
#include "core/datetime.h"
#include "core/log.h"
#include "protocol/agent_request.h"
#include "protocol/agent_response.h"

namespace {

using namespace zelk;

// The request the echo call sends.
protocol::AgentRequest echo_request() {
  protocol::TaskRequest t;
  t.task_id = "0f8e4c3a-6b1d-4e2f-9a7c-5d3b2e1f0a9b";
  t.capability = "echo";
  t.input = {{"text", "ping"}};
  t.protocol_features = {std::string(protocol::kFeatureAttachmentsRecv)};
  return protocol::AgentRequest{t};
}

protocol::AgentResponse echo_answer() {
  return protocol::TaskCompleted{
      "0f8e4c3a-6b1d-4e2f-9a7c-5d3b2e1f0a9b", {{"text", "ping"}}, "ping", std::nullopt, {}};
}

// The audit line of an allowed boundary check, its note as the dispatcher writes it.
agent::consent::AuditEvent audit_event() {
  agent::consent::AuditEvent e;
  e.at = *parse_rfc3339("2026-12-15T02:31:07.123456789Z");
  e.kind = agent::consent::ConsentCheck{agent::consent::ConsentDecision::from_text("allow")};
  e.peer_id = "12D3KooWQwzZ8ZyEq3mY1n9eS1fT7a8bV5cW2dX4eY6fZ7gA8hB9";
  e.cap_id = "echo";
  e.note =
      R"({"actor_id":"12D3KooWQwzZ8ZyEq3mY1n9eS1fT7a8bV5cW2dX4eY6fZ7gA8hB9","cap_id":"echo",)"
      R"("decision":"allow","dim":"default","grant_id":null,"message":null,)"
      R"("peer_id":"12D3KooWQwzZ8ZyEq3mY1n9eS1fT7a8bV5cW2dX4eY6fZ7gA8hB9",)"
      R"("request_id":"0f8e4c3a-6b1d-4e2f-9a7c-5d3b2e1f0a9b","session_id":"","violation":null})";
  return e;
}

void RequestToCbor(benchmark::State& state) {
  const auto r = echo_request();
  for (auto _ : state) benchmark::DoNotOptimize(codec::to_cbor(r));
}
BENCHMARK(RequestToCbor);

void RequestFromCbor(benchmark::State& state) {
  const auto bytes = codec::to_cbor(echo_request());
  for (auto _ : state) benchmark::DoNotOptimize(codec::from_cbor<protocol::AgentRequest>(bytes));
}
BENCHMARK(RequestFromCbor);

void AnswerToCbor(benchmark::State& state) {
  const auto r = echo_answer();
  for (auto _ : state) benchmark::DoNotOptimize(codec::to_cbor(r));
}
BENCHMARK(AnswerToCbor);

void AnswerFromCbor(benchmark::State& state) {
  const auto bytes = codec::to_cbor(echo_answer());
  for (auto _ : state) benchmark::DoNotOptimize(codec::from_cbor<protocol::AgentResponse>(bytes));
}
BENCHMARK(AnswerFromCbor);

void AuditLineToJson(benchmark::State& state) {
  const auto e = audit_event();
  for (auto _ : state) benchmark::DoNotOptimize(codec::to_json(e));
}
BENCHMARK(AuditLineToJson);

void TimeToRfc3339(benchmark::State& state) {
  const DateTime t = *parse_rfc3339("2026-12-15T02:31:07.123456789Z");
  for (auto _ : state) benchmark::DoNotOptimize(format_rfc3339(t));
}
BENCHMARK(TimeToRfc3339);

void LogEventWithoutSink(benchmark::State& state) {
  for (auto _ : state) log::emit({log::Level::debug, "zelk::bench", "nobody listens"});
}
BENCHMARK(LogEventWithoutSink);

}  // namespace

BENCHMARK_MAIN();
