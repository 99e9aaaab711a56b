/*
 * Sends one prompt to a chat model over HTTP and prints the answer to standard output. The entry
 * coroutine turns the provider name into an endpoint, a default model and a key, then takes one of
 * two paths: the OpenAI-compatible exchange or the Anthropic one. Both read the prompt, build a
 * JSON body and open the POST through the same helper. A plain reply is printed as bare text; a
 * streamed one is cut into event blocks, printed as a JSON line per text delta and closed by a
 * line with the full text. Failures travel back as Result values with context added on the way.
 */
#include "cli/cmds/llm_http.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "adapter_bridge/providers.h"
#include "agent/text_util.h"
#include "codec/text_forms.h"
#include "core/env.h"
#include "http/client.h"
#include "http/message.h"

namespace zelk::cli::cmds::llm_http {

namespace {

using nlohmann::json;
namespace providers = adapter_bridge::providers;

}  // namespace

// Types kept in coroutine frames of external linkage: not in the anonymous namespace.
namespace detail {

// One provider of the command's own table, reached over an OpenAI-compatible endpoint.
struct HttpPreset {
  std::string_view id;
  std::string_view display;
  std::string_view endpoint;
  std::string_view default_model;
  std::string_view key_env;      // empty: the provider takes no key
  std::string_view key_env_alt;  // read only when key_env is not set
};

// What provider resolution yields for the OpenAI-compatible call.
struct Target {
  // The complete URL the request is posted to; run_openai appends nothing to it.
  std::string endpoint;
  std::string display;
  std::string default_model;
  // Empty means that run_openai sends no Authorization header.
  std::string key;
};

}  // namespace detail

namespace {

using detail::HttpPreset;
using detail::Target;

// run searches this table before the manifests, so an id found in both, such as deepseek, uses the
// endpoint and key variables given here.
constexpr HttpPreset HTTP_PRESETS[] = {
    {"deepseek", "DeepSeek", "https://api.deepseek.com/chat/completions", "deepseek-chat",
     "DEEPSEEK_API_KEY", ""},
    {"glm", "智谱 GLM", "https://open.bigmodel.cn/api/paas/v4/chat/completions", "glm-4-flash",
     "ZHIPUAI_API_KEY", "GLM_API_KEY"},
    {"kimi", "月之暗面 Kimi (Moonshot)", "https://api.moonshot.cn/v1/chat/completions",
     "moonshot-v1-8k", "MOONSHOT_API_KEY", "KIMI_API_KEY"},
    {"doubao", "字节豆包 (火山方舟 Ark)",
     "https://ark.cn-beijing.volces.com/api/v3/chat/completions", "doubao-pro-32k", "ARK_API_KEY",
     "DOUBAO_API_KEY"},
    {"openrouter", "OpenRouter (聚合 100+ 模型)", "https://openrouter.ai/api/v1/chat/completions",
     "meta-llama/llama-3.3-70b-instruct", "OPENROUTER_API_KEY", ""},
    {"hermes-proxy", "Hermes 本地代理 (127.0.0.1:8645)",
     "http://127.0.0.1:8645/v1/chat/completions", "hermes-3-llama-3.1-8b", "", ""},
};

// The embedded OpenAI-compatible manifests, in the order the known-provider list adds them.
constexpr std::string_view kManifestIds[] = {"openai", "deepseek", "glm", "kimi", "doubao"};

// The whole exchange (connect, head, body, a streamed body included) is bounded by this.
std::chrono::milliseconds exchange_limit() {
  // The default of 120000 ms is two minutes. A long streamed answer has to finish within it too.
  return std::chrono::milliseconds(env_unsigned("ZELK_LLM_HTTP_TIMEOUT_MS", 120'000));
}

// An environment variable that is set and valid UTF-8; none otherwise.
std::optional<std::string> env_value(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy. A
  // variable set to nothing comes back as an empty string, not as none, and preset_target relies
  // on that difference.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !codec::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string trimmed(std::string_view s) {
  return std::string(agent::trim_unicode(s));
}

// The first `n` Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  // `rest` shrinks from the front, so the size difference is the byte length of the prefix. For
  // "智谱 GLM" (10 bytes) and n = 2, 4 bytes remain and the first 6 are returned, so no character is
  // cut in half.
  std::string_view rest = s;
  for (std::size_t i = 0; i < n && !rest.empty(); ++i) agent::next_code_point(rest);
  return std::string(s.substr(0, s.size() - rest.size()));
}

std::string status_text(int status) {
  std::string_view phrase = http::reason_phrase(status);
  return std::to_string(status) + " " +
         std::string(phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

Result<Target> preset_target(const HttpPreset& p) {
  Target t{std::string(p.endpoint), std::string(p.display), std::string(p.default_model), {}};
  if (p.key_env.empty()) return t;
  // For glm the message reads "智谱 GLM API key not set (env ZHIPUAI_API_KEY or GLM_API_KEY)".
  auto failed = [&] {
    std::string names(p.key_env);
    if (!p.key_env_alt.empty()) names += " or " + std::string(p.key_env_alt);
    return Error(std::string(p.display) + " API key not set (env " + names + ")");
  };
  // A first variable that is set but empty fails at once, without a look at the alternative. Only
  // an unset or non-UTF-8 one lets the second be tried.
  if (auto first = env_value(p.key_env)) {
    if (first->empty()) return failed();
    t.key = std::move(*first);
    return t;
  }
  if (p.key_env_alt.empty()) return failed();
  auto second = env_value(p.key_env_alt);
  if (!second || second->empty()) return failed();
  t.key = std::move(*second);
  return t;
}

// The key a provider manifest's credential rule gives.
Result<std::string> manifest_key(const providers::AuthConfig& auth) {
  // An empty key stands for no credential here, and run_openai then leaves the header out.
  if (std::holds_alternative<providers::AuthNone>(auth)) return std::string();
  if (auto* b = std::get_if<providers::AuthBearerEnv>(&auth)) {
    auto v = env_value(b->env_var);
    if (!v) return providers::env_not_set_error(b->env_var);
    return std::move(*v);
  }
  if (auto* s = std::get_if<providers::AuthBearerStatic>(&auth)) return s->token;
  // The template is the one form left after the three tests above. A new alternative in AuthConfig
  // needs its own branch before this line, or std::get throws.
  return providers::expand_auth_template(
      std::get<providers::AuthHeaderTemplate>(auth).value_template);
}

// Callers append a path that starts with a slash, so a base ending in "/v1/" must become "/v1"
// first to avoid a double slash.
std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The prompt: the given one unchanged, else all of standard input trimmed.
Result<std::string> read_prompt(const std::optional<std::string>& given) {
  // A given prompt of blanks only passes the empty check, while the same text from standard input
  // is trimmed to nothing and refused.
  std::string prompt;
  if (given) {
    prompt = *given;
  } else {
    std::string in;
    char buf[65536];
    for (;;) {
      const std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
      in.append(buf, n);
      // fread comes back short only at the end of input or on an error; the ferror test after the
      // loop tells the two apart.
      if (n < sizeof buf) break;
    }
    if (std::ferror(stdin)) return Error("read stdin: input/output error");
    if (!codec::is_valid_utf8(in)) return Error("read stdin: stream did not contain valid UTF-8");
    prompt = trimmed(in);
  }
  if (prompt.empty()) return Error("empty prompt (pass --prompt or pipe via stdin)");
  return prompt;
}

// A header value must not carry line breaks or NULs into the request head.
bool header_safe(std::string_view v) {
  // The explicit length of 3 keeps the NUL in the search set; built from the bare literal, the
  // view would stop before it and hold only the two line break characters.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The text as one JSON value, or the reader's complaint.
Result<json> parse_json(const std::string& text) {
  // The library reports bad input by throwing. Turning that into an Error lets callers add context
  // and return it like other failures.
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return Error(e.what());
  }
}

// The value at a path of object members and array indexes; null when absent.
const json* at_path(const json& v,
                    std::initializer_list<std::variant<std::string_view, std::size_t>> path) {
  // The result points into `v`, so it is valid only while `v` lives unchanged. A step of the wrong
  // type counts as absent: for {"choices":[]} the index 0 is not below the size 0 and the walk
  // ends in null. A member that holds JSON null is present, so callers still test the type.
  const json* cur = &v;
  for (const auto& step : path) {
    if (auto* name = std::get_if<std::string_view>(&step)) {
      if (!cur->is_object()) return nullptr;
      auto it = cur->find(std::string(*name));
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else {
      const std::size_t i = std::get<std::size_t>(step);
      if (!cur->is_array() || i >= cur->size()) return nullptr;
      cur = &(*cur)[i];
    }
  }
  return cur;
}

}  // namespace

// Types kept in coroutine frames of external linkage: not in the anonymous namespace.
namespace detail {

// Event blocks of a server-sent event body: each piece is decoded as UTF-8 by itself, a
// block ends at two consecutive line feeds, and what is left at the end is dropped.
class EventBlocks {
 public:
  template <class OnBlock>
  void feed(std::string_view piece, OnBlock&& on_block) {
    buffer_ += agent::utf8_lossy(piece);
    // One piece may complete several blocks or none. Fed "data: a\n\nda", the loop hands over the
    // lines "data: a" and "", and "da" stays in the buffer until a later piece completes it.
    for (std::size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
      const std::string block = buffer_.substr(0, end + 2);
      // The block is a copy and leaves the buffer before the callback runs, so the next search
      // starts at unread text.
      buffer_.erase(0, end + 2);
      std::vector<std::string> lines;
      std::string_view rest = block;
      while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(trimmed(line));
      }
      on_block(lines);
    }
  }

 private:
  std::string buffer_;
};

}  // namespace detail

namespace {

using detail::EventBlocks;

// Both writers take this one mutex, which keeps a line from being split by another thread's
// output.
std::mutex& stdout_lock() {
  static std::mutex m;
  return m;
}

// One line of compact JSON (members in key order) on standard output, flushed.
void write_chunk(const std::string& text) {
  // A delta "Hi" becomes {"text":"Hi","type":"chunk"}. Line breaks inside the text are escaped by
  // dump, so one chunk stays on one line.
  const std::string line = json{{"text", text}, {"type", "chunk"}}.dump() + "\n";
  std::lock_guard lock(stdout_lock());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Result<void> write_out(const std::string& text) {
  std::lock_guard lock(stdout_lock());
  // fwrite may only fill the stdio buffer, so the flush is run and checked as well; a closed or
  // full output can show up only there.
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) != 0 || !written) return Error("write stdout: output failed");
  return ok();
}

Result<void> write_final(const std::string& model, const std::string& provider,
                         const std::string& text, const std::optional<json>& usage) {
  json final{{"model", model}, {"provider", provider}, {"text", text}, {"type", "final"}};
  // The member is left out, not set to null, when the provider reported no usage.
  if (usage) final["usage"] = *usage;
  return write_out(final.dump() + "\n");
}

// The rest of a body read as text; a failed read ends the text where it failed.
boost::asio::awaitable<std::string> body_text_or_partial(http::BodySource& body) {
  std::string out;
  for (;;) {
    auto reading = body.next();
    auto piece = co_await std::move(reading);
    // Two things end the loop: a failed read and the empty optional that marks the end of the
    // body. This is used for error replies, where part of the provider's message is still worth
    // showing.
    if (!piece || !*piece) break;
    out += **piece;
  }
  co_return agent::utf8_lossy(out);
}

boost::asio::awaitable<Result<std::string>> body_text(http::BodySource& body) {
  std::string out;
  for (;;) {
    auto reading = body.next();
    auto piece = co_await std::move(reading);
    // Unlike in body_text_or_partial, a failed read is returned, so a truncated answer is not
    // taken for a whole one.
    if (!piece) co_return piece.error();
    if (!*piece) break;
    out += **piece;
  }
  // Decoding waits for the whole body, so a character split between two pieces is joined again
  // first.
  co_return agent::utf8_lossy(out);
}

// Opens the POST; `what` names it in a failure ("POST {url}").
boost::asio::awaitable<Result<http::Response>> open_post(std::string url, http::Headers headers,
                                                         std::string body, std::string what) {
  auto made = http::Client::create({.timeout = exchange_limit()});
  if (!made) co_return made.error();
  // The check runs before the request is opened. The message names the header but not its value,
  // since the value may be the key.
  for (const auto& [name, value] : headers)
    if (!header_safe(value)) co_return Error(what + ": invalid header value for `" + name + "`");
  http::Request request =
      http::client_request("POST", std::move(url), std::move(headers), std::move(body));
  auto opening = made->open(std::move(request));
  Result<http::Response> opened = co_await std::move(opening);
  if (!opened) co_return opened.error().context(what);
  co_return std::move(*opened);
}

// The parameters are taken by value so that the coroutine frame owns them across each suspension.
boost::asio::awaitable<Result<void>> run_openai(Target target, std::string provider,
                                                zelk::cmds::LlmHttp args) {
  // An empty or unreadable prompt ends the call before a connection is made.
  auto prompt = read_prompt(args.prompt);
  if (!prompt) co_return prompt.error();
  const std::string model = args.model ? *args.model : target.default_model;

  json messages = json::array();
  // The system message goes in first, ahead of the user's.
  if (args.system) messages.push_back({{"content", *args.system}, {"role", "system"}});
  messages.push_back({{"content", *prompt}, {"role", "user"}});
  json body{{"messages", std::move(messages)}, {"model", model}, {"stream", args.stream}};
  if (args.temperature) {
    const double t = static_cast<double>(*args.temperature);
    // JSON has no number for infinity or NaN, so such a temperature is sent as null.
    body["temperature"] = std::isfinite(t) ? json(t) : json(nullptr);
  }
  // Without this option an OpenAI-style stream carries no token counts, and the final line would
  // lack its usage.
  if (args.stream) body["stream_options"] = {{"include_usage", true}};

  http::Headers headers;
  headers.set("content-type", "application/json");
  if (!target.key.empty()) headers.set("Authorization", "Bearer " + target.key);
  const std::string what = "POST " + target.endpoint;
  auto opening = open_post(target.endpoint, std::move(headers), body.dump(), what);
  Result<http::Response> opened = co_await std::move(opening);
  if (!opened) co_return opened.error();
  // This holds a share of the body source for the reads that follow.
  std::shared_ptr<http::BodySource> stream = opened->stream;

  if (opened->status < 200 || opened->status > 299) {
    auto reading = body_text_or_partial(*stream);
    const std::string text = co_await std::move(reading);
    co_return Error(target.display + " returned " + status_text(opened->status) + ": " +
                    first_chars(text, 500));
  }

  if (!args.stream) {
    auto reading = body_text(*stream);
    Result<std::string> text = co_await std::move(reading);
    if (!text) co_return text.error().context("read response body");
    auto parsed = parse_json(*text);
    if (!parsed) co_return parsed.error().context("parse JSON from " + target.display);
    const json& reply = *parsed;
    // In {"choices":[{"message":{"content":"Hi"}}]} this path reaches "Hi". A content of null, or
    // an error object sent with status 200, fails the test and is reported with the first 300
    // characters of the body.
    const json* content = at_path(reply, {"choices", std::size_t{0}, "message", "content"});
    if (!content || !content->is_string())
      co_return Error(target.display + ": response missing choices[0].message.content (raw: " +
                      first_chars(*text, 300) + ")");
    // The text goes out exactly as received, with no line break added.
    co_return write_out(content->get<std::string>());
  }

  EventBlocks blocks;
  std::string full;
  std::optional<json> usage;
  auto on_block = [&](const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      // rfind with position 0 can match only at the start, which makes it a prefix test. Comment,
      // event and id lines are skipped.
      if (line.rfind("data:", 0) != 0) continue;
      const std::string data = trimmed(std::string_view(line).substr(5));
      // "[DONE]" is the end marker of such streams and not JSON. It is skipped, and the read loop
      // runs on until the body itself ends.
      if (data.empty() || data == "[DONE]") continue;
      // With exceptions turned off, malformed data yields a discarded value, so one bad line is
      // passed over and the answer goes on.
      json v = json::parse(data, nullptr, false);
      if (v.is_discarded()) continue;
      const json* delta = at_path(v, {"choices", std::size_t{0}, "delta", "content"});
      // Role-only and closing events have no text and print nothing. The rest is both collected
      // for the final line and printed at once.
      if (delta && delta->is_string() && !delta->get_ref<const std::string&>().empty()) {
        full += delta->get<std::string>();
        write_chunk(delta->get<std::string>());
      }
      if (v.is_object()) {
        auto u = v.find("usage");
        // Events may carry a null usage, which must not wipe out a real one. The last non-null
        // value wins.
        if (u != v.end() && !u->is_null()) usage = *u;
      }
    }
  };
  for (;;) {
    auto reading = stream->next();
    auto piece = co_await std::move(reading);
    // Chunks already printed stay printed, but no final line follows. A reader can therefore take
    // the final line as the sign of a complete answer.
    if (!piece) co_return piece.error().context("read SSE chunk");
    if (!*piece) break;
    blocks.feed(**piece, on_block);
  }
  co_return write_final(model, provider, full, usage);
}

}  // namespace

std::vector<std::string> known_providers() {
  std::vector<std::string> out;
  auto add = [&](std::string_view id) {
    // Four of the five manifest ids repeat presets, so only openai is added from that list. The
    // result is deepseek, glm, kimi, doubao, openrouter, hermes-proxy, openai, anthropic.
    for (const auto& have : out)
      if (have == id) return;
    out.emplace_back(id);
  };
  for (const auto& p : HTTP_PRESETS) add(p.id);
  for (std::string_view id : kManifestIds) add(id);
  add("anthropic");
  return out;
}

Error display_error(const Error& error) {
  return Error(error.message());
}

Error anthropic_auth_error(const Error& error) {
  return Error("Anthropic auth: " + error.message());
}

// Resolution goes from presets to anthropic to the built-in manifests, and the first match
// decides. The key is resolved before the prompt, so a missing one is reported without waiting on
// standard input.
boost::asio::awaitable<Result<void>> run(zelk::cmds::LlmHttp args) {
  // This copy is still needed after `args` has been moved into run_openai, as the name written to
  // the final line.
  const std::string provider = args.provider;
  for (const HttpPreset& p : HTTP_PRESETS) {
    if (p.id != provider) continue;
    auto target = preset_target(p);
    if (!target) co_return target.error();
    auto running = run_openai(std::move(*target), provider, std::move(args));
    co_return co_await std::move(running);
  }
  // Anthropic has its own request shape, headers and events, so it must branch off before the
  // generic manifest path, which would post to /chat/completions.
  if (provider == "anthropic") {
    auto running = run_anthropic(args.model, args.prompt, args.system, args.stream);
    co_return co_await std::move(running);
  }
  if (auto manifest = providers::builtin_manifest(provider)) {
    Target t;
    t.endpoint = without_trailing_slashes(manifest->adapter.base_url) + "/chat/completions";
    t.display = manifest->meta.short_;
    t.default_model = manifest->adapter.models.default_;
    auto key = manifest_key(manifest->adapter.auth);
    if (!key) co_return display_error(key.error());
    t.key = std::move(*key);
    auto running = run_openai(std::move(t), provider, std::move(args));
    co_return co_await std::move(running);
  }
  std::string known;
  for (const auto& id : known_providers()) known += (known.empty() ? "" : ", ") + id;
  co_return Error("unknown provider `" + provider + "`. known: " + known);
}

boost::asio::awaitable<Result<void>> run_anthropic(std::optional<std::string> model_arg,
                                                   std::optional<std::string> prompt_arg,
                                                   std::optional<std::string> system,
                                                   bool stream_mode) {
  auto manifest = providers::builtin_anthropic_manifest("anthropic");
  if (!manifest) co_return Error("anthropic bundled manifest not found (internal error)");
  auto key = manifest_key(manifest->adapter.auth);
  if (!key) co_return anthropic_auth_error(key.error());
  const std::string base = without_trailing_slashes(manifest->adapter.base_url);
  const std::string model = model_arg ? *model_arg : manifest->adapter.models.default_;
  auto prompt = read_prompt(prompt_arg);
  if (!prompt) co_return prompt.error();

  // The Messages API requires max_tokens, so an answer is capped at 4096 tokens. The explicit
  // json::array keeps the list as an array holding one message object.
  json body{{"max_tokens", 4096},
            {"messages", json::array({{{"content", *prompt}, {"role", "user"}}})},
            {"model", model},
            {"stream", stream_mode}};
  // The system text is a top-level member in this API, not a message with its own role as in
  // run_openai.
  if (system) body["system"] = *system;

  http::Headers headers;
  // The key travels bare in its own header, without the "Bearer " prefix.
  headers.set("x-api-key", *key);
  headers.set("anthropic-version", "2023-06-01");
  headers.set("content-type", "application/json");
  const std::string url = base + "/messages";
  auto opening = open_post(url, std::move(headers), body.dump(), "POST " + base + "/messages");
  Result<http::Response> opened = co_await std::move(opening);
  if (!opened) co_return opened.error();
  std::shared_ptr<http::BodySource> stream = opened->stream;

  const int status = opened->status;
  if (status < 200 || status > 299) {
    auto reading = body_text_or_partial(*stream);
    const std::string text = co_await std::move(reading);
    // Statuses without a hint of their own leave the suffix empty, so the message keeps one form
    // for them all.
    std::string suffix;
    if (status == 401 || status == 403) suffix = " (check ANTHROPIC_API_KEY)";
    if (status == 429) suffix = " (rate limit)";
    if (status == 529) suffix = " (Anthropic overloaded)";
    co_return Error("Anthropic " + status_text(status) + suffix + ": " + first_chars(text, 500));
  }

  if (!stream_mode) {
    auto reading = body_text(*stream);
    Result<std::string> text = co_await std::move(reading);
    if (!text) co_return text.error().context("parse Anthropic response");
    auto parsed = parse_json(*text);
    if (!parsed) co_return parsed.error().context("parse Anthropic response");
    const json& reply = *parsed;
    std::string out;
    if (const json* content = at_path(reply, {"content"}); content && content->is_array()) {
      // The first block of type "text" supplies the output and ends the loop; blocks of other
      // types before it are stepped over. With no such block `out` stays empty and the call still
      // succeeds.
      for (const json& el : *content) {
        const json* type = at_path(el, {"type"});
        if (!type || *type != "text") continue;
        const json* t = at_path(el, {"text"});
        if (t && t->is_string()) out = t->get<std::string>();
        break;
      }
    }
    co_return write_out(out);
  }

  EventBlocks blocks;
  std::string full;
  std::optional<json> usage;
  auto on_block = [&](const std::vector<std::string>& lines) {
    // The name is local to one block, so an event type cannot leak into the next. It applies to
    // the data lines that come after it in the block.
    std::string event;
    for (const std::string& line : lines) {
      if (line.rfind("event:", 0) == 0) {
        event = trimmed(std::string_view(line).substr(6));
        continue;
      }
      if (line.rfind("data:", 0) != 0) continue;
      const std::string data = trimmed(std::string_view(line).substr(5));
      if (data.empty()) continue;
      json v = json::parse(data, nullptr, false);
      if (v.is_discarded()) continue;
      if (event == "content_block_delta") {
        // Deltas of other kinds, such as partial tool input, have no "text" member and give null
        // here.
        const json* delta = at_path(v, {"delta", "text"});
        if (delta && delta->is_string() && !delta->get_ref<const std::string&>().empty()) {
          full += delta->get<std::string>();
          write_chunk(delta->get<std::string>());
        }
      }
      // Token counts are taken from message_delta events, a later one replacing an earlier one.
      // Usage in other events is ignored.
      if (event == "message_delta" && v.is_object()) {
        auto u = v.find("usage");
        if (u != v.end() && !u->is_null()) usage = *u;
      }
    }
  };
  for (;;) {
    auto reading = stream->next();
    auto piece = co_await std::move(reading);
    if (!piece) co_return piece.error().context("read Anthropic SSE chunk");
    if (!*piece) break;
    blocks.feed(**piece, on_block);
  }
  co_return write_final(model, "anthropic", full, usage);
}

}  // namespace zelk::cli::cmds::llm_http
