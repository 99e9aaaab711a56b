/*
 * Implements the header list, target splitting, ready-made responses and URL decoding that the
 * HTTP code shares. Headers are a plain vector searched from the front with an ASCII
 * case-insensitive comparison, so field order and repeated names survive. Queries are split at
 * their separators first and percent-decoded afterwards, so an escaped "&" or "=" stays part of a
 * name or value.
 */
#include "http/message.h"

#include <algorithm>
#include <numeric>

#include <nlohmann/json.hpp>

#include "codec/text_forms.h"

namespace zelk::http {

namespace {

char lower_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value 0 to 15, or -1 for a character that is no hex digit; callers must test for it before
// doing arithmetic.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

// The view points into the stored field, so it must not be used after the fields change.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_)
    if (iequals(n, name)) out.emplace_back(v);
  return out;
}

bool Headers::contains(std::string_view name) const {
  return get(name).has_value();
}

// The new field goes to the end even when the name was present further up. The old values are gone
// before the new one is copied, so neither argument may be a view into a field being replaced.
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::group_by_name() {
  const std::size_t n = fields_.size();
  if (n < 2) return;
  // A few fields (every request but an odd one) are grouped in place: each goes right after
  // the last of its name before it, found by a scan back.
  constexpr std::size_t kScannedInPlace = 32;
  if (n <= kScannedInPlace) {
    // The fields before i are already grouped, so the nearest equal name behind i ends its group.
    // For A, B, a the scan from i = 2 stops at at = 1, and the rotation moves "a" to index 1 and
    // shifts B up: A, a, B. A name not seen before stays where it is.
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t at = i; at > 0; --at) {
        if (!iequals(fields_[at - 1].first, fields_[i].first)) continue;
        const auto first = fields_.begin();
        std::rotate(first + static_cast<std::ptrdiff_t>(at), first + static_cast<std::ptrdiff_t>(i),
                    first + static_cast<std::ptrdiff_t>(i + 1));
        break;
      }
    }
    return;
  }
  const auto name_less = [&](std::size_t a, std::size_t b) {
    return std::lexicographical_compare(
        fields_[a].first.begin(), fields_[a].first.end(), fields_[b].first.begin(),
        fields_[b].first.end(), [](char x, char y) { return lower_ascii(x) < lower_ascii(y); });
  };
  // The fields by name, each name's in their order: the first of each run is where the
  // name's group goes.
  std::vector<std::size_t> by_name(n);
  std::iota(by_name.begin(), by_name.end(), std::size_t{0});
  // The sort must be stable: equal names keep their index order, so the first of each run is the
  // earliest field of that name.
  std::stable_sort(by_name.begin(), by_name.end(), name_less);
  std::vector<std::size_t> group(n);
  // Gives each field the index of the first field with its name. For B, A, b: by_name is {1, 0,
  // 2}, group becomes {0, 1, 0}, and the sort below yields the order {0, 2, 1}, that is B, b, A.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = by_name[i];
    const bool same_name = i > 0 && iequals(fields_[by_name[i - 1]].first, fields_[at].first);
    group[at] = same_name ? group[by_name[i - 1]] : at;
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable again, so that the values within one group stay in the order they arrived.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return group[a] < group[b]; });
  std::vector<Field> grouped;
  grouped.reserve(n);
  // Each index occurs once in the order, so no field is moved from twice.
  for (std::size_t at : order) grouped.push_back(std::move(fields_[at]));
  fields_ = std::move(grouped);
}

std::size_t Headers::remove(std::string_view name) {
  const auto before = fields_.size();
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
  return before - fields_.size();
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  const auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return std::string_view(it->second);
}

// Only the first "?" splits: "/a?x=1?2" gives path "/a" and query "x=1?2". Without one the whole
// target is the path. Nothing is decoded here, so an escaped slash can still be told from a
// separator.
void Request::set_target(std::string_view t) {
  target = std::string(t);
  const auto q = t.find('?');
  path = std::string(t.substr(0, q));
  query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
}

Response Response::text(int status, std::string body, std::string_view content_type) {
  Response res(status);
  if (!content_type.empty()) res.headers.set("Content-Type", content_type);
  res.body = std::move(body);
  return res;
}

Response Response::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

Response Response::json_error(int status, std::string_view message) {
  // Building the object through the library escapes quotes and control characters in the message.
  const nlohmann::json body = {{"error", message}};
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw
  // while an error is being reported.
  return json(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 511:
      return "Network Authentication Required";
  }
  // Statuses not listed above end up here.
  return "";
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_as_space) {
      out += ' ';
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    // Both digits must be present: "%4" has i + 2 = 2 and size 2, so it is refused, while "%41"
    // passes and gives 4 * 16 + 1 = 65, "A".
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_digit(text[i + 1]);
    const int lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked on the whole result, since one character may be spread over several escapes, as in
  // "%C3%A9".
  if (!codec::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Empty pairs are skipped and a missing "=" means an empty value: "a=1&&b" gives (a, 1) and (b,
// ""). Only the first "=" separates, so "a=b=c" gives the value "b=c".
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Advances before any skip below, so that every path through the loop makes progress; after
    // the last pair the view is empty and the loop ends.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = percent_decode(pair.substr(0, eq), true);
    auto value = percent_decode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (name && value) out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

}  // namespace zelk::http
