#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "ingress/message.h"

// The terminal ingress adapter: lines of terminal text become inbound messages, read from
// standard input by a task of its own or handed over with `push_line` by the chat.
namespace zelk::ingress::adapters::cli {

class CliAdapter {
 public:
  // `input_fd`: the descriptor the read task reads lines from (standard input); -1 starts
  // no read task (the chat hands every line over itself).
  CliAdapter(std::string owner_id, std::string device_id, int input_fd = 0);
  ~CliAdapter();
  CliAdapter(const CliAdapter&) = delete;
  CliAdapter& operator=(const CliAdapter&) = delete;

  // Starts the read task (must run inside the runtime); "already started" the second time.
  boost::asio::awaitable<Result<void>> start();
  // The stream, once; afterwards (or before `start`) a stream that never yields.
  std::unique_ptr<IngressStream> take_stream();
  // One line as if read from the input: trailing "\n" then "\r" removed, an empty line
  // dropped. "CliAdapter not started" before `start`, "inbox closed" once the stream is gone.
  boost::asio::awaitable<Result<void>> push_line(std::string line);

  // The message the adapter makes of a trimmed line.
  static IngressMessage make_message(const std::string& line, const std::string& owner_id,
                                     const std::string& device_id);
  // Trailing line feeds, then trailing carriage returns, removed.
  static std::string trim_line(std::string line);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelk::ingress::adapters::cli
