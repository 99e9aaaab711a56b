#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/delegate.h"

namespace zelk::workflow::testing {

// What an in-process cap does for a role: wait, then answer with a text or fail.
struct Behaviour {
  std::chrono::milliseconds delay{0};
  std::optional<std::string> fail;  // transport failure text
  // The answer; by default "<role>: <prompt>".
  std::function<std::string(const std::string& prompt)> answer;
};

// A delegator that calls no daemon: each role behaves as told, and every request is kept.
class FakeDelegator : public agent::delegate::Delegator {
 public:
  std::map<std::string, Behaviour> roles;
  std::mutex mutex;
  std::vector<agent::delegate::DelegateRequest> requests;

  boost::asio::awaitable<agent::delegate::DelegateReply> delegate(
      agent::delegate::DelegateRequest request) override {
    Behaviour b;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      if (auto it = roles.find(request.role); it != roles.end()) b = it->second;
    }
    if (b.delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, b.delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (b.fail) co_return agent::delegate::DelegateError::transport(*b.fail);
    const std::string prompt = request.input.is_object() && request.input.contains("prompt")
                                   ? request.input["prompt"].get<std::string>()
                                   : request.input.dump();
    agent::delegate::DelegateOutcome o;
    o.cap_id = request.pinned ? request.pinned->second : "cap-" + request.role;
    o.peer_id = request.pinned ? request.pinned->first : "peer-1";
    o.task_id = "task-" + request.role;
    o.text = b.answer ? b.answer(prompt) : request.role + ": " + prompt;
    o.result = nlohmann::json{{"text", o.text}};
    o.latency_ms = static_cast<std::uint64_t>(b.delay.count());
    o.similarity = 0.75f;
    co_return o;
  }
};

// Runs a coroutine to its end on a fresh event loop of `threads` threads.
template <class T>
T run_blocking(std::function<boost::asio::awaitable<T>()> body, int threads = 2) {
  boost::asio::io_context io(threads);
  auto fut = boost::asio::co_spawn(io, body(), boost::asio::use_future);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return fut.get();
}

}  // namespace zelk::workflow::testing
