// Encoding and decoding of one representative nested peer message (a task request with a
// nested input and attachments) in CBOR and JSON, beside nlohmann::json's own CBOR
// conversion of the same value.
#include <benchmark/benchmark.h>

#include "codec/codec.h"
#include "protocol/agent_request.h"

namespace {

using zelk::protocol::AgentRequest;

// Every benchmark here starts from this one value, and all its parts are fixed, so each codec
// handles the same message in every run.
AgentRequest sample() {
  zelk::protocol::TaskRequest r;
  r.task_id = "6f1c2b1e-9a4d-4c1e-8f3a-0d2b7e5c9a11";
  r.capability = "code.review";
  r.input = {
      {"prompt", "Review the attached patch for races and leaks, and say which tests are missing."},
      {"language", "c++"},
      {"limits", {{"maxTokens", 4096}, {"temperature", 0.2}, {"stop", {"###", "END"}}}},
      {"files", nlohmann::json::array()},
      {"__zelkTraceId", "b7e3c1d2a9f04e6b"}};
  // Eight entries, src/module_0.cpp with 120 lines up to src/module_7.cpp with 127. The "files"
  // array has to exist in the input by now for push_back to extend it.
  for (int i = 0; i < 8; ++i)
    r.input["files"].push_back(
        {{"path", "src/module_" + std::to_string(i) + ".cpp"}, {"lines", 120 + i}});
  for (int i = 0; i < 3; ++i) {
    zelk::protocol::ReferenceAttachment a;
    a.name = "patch-" + std::to_string(i) + ".diff";
    a.mime_type = "text/x-diff";
    a.file_id = "f" + std::to_string(i);
    // Sizes are 4096, 8192 and 12288, and the tokens are 43 times 'a', 'b' and 'c', so no two
    // attachments are equal.
    a.size = 4096u * (i + 1);
    a.token = std::string(43, 'a' + i);
    r.attachments.push_back(zelk::protocol::Attachment{a});
  }
  r.session_id = "sess-42";
  r.exclude_peer_ids = {"12D3KooWQwzZ8ZyEq3mY1n9eS1fT7a8bV5cW2dX4eY6fZ7gA8hB9"};
  r.protocol_features = {"attachments.recv:1.0"};
  return AgentRequest{r};
}

// The request is built before the loop, so only the encoding is timed. DoNotOptimize keeps the
// compiler from dropping a result that nothing reads.
void CborEncode(benchmark::State& state) {
  const AgentRequest r = sample();
  for (auto _ : state) benchmark::DoNotOptimize(zelk::codec::to_cbor(r));
}
BENCHMARK(CborEncode);

void CborDecode(benchmark::State& state) {
  const auto bytes = zelk::codec::to_cbor(sample());
  for (auto _ : state) benchmark::DoNotOptimize(zelk::codec::from_cbor<AgentRequest>(bytes));
  // Total bytes over the whole run, from which the library derives bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(CborDecode);

void JsonEncode(benchmark::State& state) {
  const AgentRequest r = sample();
  for (auto _ : state) benchmark::DoNotOptimize(zelk::codec::to_json(r));
}
BENCHMARK(JsonEncode);

void JsonDecode(benchmark::State& state) {
  const std::string text = zelk::codec::to_json(sample());
  for (auto _ : state) benchmark::DoNotOptimize(zelk::codec::from_json<AgentRequest>(text));
  // The rate counts JSON bytes, whose number differs from the CBOR form, so compare decoders by
  // time per iteration rather than by throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(JsonDecode);

// The same message as a nlohmann::json value through nlohmann's own CBOR functions.
void NlohmannToCbor(benchmark::State& state) {
  // The conversion to a JSON value happens outside the loop, whereas CborEncode starts from the
  // typed request each time.
  const nlohmann::json v = zelk::codec::to_value(sample());
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::to_cbor(v));
}
BENCHMARK(NlohmannToCbor);

void NlohmannFromCbor(benchmark::State& state) {
  // Decoding here stops at a nlohmann::json value; no AgentRequest is built from it, unlike in
  // CborDecode.
  const auto bytes = nlohmann::json::to_cbor(zelk::codec::to_value(sample()));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::from_cbor(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(NlohmannFromCbor);

}  // namespace

BENCHMARK_MAIN();
