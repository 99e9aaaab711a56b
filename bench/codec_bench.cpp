// Encoding and decoding of one representative nested message in CBOR and JSON, beside
// nlohmann::json's own CBOR conversion of the same value.
#include <benchmark/benchmark.h>

#include "codec/codec.h"

namespace bench {

struct Attachment {
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  std::string sha256;
};
ZELK_CODEC(Attachment);

struct TaskRequest {
  std::string task_id;
  std::string capability;
  nlohmann::json input;
  std::vector<Attachment> attachments;
  std::optional<std::string> session_id;
  std::vector<std::string> exclude_peer_ids;
  bool async = false;
  float similarity = 0;
};
ZELK_CODEC(TaskRequest);

using zelk::codec::field;
ZELK_DEFINE_STRUCT(Attachment, "Attachment", field("name", &Attachment::name),
                   field("mime", &Attachment::mime), field("size", &Attachment::size),
                   field("sha256", &Attachment::sha256));
ZELK_DEFINE_STRUCT(TaskRequest, "TaskRequest", field("taskId", &TaskRequest::task_id),
                   field("capability", &TaskRequest::capability),
                   field("input", &TaskRequest::input),
                   field("attachments", &TaskRequest::attachments),
                   field("sessionId", &TaskRequest::session_id),
                   field("excludePeerIds", &TaskRequest::exclude_peer_ids).skip_empty(),
                   field("async", &TaskRequest::async).skip_false(),
                   field("similarity", &TaskRequest::similarity));

TaskRequest sample() {
  TaskRequest r;
  r.task_id = "6f1c2b1e-9a4d-4c1e-8f3a-0d2b7e5c9a11";
  r.capability = "code.review";
  r.input = {
      {"prompt", "Review the attached patch for races and leaks, and say which tests are missing."},
      {"language", "c++"},
      {"limits", {{"maxTokens", 4096}, {"temperature", 0.2}, {"stop", {"###", "END"}}}},
      {"files", nlohmann::json::array()},
      {"__zelkTraceId", "b7e3c1d2a9f04e6b"}};
  for (int i = 0; i < 8; ++i)
    r.input["files"].push_back(
        {{"path", "src/module_" + std::to_string(i) + ".cpp"}, {"lines", 120 + i}});
  for (int i = 0; i < 3; ++i)
    r.attachments.push_back({"patch-" + std::to_string(i) + ".diff", "text/x-diff", 4096u * (i + 1),
                             std::string(64, 'a' + i)});
  r.session_id = "sess-42";
  r.exclude_peer_ids = {"12D3KooWQwzZ8ZyEq3mY1n9eS1fT7a8bV5cW2dX4eY6fZ7gA8hB9"};
  r.similarity = 0.87f;
  return r;
}

void CborEncode(benchmark::State& state) {
  TaskRequest r = sample();
  for (auto _ : state) benchmark::DoNotOptimize(zelk::codec::to_cbor(r));
}
BENCHMARK(CborEncode);

void CborDecode(benchmark::State& state) {
  auto bytes = zelk::codec::to_cbor(sample());
  for (auto _ : state) benchmark::DoNotOptimize(zelk::codec::from_cbor<TaskRequest>(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(CborDecode);

void JsonEncode(benchmark::State& state) {
  TaskRequest r = sample();
  for (auto _ : state) benchmark::DoNotOptimize(zelk::codec::to_json(r));
}
BENCHMARK(JsonEncode);

void JsonDecode(benchmark::State& state) {
  std::string text = zelk::codec::to_json(sample());
  for (auto _ : state) benchmark::DoNotOptimize(zelk::codec::from_json<TaskRequest>(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(JsonDecode);

// The same message as a nlohmann::json value through nlohmann's own CBOR functions.
void NlohmannToCbor(benchmark::State& state) {
  nlohmann::json v = zelk::codec::to_value(sample());
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::to_cbor(v));
}
BENCHMARK(NlohmannToCbor);

void NlohmannFromCbor(benchmark::State& state) {
  auto bytes = nlohmann::json::to_cbor(zelk::codec::to_value(sample()));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::from_cbor(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(NlohmannFromCbor);

}  // namespace bench

BENCHMARK_MAIN();
