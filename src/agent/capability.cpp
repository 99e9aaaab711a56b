#include "agent/capability.h"

#include <utility>

namespace zelk::agent::capability {

std::string ExecuteError::display() const {
  switch (kind) {
    case Kind::input_invalid:
      return "input invalid: " + text;
    case Kind::execute_failed:
      return "execute failed: " + text;
    case Kind::unauthorized:
      return "unauthorized";
    case Kind::native_cli_session_invalid:
      return "native cli session invalid: " + text;
  }
  return text;
}

boost::asio::awaitable<std::optional<ExecStreamItem>> ListStream::next() {
  if (items_.empty()) co_return std::nullopt;
  ExecStreamItem item = std::move(items_.front());
  items_.pop_front();
  co_return item;
}

boost::asio::awaitable<ExecResult> Capability::execute_with_context(ExecContext ctx,
                                                                    nlohmann::json input) const {
  // Not a coroutine itself: a cap that reads no context runs as its own execute (one frame
  // and one hand-over of the result fewer per call).
  (void)ctx;
  return execute(std::move(input));
}

boost::asio::awaitable<std::unique_ptr<ExecStream>> Capability::execute_stream(
    nlohmann::json input) const {
  auto run = execute(std::move(input));
  ExecResult result = co_await std::move(run);
  std::deque<ExecStreamItem> items;
  if (auto* out = std::get_if<ExecOutput>(&result))
    items.emplace_back(Done{std::move(*out)});
  else
    items.emplace_back(Failed{std::get<ExecuteError>(std::move(result))});
  co_return std::make_unique<ListStream>(std::move(items));
}

boost::asio::awaitable<std::unique_ptr<ExecStream>> Capability::execute_stream_with_context(
    ExecContext ctx, nlohmann::json input) const {
  auto run = execute_stream(std::move(input));
  std::unique_ptr<ExecStream> stream = co_await std::move(run);
  (void)ctx;
  co_return stream;
}

boost::asio::awaitable<ExecResult> Capability::execute_with_options(
    ExecContext ctx, nlohmann::json input, protocol::SessionStrategy strategy) const {
  auto run = execute_with_context(std::move(ctx), std::move(input));
  ExecResult result = co_await std::move(run);
  (void)strategy;
  co_return result;
}

namespace {

// The echo's summary: the input's string member "text" (looked up once), else the whole input
// as compact JSON. Kept out of the coroutine, whose frame then holds none of its locals.
std::string echo_summary(const nlohmann::json& input) {
  if (input.is_object()) {
    const auto text = input.find("text");
    if (text != input.end() && text->is_string()) return text->get_ref<const std::string&>();
  }
  return input.dump();
}

}  // namespace

EchoCapability::EchoCapability() {
  descriptor_.id = "echo";
  descriptor_.short_description = "Echo the input back";
  descriptor_.description = "Built-in cap that answers every input with itself.";
  descriptor_.input_schema = nlohmann::json::object({{"type", "object"}});
  descriptor_.output_schema = nlohmann::json::object({{"type", "object"}});
}

boost::asio::awaitable<ExecResult> EchoCapability::execute(nlohmann::json input) const {
  ExecOutput out{.summary = echo_summary(input)};
  out.result = std::move(input);
  co_return out;
}

}  // namespace zelk::agent::capability
