/*
 * Builds strategy objects from a session configuration and implements the stateless and native CLI
 * ones. For a native CLI, a turn starts by choosing argument templates and filling in the ids;
 * afterwards its output can be searched for a session id, and its text for signs that the session
 * is gone. Ids reach a turn through its TurnContext rather than being stored in the strategy. The
 * base class supplies defaults that do nothing, for strategies without these steps.
 */
#include "session/strategy.h"

#include <utf8proc.h>

#include "codec/text_forms.h"
#include "session/fallback.h"
#include "session/proxy_mediated.h"

namespace zelk::session {
namespace {

// The length of the Unicode White_Space code point that `s` starts with (0: none).
std::size_t leading_space(std::string_view s) {
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                  static_cast<utf8proc_ssize_t>(s.size()), &cp);
  // Zero means empty input and a negative value means malformed UTF-8; both count as no space,
  // which also ends the trimming loops.
  if (n <= 0) return 0;
  const bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
                     cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                     cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? static_cast<std::size_t>(n) : 0;
}

std::string_view trim_white_space(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  // Seen from the end, the length of the last code point is unknown, so suffixes of 1 to 3 bytes
  // are tried; no listed space needs more. U+3000 is E3 80 80: the suffixes of one and two bytes
  // are malformed, the one of three matches and is cut.
  for (;;) {
    std::size_t cut = 0;
    for (std::size_t len = 1; len <= 3 && len <= s.size() && cut == 0; ++len)
      if (leading_space(s.substr(s.size() - len)) == len) cut = len;
    if (cut == 0) break;
    s.remove_suffix(cut);
  }
  return s;
}

// Maps one code point at a time, without regard to locale. The result can differ in byte length,
// so offsets in it do not apply to the input.
std::string lower_unicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // a malformed byte stays as it is
      out.push_back(static_cast<char>(*p));
      ++p, --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    const auto len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    p += n, left -= n;
  }
  return out;
}

// Scans left to right and does not rescan inserted text. `from` must not be empty: find would then
// hit the same position again and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

