/*
 * Splits a streamed body into lines and the lines into events, whatever the piece boundaries.
 * SseReader::next pulls a piece from the body, SseParser::feed cuts it into lines, and line()
 * gathers fields until a blank line queues an event that next() hands out. Partial lines, partial
 * events and the last id stay in the parser between pieces.
 */
#include "http/sse_reader.h"

#include <algorithm>
#include <cctype>

namespace zelk::http {

void SseParser::feed(std::string_view piece) {
  for (std::size_t i = 0; i < piece.size();) {
    if (skip_lf_) {
      // The CR that ended the previous line may have been the last byte of the previous piece. For
      // "a\r" then "\nb", the leading LF is dropped here; otherwise it would read as a blank line
      // and end the event early.
      skip_lf_ = false;
      if (piece[i] == '\n') {
        ++i;
        continue;
      }
    }
    const auto end = piece.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      line_.append(piece.substr(i));
      break;
    }
    line_.append(piece.substr(i, end - i));
    skip_lf_ = piece[end] == '\r';
    i = end + 1;
    std::string text = std::move(line_);
    line_.clear();
    line(text);
  }
}

void SseParser::line(std::string_view text) {
  if (!started_) {
    started_ = true;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  }
  if (text.empty()) {
    if (has_data_) {
      SseEvent e;
      if (!event_.empty()) e.event = event_;
      e.data = std::move(data_);
      // has_data_ is set only after a newline was appended, so data_ is never empty here.
      e.data.pop_back();  // the newline after the last data line
      e.id = last_id_;
      ready_.push_back(std::move(e));
    }
    event_.clear();
    data_.clear();
    has_data_ = false;
    return;
  }
  if (text.front() == ':') {
    ++comments_;
    return;
  }
  const auto colon = text.find(':');
  std::string_view field = text.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    event_ = std::string(value);
  } else if (field == "data") {
    data_.append(value);
    data_.push_back('\n');
    has_data_ = true;
  } else if (field == "id") {
    // An id holding a NUL is ignored and the earlier id stays in force.
    if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
  } else if (field == "retry") {
    // Twelve digits at most keeps std::stoll from throwing on overflow.
    if (!value.empty() && value.size() <= 12 &&
        std::all_of(value.begin(), value.end(),
                    [](unsigned char c) { return std::isdigit(c) != 0; }))
      retry_ = std::chrono::milliseconds(std::stoll(std::string(value)));
  }
}

std::optional<SseEvent> SseParser::next() {
  if (ready_.empty()) return std::nullopt;
  SseEvent e = std::move(ready_.front());
  ready_.pop_front();
  return e;
}

SseReader::SseReader(std::shared_ptr<BodySource> body, std::size_t max_event_bytes)
    : body_(std::move(body)), max_event_bytes_(max_event_bytes) {}

boost::asio::awaitable<Result<std::optional<SseEvent>>> SseReader::next() {
  for (;;) {
    // One piece can complete several events, so the queue is emptied before the body is read
    // again.
    if (auto e = parser_.next()) co_return e;
    if (ended_ || !body_) co_return std::optional<SseEvent>();
    auto reading = body_->next();
    Result<std::optional<std::string>> piece = co_await std::move(reading);
    if (!piece) co_return piece.error();
    if (!*piece) {
      ended_ = true;
      continue;
    }
    parser_.feed(**piece);
    if (parser_.pending_bytes() > max_event_bytes_)
      co_return Error(
          "server-sent event larger than " + std::to_string(max_event_bytes_) + " bytes",
          Errc::limit_exceeded);
  }
}

}  // namespace zelk::http
