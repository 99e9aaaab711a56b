#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <chrono>
#include <exception>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/datetime.h"

// Values and readers shared by the serving side's tests.
namespace zelk::agent::fixtures {

// 2023-11-14T22:13:20Z
inline const DateTime kT0 = from_unix_millis(1'700'000'000'000);

// The lines of a text file (none when it is missing).
inline std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every line of every file in a directory, parsed as JSON.
inline std::vector<nlohmann::json> json_lines(const std::filesystem::path& dir) {
  std::vector<nlohmann::json> out;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(dir, ec))
    for (const auto& line : lines_of(f.path())) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Runs the coroutine on the context until it finishes (other work on the context runs along);
// fails the test when it takes longer than `limit`.
template <class T>
T run_co(boost::asio::io_context& io, boost::asio::awaitable<T> aw,
         std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::optional<T> out;
  std::exception_ptr error;
  bool finished = false;
  auto body = [](boost::asio::awaitable<T> a,
                 std::optional<T>* into) -> boost::asio::awaitable<void> {
    into->emplace(co_await std::move(a));
  };
  boost::asio::co_spawn(io, body(std::move(aw), &out), [&](std::exception_ptr e) {
    error = e;
    finished = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!finished && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(std::chrono::milliseconds(50));
  if (!finished) {
    ADD_FAILURE() << "coroutine did not finish in time";
    throw std::runtime_error("timed out");
  }
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline void run_co(boost::asio::io_context& io, boost::asio::awaitable<void> aw,
                   std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto wrapped = [](boost::asio::awaitable<void> a) -> boost::asio::awaitable<bool> {
    co_await std::move(a);
    co_return true;
  };
  run_co<bool>(io, wrapped(std::move(aw)), limit);
}

}  // namespace zelk::agent::fixtures
