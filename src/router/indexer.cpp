/*
 * Sends a prompt to a model cap through the daemon's "/call" route and digs the useful part out of
 * a loosely shaped reply. Indexing and drafting share the same request but treat failure
 * differently: index() logs a warning and returns empty tags, while draft() hands back a typed
 * error. Both accept several reply shapes, trying the `result` member before `summary`. Model text
 * that should be JSON passes through extract_json_object before it is decoded, since models often
 * wrap their answer in prose or fences.
 */
#include "router/indexer.h"

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "core/datetime.h"
#include "core/log.h"
#include "router/agents_md.h"
#include "router/text.h"

namespace zelk::router::indexer {

using protocol::DerivedTags;

namespace {

constexpr std::string_view kTarget = "zelk_router::indexer";

// The seven keys named here are the ones direct_tags() looks for, so the two lists must change
// together. The closing "---" line opens the document block that index() ends with a second "---".
constexpr std::string_view kPreambleText =
    "You are a publish-time indexer for the zelk agent network. The user has supplied an AGENTS.md "
    "describing one agent's boundary. Extract a STRICT JSON object matching this TypeScript "
    "shape:\n"
    "\n"
    "{\n"
    "  \"canDo\": string[],      // imperative phrases the agent claims to handle\n"
    "  \"cannotDo\": string[],   // explicit exclusions\n"
    "  \"inputs\": string[],     // accepted input types\n"
    "  \"outputs\": string[],    // produced output types\n"
    "  \"examplesYes\": string[],// example tasks the agent should accept\n"
    "  \"examplesNo\": string[], // example tasks the agent should refuse\n"
    "  \"version\": string|null  // owner-declared version, if any\n"
    "}\n"
    "\n"
    "Rules:\n"
    "- Return ONLY the JSON, no prose, no code fences.\n"
    "- Every array is required (use [] if absent). 'version' is null if absent.\n"
    "- Keep each phrase under 60 characters, lowercase, imperative when possible.\n"
    "- Do not invent fields the AGENTS.md does not support.\n"
    "\n"
    "AGENTS.md follows:\n"
    "---\n";

// The extractor string is the caller's only sign of why the tags are empty, so a failure path
// passes its reason here.
DerivedTags empty_tags(std::string extractor) {
  DerivedTags t;
  t.extractor = std::move(extractor);
  t.extracted_at = now_utc();
  return t;
}

void warn(std::string_view message, std::initializer_list<log::Field> fields = {}) {
  // The span points into the caller's initializer list, which lives only until that call ends.
  log::emit({log::Level::warn, kTarget, message,
             std::span<const log::Field>(fields.begin(), fields.size())});
}

// Whether `result` holds the tags themselves: an object with a tag member that reads whole
// as tags. An object carrying only the model's `text` goes on to the later steps.
std::optional<DerivedTags> direct_tags(const nlohmann::json& result) {
  if (!result.is_object()) return std::nullopt;
  bool tag_member = false;
  for (const char* k :
       {"canDo", "cannotDo", "inputs", "outputs", "examplesYes", "examplesNo", "version"})
    tag_member = tag_member || result.contains(k);
  if (!tag_member) return std::nullopt;
  // A tag member with the wrong shape is no failure at this point: the caller goes on to `text`
  // and then to `summary`.
  auto read = codec::from_value<DerivedTags>(result);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// The first `limit` bytes of the text, cut back to a whole character.
std::string snippet(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // s[end] is the first byte left out. While it is a continuation byte the cut falls inside a
  // character, so the end moves back to that character's lead byte. With limit 4, "abc" followed
  // by a three-byte character is cut to "abc". The size check above keeps s[end] in range.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// Removes trailing slashes so that appending "/call" gives exactly one.
std::string trimmed_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

const std::string_view kPromptPreamble = kPreambleText;

boost::asio::awaitable<Result<DerivedTags>> NoopIndexer::index(std::string) {
  co_return empty_tags("noop");
}

LocalLlmIndexer::LocalLlmIndexer(std::string base_url, std::string capability, std::string peer_id,
                                 std::optional<std::string> admin_token, http::Client client)
    : base_url(std::move(base_url)),
      capability(std::move(capability)),
      peer_id(std::move(peer_id)),
      admin_token(std::move(admin_token)),
      client(std::move(client)) {}

// Builds the request that index() and draft() share. Any HTTP status comes back as a response, so
// the callers check for 2xx themselves.
boost::asio::awaitable<Result<http::Response>> LocalLlmIndexer::call(std::string prompt) const {
  nlohmann::ordered_json body;
  body["capability"] = capability;
  body["peerId"] = peer_id;
  body["input"] = nlohmann::ordered_json{{"prompt", std::move(prompt)}};
  body["newSession"] = true;
  http::Headers headers;
  if (admin_token) headers.set("X-Zelk-Admin-Token", *admin_token);
  // The prompt carries text written by the owner, which may hold invalid UTF-8. With the default
  // handler dump() would throw on it; `replace` writes U+FFFD instead.
  const std::string payload =
      body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto posting =
      client.post(trimmed_base(base_url) + "/call", payload, "application/json", headers);
  auto reply = co_await std::move(posting);
  co_return reply;
}

boost::asio::awaitable<Result<DerivedTags>> LocalLlmIndexer::index(std::string agents_md) {
  std::string prompt = std::string(kPromptPreamble) + agents_md + "\n---";
  auto calling = call(std::move(prompt));
  Result<http::Response> reply = co_await std::move(calling);
  // Stamps the tags after decoding, so an extractor or time sent by the model is overwritten. From
  // here on the plain capability name means that a 2xx reply arrived, even when the tags are
  // empty.
  auto finish = [&](DerivedTags t) {
    t.extractor = capability;
    t.extracted_at = now_utc();
    return t;
  };
  if (!reply) {
    const std::string err = reply.error().message();
    warn("indexer http error, returning empty tags", {{"err", err}, {"cap", capability}});
    co_return empty_tags(capability + ":error");
  }
  if (reply->status < 200 || reply->status > 299) {
    const std::string status = std::to_string(reply->status);
    warn("indexer cap call returned non-2xx, returning empty tags", {{"status", status, true}});
    co_return empty_tags(capability + ":status-" + status);
  }
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(reply->body);
  } catch (const std::exception& e) {
    const std::string err = e.what();
    warn("indexer response not JSON, empty tags", {{"err", err}});
    co_return finish({});
  }
  // A missing `result` ends the search here, even if the reply has a `summary`.
  if (!body.is_object() || body.empty() || !body.contains("result")) {
    warn("indexer response missing 'result' field, empty tags");
    co_return finish({});
  }
  const nlohmann::json& result = body["result"];
  if (auto direct = direct_tags(result)) co_return finish(std::move(*direct));
  if (result.is_object() && !result.empty() && result.contains("text") &&
      result["text"].is_string()) {
    const std::string t = result["text"].get<std::string>();
    // Once `text` is a string it decides the outcome: if it cannot be read, the tags are empty and
    // `summary` is not tried.
    auto read = codec::from_json<DerivedTags>(extract_json_object(t));
    if (!read) {
      const std::string err = read.error().message();
      const std::string cut = snippet(t, 200);
      warn("indexer LLM result.text not parseable JSON, empty tags",
           {{"err", err}, {"snippet", cut}});
      co_return finish({});
    }
    co_return finish(std::move(*read));
  }
  std::string summary;
  if (auto s = body.find("summary"); s != body.end() && s->is_string())
    summary = s->get<std::string>();
  // Reached when `result` is neither readable tags nor an object with a string `text`, for example
  // a bare string. A missing summary stays empty, which is not JSON, so it ends in the warning
  // below.
  auto read = codec::from_json<DerivedTags>(extract_json_object(summary));
  if (!read) {
    warn("indexer: no result.text and summary not JSON, empty tags");
    co_return finish({});
  }
  co_return finish(std::move(*read));
}

// Sends the filled-in prompt and turns the reply into markdown. Transport, status and decoding
// failures keep their detail in the error; a reply that parses but yields no text is
// `no_markdown`.
boost::asio::awaitable<author::DraftResult> LocalLlmIndexer::draft(author::DraftRequest request) {
  using author::AuthorError;
  const std::string templ = agents_md::template_for(request.driver_kind);
  auto calling = call(author::author_prompt(request, templ));
  Result<http::Response> reply = co_await std::move(calling);
  if (!reply)
    co_return AuthorError{AuthorError::Kind::transport, 0, "/call: " + reply.error().message()};
  if (reply->status < 200 || reply->status > 299)
    co_return AuthorError{AuthorError::Kind::http, static_cast<std::uint16_t>(reply->status),
                          reply->body};
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(reply->body);
  } catch (const std::exception& e) {
    co_return AuthorError{AuthorError::Kind::decode, 0, std::string("/call body: ") + e.what()};
  }
  std::optional<std::string> candidate;
  if (body.is_object() && !body.empty()) {
    // The contains() test comes first because operator[] on a mutable object would insert a null
    // `result`. The pointer stays valid as long as body is not changed.
    const nlohmann::json* result = body.contains("result") ? &body["result"] : nullptr;
    bool try_summary = false;
    if (result && result->is_string()) {
      candidate = result->get<std::string>();
    } else if (result && result->is_object() && result->contains("text") &&
               (*result)["text"].is_string()) {
      candidate = (*result)["text"].get<std::string>();
    } else if (result && result->is_object()) {
      // An object without a string `text` is taken as its own JSON text, so {"result":{"a":1}}
      // gives the candidate {"a":1}. An empty object says nothing and falls through to the
      // summary.
      const std::string compact = codec::to_json(*result);
      if (compact == "{}")
        try_summary = true;
      else
        candidate = compact;
    } else {
      try_summary = true;
    }
    if (try_summary)
      if (auto s = body.find("summary"); s != body.end() && s->is_string())
        candidate = s->get<std::string>();
  }
  if (!candidate || candidate->empty()) co_return AuthorError{AuthorError::Kind::no_markdown};
  std::string markdown = author::clean_markdown(std::move(*candidate));
  // clean_markdown ends its text in a line feed, so a plain empty() test would let a blank draft
  // through.
  if (text::trim_white_space(markdown).empty())
    co_return AuthorError{AuthorError::Kind::no_markdown};
  co_return author::Draft{std::move(markdown), capability};
}

std::string extract_json_object(std::string_view t) {
  const std::string_view u = text::trim_white_space(t);
  if (!u.empty()) {
    // Only the outer characters are checked, so a text like "{a} and {b}" comes back whole and it
    // is left to the caller's decoding to refuse it.
    if (u.front() == '{' && u.back() == '}') return std::string(u);
    std::optional<std::string_view> v;
    // The longer opening must be tested first, or the word "json" would stay in front of the
    // object.
    if (u.size() >= 7 && u.starts_with("```json"))
      v = u.substr(7);
    else if (u.size() >= 3 && u.starts_with("```"))
      v = u.substr(3);
    if (v) {
      // Searching from the end picks the last fence, so backticks inside a JSON string do not cut
      // the object short. With no closing fence, the scan below takes over.
      const auto close = v->rfind("```");
      if (close != std::string_view::npos)
        return std::string(text::trim_white_space(v->substr(0, close)));
    }
  }
  // Works on nested objects by depth: in 'Sure: {"a":{"b":1}} ok' the start is 6, the inner brace
  // brings the depth from 2 to 1, and the next one, met at depth 1, ends the span {"a":{"b":1}}.
  long depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if (t[i] == '}') {
      if (depth == 1) return std::string(t.substr(start, i - start + 1));
      --depth;
    }
  }
  return {};
}

}  // namespace zelk::router::indexer
