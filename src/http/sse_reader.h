#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "http/message.h"

// Server-sent events read from a streamed response body.
namespace zelk::http {

struct SseEvent {
  std::string event = "message";  // the event's type; "message" when it named none
  std::string data;               // its data lines joined with "\n"
  std::string id;                 // the last event id the stream set (kept across events)
};

// Takes the stream in pieces split anywhere and yields whole events. Lines end with CR LF,
// LF or CR; "event", "data", "id" and "retry" fields are read, other fields are ignored,
// comment lines (": keep-alive") only count as activity, and a blank line ends an event (an
// event without data is dropped). A leading byte-order mark is skipped.
class SseParser {
 public:
  void feed(std::string_view piece);
  // The next whole event, or none until more is fed.
  std::optional<SseEvent> next();

  // The reconnection time the stream asked for, if it did.
  std::optional<std::chrono::milliseconds> retry() const { return retry_; }
  // How many comment lines arrived so far (servers send them to keep a stream alive).
  std::size_t comments() const { return comments_; }
  // Bytes held for the event being read (the unfinished line and data so far).
  std::size_t pending_bytes() const { return line_.size() + data_.size(); }

 private:
  void line(std::string_view text);

  std::string line_;
  bool skip_lf_ = false;
  bool started_ = false;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<std::chrono::milliseconds> retry_;
  std::size_t comments_ = 0;
  std::deque<SseEvent> ready_;
};

// Reads events from a streamed body (Client::open's Response::stream).
class SseReader {
 public:
  // `max_event_bytes` bounds one event (and one line): a larger one fails the stream.
  explicit SseReader(std::shared_ptr<BodySource> body,
                     std::size_t max_event_bytes = 16 * 1024 * 1024);

  // The next event; none once the body ended (a partial event at the end is dropped); the
  // body's failure otherwise.
  boost::asio::awaitable<Result<std::optional<SseEvent>>> next();

  const SseParser& parser() const { return parser_; }

 private:
  std::shared_ptr<BodySource> body_;
  std::size_t max_event_bytes_;
  SseParser parser_;
  bool ended_ = false;
};

}  // namespace zelk::http
