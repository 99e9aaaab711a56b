#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"

// Work that a chat command starts and that goes on after the command (a publisher serving
// the caps it registered). It runs as a task of its own on the chat's runtime, like the
// chat's other long work; the command waits only until it serves or has failed, and the
// chat stops it when the chat ends.
namespace zelk::cli::cmds::chat::background {

// Runs the work given the step it awaits once it serves.
using ServingWork = std::function<boost::asio::awaitable<Result<void>>(
    std::function<boost::asio::awaitable<void>()> serving)>;

class BackgroundWork {
 public:
  BackgroundWork();
  ~BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  // Starts the work and waits until it serves (none: it keeps running) or ends first (its
  // result).
  boost::asio::awaitable<std::optional<Result<void>>> start(ServingWork work);

  // Cancels every work still running and waits for each to end, at most `grace` in all.
  boost::asio::awaitable<void> stop_all(std::chrono::milliseconds grace);

  // How many started works still run.
  std::size_t running() const;

  struct Piece;

 private:
  std::vector<std::shared_ptr<Piece>> pieces_;
};

}  // namespace zelk::cli::cmds::chat::background
