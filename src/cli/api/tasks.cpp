#include "cli/api/tasks.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/datetime.h"
#include "http/server.h"

namespace zelk::cli::api::tasks {

namespace tr = agent::task_registry;

namespace {

constexpr std::string_view kLagMessage =
    "subscriber lagged; reconnect with GET /task/:id/stream to resync";

std::pair<std::string_view, nlohmann::json> event_parts(const tr::TaskEvent& event) {
  return std::visit(
      [](const auto& e) -> std::pair<std::string_view, nlohmann::json> {
        using E = std::decay_t<decltype(e)>;
        nlohmann::json data = nlohmann::json::object();
        if constexpr (std::is_same_v<E, tr::ChunkEvent>) {
          data["text"] = e.text;
          return {"chunk", std::move(data)};
        } else if constexpr (std::is_same_v<E, tr::ProgressEvent>) {
          data["stage"] = e.stage;
          data["detail"] = e.detail ? *e.detail : nlohmann::json();
          return {"progress", std::move(data)};
        } else if constexpr (std::is_same_v<E, tr::ResultEvent>) {
          data["result"] = e.result;
          data["summary"] = e.summary;
          data["latencyMs"] = e.latency_ms;
          return {"result", std::move(data)};
        } else if constexpr (std::is_same_v<E, tr::ErrorEvent>) {
          data["code"] = e.code;
          data["message"] = e.message;
          return {"error", std::move(data)};
        } else if constexpr (std::is_same_v<E, tr::PhaseTransition>) {
          data["at"] = format_rfc3339(e.at);
          data["from"] = std::string(tr::as_string(e.from));
          data["to"] = std::string(tr::as_string(e.to));
          data["reason"] = e.reason ? nlohmann::json(*e.reason) : nlohmann::json();
          return {"phase-change", std::move(data)};
        } else {
          data["phase"] = std::string(tr::as_string(e.phase));
          data["idleForMs"] = e.idle_for_ms;
          return {"heartbeat", std::move(data)};
        }
      },
      static_cast<const tr::TaskEvent::variant&>(event));
}

std::string sse_text(std::string_view name, std::string_view data) {
  std::string out;
  out.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
  return out;
}

// Whether the task has its outcome now.
bool has_outcome(const tr::TaskRegistry& registry, const std::string& id) {
  auto handle = registry.handle(id);
  if (!handle) return true;  // the entry went away: nothing more will come
  std::lock_guard lock(handle->cell->mutex);
  return handle->cell->entry.outcome.has_value();
}

}  // namespace

std::string task_event_to_sse(const tr::TaskEvent& event) {
  auto [name, data] = event_parts(event);
  try {
    return sse_text(name, data.dump());
  } catch (const nlohmann::json::exception&) {
    return "\n";  // text that is not UTF-8 cannot be written as JSON
  }
}

bool is_terminal(const tr::TaskEvent& event) {
  return std::holds_alternative<tr::ResultEvent>(event) ||
         std::holds_alternative<tr::ErrorEvent>(event);
}

boost::asio::awaitable<void> pump_task_events(std::vector<tr::TaskEvent> past, bool finished,
                                              tr::TaskSubscription live,
                                              std::shared_ptr<http::BodySink> sink) {
  for (const auto& event : past) {
    std::string piece = task_event_to_sse(event);
    const bool sent = co_await sink->send(std::move(piece));
    if (!sent) co_return;
  }
  if (finished) {
    // The outcome came before the stream started; what arrived since the copy was taken
    // (at most the final event) is already waiting in the subscription.
    while (auto event = live.try_next()) {
      std::string piece = task_event_to_sse(*event);
      const bool sent = co_await sink->send(std::move(piece));
      if (!sent || is_terminal(*event)) break;
    }
    sink->finish();
    co_return;
  }
  for (;;) {
    auto event = co_await live.next();
    if (!event) break;  // the task's entry is gone
    if (live.lagged() > 0) {
      nlohmann::json data = {{"code", 503}, {"message", kLagMessage}};
      std::string piece = sse_text("error", data.dump());
      const bool sent = co_await sink->send(std::move(piece));
      (void)sent;
      break;
    }
    std::string piece = task_event_to_sse(*event);
    const bool sent = co_await sink->send(std::move(piece));
    if (!sent || is_terminal(*event)) break;
  }
  sink->finish();
}

boost::asio::awaitable<http::Response> stream_task(state::AppState state, http::Request req) {
  const std::string id(req.param("id").value_or(""));
  auto subscribed = state.tasks.subscribe(id);
  if (!subscribed) co_return http::Response::text(404, "no task: " + id);
  std::vector<tr::TaskEvent> past = std::move(subscribed->first);
  tr::TaskSubscription live = std::move(subscribed->second);
  const bool finished = has_outcome(state.tasks, id);

  http::BodyPipeOptions options;
  options.capacity = 64;
  options.idle = std::chrono::seconds(10);
  options.idle_piece = std::string(kKeepAlive);
  auto pipe = http::make_body_pipe(std::move(options));
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, pump_task_events(std::move(past), finished, std::move(live), pipe.sink),
                        boost::asio::detached);
  co_return http::sse_response(pipe.source);
}

}  // namespace zelk::cli::api::tasks
