/*
 * Asks the daemon over HTTP about the derived tags of one cap and prints them beside the cap's
 * local AGENTS.md. run() either clears the tags and stops, or optionally refreshes them and then
 * shows everything. Requests that change something go through send_admin(), which decides whether
 * the admin token goes along; the reads carry none. A failed tags request ends the command with an
 * error, while a missing AGENTS.md or accepts section only changes what is printed.
 */
#include "cli/cmds/inspect.h"

#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/env_settings.h"
#include "cli/admin_auth.h"
#include "cli/cmds/auth/list.h"
#include "cli/cmds/auth/token_parse.h"
#include "cli/cmds/inspect_args.h"
#include "codec/codec.h"
#include "codec/text_forms.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/paths.h"
#include "http/client.h"
#include "protocol/descriptor.h"
#include "router/agents_md.h"

namespace zelk::cli::cmds::inspect {

namespace {

using nlohmann::json;

// Written by length, so percent signs and null bytes in daemon or file text come out unchanged.
void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

Error daemon_refusal(const http::Response& res) {
  return Error("daemon returned " + auth::status_with_reason(res.status) + ": " + res.body);
}

// Sends an admin request (POST or DELETE): the token goes along only where it may travel.
Result<http::Response> send_admin(const http::Client& client, const std::string& method,
                                  const std::string& url, const std::string& context) {
  http::Headers headers;
  // Having no token is not an error here: the request goes out without it and the daemon's status
  // decides.
  if (auto token = admin_auth::read_admin_token()) {
    if (auth::token_parse::secret_may_travel(url))
      headers.set(admin_auth::kAdminTokenHeader, *token);
    else
      std::fprintf(stderr,
                   "⚠ admin token not sent to %s: it only goes to loopback or https "
                   "addresses\n",
                   url.c_str());
  }
  // A transport failure gets `context` added to its error; an answer outside 200 to 299 becomes an
  // error holding the status and the body.
  auto res = client.send_blocking(http::client_request(method, url, std::move(headers)));
  if (!res) return std::move(res).error().context(context);
  if (!is_success(res->status)) return daemon_refusal(*res);
  return std::move(*res);
}

// The accepts section of the cap as the daemon describes it, or none (every failure is
// silent: the section is a convenience).
std::optional<std::string> accepts_section(const http::Client& client, const std::string& base,
                                           const std::string& cap_id) {
  auto res = client.get_blocking(base + "/capabilities");
  if (!res || !is_success(res->status)) return std::nullopt;
  auto caps = codec::from_json<std::vector<protocol::CapabilityDescriptor>>(res->body);
  if (!caps) return std::nullopt;
  // The daemon lists all its caps, so the one wanted is picked here by its exact id.
  for (const auto& cap : *caps)
    if (cap.id == cap_id) return router::agents_md::render_accepts_section(cap.accepts);
  return std::nullopt;
}

}  // namespace

std::string daemon_base() {
  return agent::env_text("ZELK_DAEMON_URL").value_or("http://127.0.0.1:7878");
}

// Anything missing or of the wrong type counts as not stale, so the warning appears only on a real
// mismatch. A recorded "ab12" against "ab13" is stale, and so is "AB12" against "ab12", since case
// is not folded.
bool tags_are_stale(std::string_view tags_reply, std::string_view current_sha256) {
  // With exceptions off, broken JSON gives a discarded value, which is not an object and so ends
  // at the next test.
  const json reply = json::parse(tags_reply, nullptr, false);
  if (!reply.is_object()) return false;
  auto tags = reply.find("tags");
  if (tags == reply.end() || !tags->is_object()) return false;
  auto sha = tags->find("sourceSha256");
  if (sha == tags->end() || !sha->is_string()) return false;
  const std::string& recorded = sha->get_ref<const std::string&>();
  // A hash made up of white space, or empty, is treated as none recorded.
  if (recorded.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return false;
  return recorded != current_sha256;
}

Result<void> run(const zelk::cmds::InspectTags& args, const std::string& base) {
  // The argument parser takes both options together, so the pair is refused here, before any
  // request.
  if (args.refresh && args.clear) return Error("--refresh and --clear are mutually exclusive");
  const std::string& cap_id = args.cap_id;
  // The id names a folder below the state directory (its AGENTS.md).
  if (!core::is_plain_name(cap_id)) return Error("cap id is not a plain name: " + cap_id);
  const http::Client client;
  // The id is encoded to stay one segment of the URL path.
  const std::string tags_url = base + "/capabilities/" + percent_encode(cap_id) + "/tags";

  if (args.clear) {
    auto cleared = send_admin(client, "DELETE", tags_url, "daemon DELETE /capabilities/<id>/tags");
    if (!cleared) return std::move(cleared).error();
    say("cleared derived tags for cap `" + cap_id + "`\n");
    return {};
  }
  // Unlike clearing, a refresh goes on to the display below, so the tags shown are fetched after
  // it.
  if (args.refresh) {
    auto refreshed = send_admin(client, "POST", tags_url + "?refresh=1",
                                "daemon POST /capabilities/<id>/tags?refresh=1");
    if (!refreshed) return std::move(refreshed).error();
    say("re-extracted tags for cap `" + cap_id + "`\n");
  }

  auto shown = client.get_blocking(tags_url);
  if (!shown) return std::move(shown).error().context("daemon GET /capabilities/<id>/tags");
  if (!is_success(shown->status)) return daemon_refusal(*shown);
  const json reply = json::parse(shown->body, nullptr, false);
  // A body that is not JSON is shown as `null`. dump() throws on a string that is not valid UTF-8,
  // and the body is then printed as received.
  std::string pretty;
  try {
    pretty = (reply.is_discarded() ? json() : reply).dump(2);
  } catch (const json::exception&) {
    pretty = shown->body;
  }
  say("--- derived tags for cap `" + cap_id + "` ---\n" + pretty + "\n");

  const auto md_path = core::agents_md_path(cap_id);
  const std::string shown_path = codec::debug_quoted(md_path.string());
  auto md = read_file(md_path);
  // A file that is not UTF-8 is turned into a read error, so it ends in the same note as a missing
  // one and its bytes are not printed.
  if (md && !codec::is_valid_utf8(*md)) md = Error("stream did not contain valid UTF-8");
  if (!md) {
    say("\n(no AGENTS.md at " + shown_path + ": " + md.error().message() + ")\n");
  } else {
    // The hash covers the raw bytes of the file as just read, the same text that is printed below.
    if (tags_are_stale(shown->body, crypto::sha256_hex(as_bytes(*md))))
      say("\nwarning: AGENTS.md changed after DerivedTags extraction\nrefresh with: zelk inspect "
          "tags " +
          cap_id + " --refresh\n");
    say("\n--- " + shown_path + " ---\n" + *md + "\n");
  }

  if (auto section = accepts_section(client, base, cap_id)) say("\n" + *section + "\n");
  std::fflush(stdout);
  return {};
}

}  // namespace zelk::cli::cmds::inspect
