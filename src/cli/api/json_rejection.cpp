/*
 * Turns the long 4xx rejection texts of the JSON body parser into one short message. The awaitable
 * form waits for the routes' answer, reads a streamed 4xx body into memory and hands over to the
 * immediate form, which checks status and size and calls the text function. The status stays as it
 * is; the body changes, and it ends up empty when it is too long or cannot be read.
 */
#include "cli/api/json_rejection.h"

#include "agent/text_util.h"

namespace zelk::api {

namespace {

constexpr std::size_t kRejectionBodyLimit = 65'536;

// Without the marker, find gives npos and the whole text is kept.
std::string_view before_position(std::string_view s) {
  return s.substr(0, s.find(" at line "));
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::string shorten_json_rejection(std::string_view s) {
  constexpr std::string_view kPrefix = "Failed to deserialize the JSON body into the target type: ";
  if (s.starts_with(kPrefix)) s.remove_prefix(kPrefix.size());

  constexpr std::string_view kMissing = "missing field `";
  if (s.starts_with(kMissing)) {
    const auto close = s.find('`', kMissing.size());
    if (close != std::string_view::npos)
      return "required field `" + std::string(s.substr(kMissing.size(), close - kMissing.size())) +
             "` is missing";
  }
  constexpr std::string_view kInvalid = "invalid type: ";
  constexpr std::string_view kExpected = ", expected ";
  if (s.starts_with(kInvalid)) {
    const auto rest = s.substr(kInvalid.size());
    const auto at = rest.find(kExpected);
    if (at != std::string_view::npos) {
      const auto got = trim_blanks(rest.substr(0, at));
      auto expected = before_position(rest.substr(at + kExpected.size()));
      while (expected.ends_with('.')) expected.remove_suffix(1);
      return "invalid value (got " + std::string(got) + ", expected " + std::string(expected) + ")";
    }
  }
  return std::string(before_position(s));
}

void rewrite_json_rejection_now(http::Response& res) {
  if (res.status < 400 || res.status > 499) return;
  if (res.body.size() > kRejectionBodyLimit) {
    res.body.clear();
    return;
  }
  const std::string text = agent::utf8_lossy(res.body);
  if (text.find("Failed to deserialize") == std::string::npos) return;
  res.body = shorten_json_rejection(text);
}

boost::asio::awaitable<http::Response> rewrite_json_rejection(
    boost::asio::awaitable<http::Response> answering) {
  http::Response res = co_await std::move(answering);
  if (res.status < 400 || res.status > 499) co_return res;
  if (!res.stream) {
    rewrite_json_rejection_now(res);
    co_return res;
  }

  std::string bytes;
  bool readable = true;
  auto source = std::move(res.stream);
  while (readable) {
    auto pulling = source->next();
    auto piece = co_await std::move(pulling);
    // A missing result is a failed read; an empty optional inside a good result is the end of the
    // stream.
    if (!piece) {
      readable = false;
    } else if (!*piece) {
      break;
    } else if (bytes.size() + (*piece)->size() > kRejectionBodyLimit) {
      // Tested before appending, so the buffer stays within the limit; exactly 65,536 bytes still
      // pass.
      readable = false;
    } else {
      bytes += **piece;
    }
  }
  if (!readable) {
    res.body.clear();
    co_return res;
  }
  // The body read whole (within the limit) is an answer like any other now.
  res.body = std::move(bytes);
  rewrite_json_rejection_now(res);
  co_return res;
}

}  // namespace zelk::api
