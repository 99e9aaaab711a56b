/*
 * Turns one text into a vector through a single JSON POST. The URL is worked out from the
 * environment on each call and kept nowhere. A transport error, a status outside 200 to 299, an
 * undecodable body and an empty vector each end the call as an error, so a successful result holds
 * at least one number.
 */
#include "cli/cmds/embed_client.h"

#include "discovery/embedding.h"

#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "codec/text_forms.h"
#include "http/client.h"

namespace zelk::cli::cmds::embed_client {

using codec::field;

// Without or_default() a reply lacking `vector` fails to decode, while a missing `modelVersion` is
// accepted.
ZELK_DEFINE_STRUCT(EmbedResp, "EmbedResp", field("vector", &EmbedResp::vector),
                   field("modelVersion", &EmbedResp::model_version).or_default());

namespace {

constexpr const char* kDefaultBase = discovery::embedding::kDefaultEmbedBase;
constexpr std::chrono::seconds kEmbedTimeout{6};

// A variable that is set and holds valid UTF-8.
std::optional<std::string> unicode_var(const char* name) {
  const char* v = std::getenv(name);
  // Invalid UTF-8 counts as unset, so base_url() moves on to its next source.
  if (v == nullptr || !codec::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string base_url() {
  if (auto v = unicode_var("ZELK_SERVER_URL")) return *v;
  if (auto v = unicode_var("ZELK_EMBED_URL")) return *v;
  return kDefaultBase;
}

// A base ending in `//` loses both slashes, leaving a single one before `embed`.
std::string embed_url() {
  std::string base = base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/embed";
}

boost::asio::awaitable<Result<EmbedResp>> embed(std::string text) {
  const std::string url = embed_url();
  auto made = http::Client::create({.timeout = kEmbedTimeout});
  if (!made) co_return made.error();
  const http::Client client = *made;
  std::string body = nlohmann::json{{"text", text}}.dump();
  auto posting = client.post(url, std::move(body), "application/json");
  Result<http::Response> reply = co_await std::move(posting);
  if (!reply) {
    // The client's error already names the request ("POST <url>: ...").
    const std::string& m = reply.error().message();
    // Searching from position 0 tests just the start of the message, so the request is named once
    // and not twice.
    if (m.rfind("POST " + url + ": ", 0) == 0) co_return reply.error();
    co_return std::move(reply).error().context("POST " + url);
  }
  const int status = reply->status;
  if (status < 200 || status > 299) {
    std::string_view reason = http::reason_phrase(status);
    co_return Error("HTTP " + std::to_string(status) + " " +
                    (reason.empty() ? std::string("<unknown status code>") : std::string(reason)) +
                    " from " + url);
  }
  auto parsed = codec::from_json<EmbedResp>(reply->body);
  if (!parsed) co_return std::move(parsed).error().context("parse " + url + " response");
  if (parsed->vector.empty()) co_return Error("embed server returned empty vector");
  co_return std::move(*parsed);
}

}  // namespace zelk::cli::cmds::embed_client