bool is_array_index(std::string_view token) {
  // Nineteen digits stay below 2^64, so the std::stoull in json_pointer_lookup cannot overflow.
  if (token.empty() || token.size() > 19) return false;
  // "0" is an index, "01" is not.
  if (token.size() > 1 && token.front() == '0') return false;
  return token.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string StrategyError::display() const {
  return "post_prepare failed: " + message;
}

// An empty optional means success, so a strategy with nothing to prepare inherits this.
boost::asio::awaitable<std::optional<StrategyError>> Strategy::post_prepare(const TurnContext&,
                                                                            Invocation&) const {
  co_return std::nullopt;
}

std::optional<std::string> Strategy::capture_session_id(std::string_view) const {
  return std::nullopt;
}

bool Strategy::is_session_lost(std::string_view, std::optional<int>) const {
  return false;
}

Invocation Stateless::build_invocation(const TurnContext&, const std::vector<std::string>&,
                                       nlohmann::json input) const {
  Invocation inv;
  inv.input = std::move(input);
  return inv;
}

// With capture configured, a known external id selects the resume templates; otherwise the new
// ones run and the output is to be searched for an id. Without capture, the turn count decides:
// session "s1" at turn 0 uses the new templates, at turn 1 the resume ones.
Invocation NativeCli::build_invocation(const TurnContext& ctx, const std::vector<std::string>&,
                                       nlohmann::json input) const {
  const std::string s = ctx.session_id.value_or(std::string());
  // Without an external id, {external_session_id} is filled with the session id.
  const std::string x = ctx.external_session_id.value_or(s);
  const std::vector<std::string>* templates = &new_argv_;
  bool capture = false;
  if (capture_) {
    if (ctx.external_session_id)
      templates = &resume_argv_;
    else
      capture = true;
  } else if (ctx.session_id && ctx.turn_count > 0) {
    templates = &resume_argv_;
  }
  Invocation inv;
  inv.input = std::move(input);
  inv.capture_session = capture;
  for (const auto& t : *templates)
    inv.args.push_back(replace_all(replace_all(t, "{external_session_id}", x), "{session_id}", s));
  return inv;
}

// Resolves a JSON Pointer; an empty one means the whole document. The result points into `doc`, so
// it is valid only while `doc` lives unchanged; null means the path does not resolve.
const nlohmann::json* json_pointer_lookup(const nlohmann::json& doc, std::string_view pointer) {
  if (pointer.empty()) return &doc;
  if (pointer.front() != '/') return nullptr;
  const nlohmann::json* at = &doc;
  pointer.remove_prefix(1);
  for (;;) {
    const auto slash = pointer.find('/');
    // "~1" must be decoded before "~0": "~01" then gives "~1", while the reverse order would give
    // "/".
    std::string token =
        replace_all(replace_all(std::string(pointer.substr(0, slash)), "~1", "/"), "~0", "~");
    if (at->is_object()) {
      auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      if (!is_array_index(token)) return nullptr;
      const auto index = std::stoull(token);
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    // Checked after the step, so a trailing slash leads to one more lookup, with an empty token.
    if (slash == std::string_view::npos) return at;
    pointer.remove_prefix(slash + 1);
  }
}

std::optional<std::string> NativeCli::capture_session_id(std::string_view out) const {
  if (!capture_) return std::nullopt;
  // Covers the whole output: one invalid byte on any line means no id is captured.
  if (!codec::is_valid_utf8(out)) return std::nullopt;
  const auto& spec = std::get<protocol::NdjsonField>(*capture_);
  while (!out.empty() || false) {
    const auto nl = out.find('\n');
    // A last line without a newline is still read, and trimming removes the "\r" of a CRLF ending.
    const std::string_view line = trim_white_space(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (line.empty()) continue;
    const auto doc = nlohmann::json::parse(line, nullptr, false);
    // Output that is not JSON, such as plain log lines, is passed over.
    if (doc.is_discarded()) continue;
    const auto* matched = json_pointer_lookup(doc, spec.match_path);
    if (matched == nullptr || !matched->is_string() ||
        matched->get_ref<const std::string&>() != spec.match_value)
      continue;
    const auto* id = json_pointer_lookup(doc, spec.extract_path);
    // The first line that matches decides: if it carries no string id, later lines are not tried.
    if (id == nullptr || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
  }
  return std::nullopt;
}

// New phrases must be in lower case, because they are looked up in lowered text: "Session Not
// Found" matches "session not found". The exit code plays no part.
bool NativeCli::is_session_lost(std::string_view text, std::optional<int>) const {
  static constexpr std::string_view kPhrases[] = {
      "session not found",      "no such session", "session does not exist", "invalid session",
      "conversation not found", "resume failed",   "--resume: not found",    "unknown session"};
  const std::string lowered = lower_unicode(text);
  for (auto phrase : kPhrases)
    if (lowered.find(phrase) != std::string::npos) return true;
  return false;
}

namespace {
StrategyPtr build_nested(const protocol::SessionStrategy& config,
                         const std::optional<ProxyCheckout>& checkout) {
  return std::visit(
      [&](const auto& c) -> StrategyPtr {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, protocol::Stateless>) {
          return std::make_shared<Stateless>();
        } else if constexpr (std::is_same_v<T, protocol::NativeCli>) {
          return std::make_shared<NativeCli>(c.new_argv, c.resume_argv, c.capture_session_id);
        } else if constexpr (std::is_same_v<T, protocol::ProxyMediated>) {
          return std::make_shared<ProxyMediated>(c.token_env, checkout);
        } else {
          // Recurses, so fallbacks may nest to any depth; the strategies inside are built without
          // the checkout. This branch takes all remaining alternatives, so a new one without
          // `primary` and `fallback` members needs its own branch to compile.
          return std::make_shared<Fallback>(build_nested(*c.primary, std::nullopt),
                                            build_nested(*c.fallback, std::nullopt));
        }
      },
      static_cast<const protocol::SessionStrategy::variant&>(config));
}
}  // namespace

StrategyPtr build_strategy(const protocol::SessionStrategy& config,
                           const std::optional<ProxyCheckout>& checkout) {
  return build_nested(config, checkout);
}

}  // namespace zelk::session
