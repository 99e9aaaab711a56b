/*
 * Revokes an actor's grants through the daemon and records the actor in a local JSON deny list.
 * The command first matches the given text against the current grants, then deletes each match,
 * and only afterwards writes markers. The list helpers reload the file on each call and keep no
 * state in memory, so every addition is a full read, change and replace. When no grant matches,
 * the list is only consulted for the message and nothing is added.
 */
#include "cli/cmds/auth/deny.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "agent/consent.h"
#include "agent/text_util.h"
#include "cli/auth_proxy/providers.h"
#include "cli/cmds/auth.h"
#include "cli/cmds/auth/list.h"
#include "cli/cmds/auth/token_parse.h"
#include "core/datetime.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/paths.h"
#include "http/client.h"

namespace zelk::cli::cmds::auth {

namespace deny_list {

std::filesystem::path deny_list_path() {
  return agent::consent::deny_list_path();
}

// A file that does not exist is an empty list, while a malformed one is an error. That matters to
// `add_marker`, which stops on the error instead of replacing the unreadable file with a fresh
// list.
Result<std::vector<DenyMarker>> load_deny_list() {
  const auto path = deny_list_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return std::vector<DenyMarker>{};
  auto text = read_file(path);
  if (!text) return std::move(text).error().context("read " + path.string());
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded()) return Error("invalid JSON").context("parse " + path.string());
  if (!value.is_array())
    return Error("invalid type: expected a JSON array").context("parse " + path.string());
  std::vector<DenyMarker> markers;
  for (const auto& v : value) {
    if (!v.is_object())
      return Error("invalid type: expected a marker").context("parse " + path.string());
    DenyMarker m;
    // All three fields must be present and be strings; one bad marker rejects the whole file.
    for (auto [name, member] :
         {std::pair{"actor_id", &m.actor_id}, std::pair{"actor_label", &m.actor_label},
          std::pair{"denied_at", &m.denied_at}}) {
      auto it = v.find(name);
      if (it == v.end())
        return Error(std::string("missing field `") + name + "`").context("parse " + path.string());
      if (!it->is_string())
        return Error(std::string("invalid type for `") + name + "`")
            .context("parse " + path.string());
      *member = it->get<std::string>();
    }
    markers.push_back(std::move(m));
  }
  return markers;
}

// An id must match exactly, but a label matches regardless of ASCII case, so "ALICE" finds the
// label "Alice". The first match in file order wins; an empty optional means not listed, as
// distinct from an error in reading the list.
Result<std::optional<DenyMarker>> find_marker(std::string_view key) {
  auto markers = load_deny_list();
  if (!markers) return std::move(markers).error();
  const std::string lower_key = agent::ascii_lower(key);
  for (auto& m : *markers)
    if (m.actor_id == key || agent::ascii_lower(m.actor_label) == lower_key)
      return std::optional<DenyMarker>(std::move(m));
  return std::optional<DenyMarker>();
}

// Keyed by actor id: a known actor gets the new label and time in its existing entry, and only an
// unknown one is appended, so repeated calls do not add duplicates.
Result<void> add_marker(std::string_view actor_id, std::string_view label) {
  auto markers = load_deny_list();
  if (!markers) return std::move(markers).error();
  const std::string now = format_rfc3339(now_utc(), true);
  bool found = false;
  for (auto& m : *markers)
    if (m.actor_id == actor_id) {
      m.actor_label = std::string(label);
      m.denied_at = now;
      found = true;
    }
  if (!found) markers->push_back({std::string(actor_id), std::string(label), now});
  // The home directory has to exist before the list can be written into it.
  if (auto made = core::ensure_zelk_home(); !made)
    return std::move(made).error().context("ensure ~/.zelk");
  // The ordered type keeps the fields in the order they are set here. When the list is dumped,
  // invalid UTF-8 is replaced, where the default handler would throw.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : *markers) {
    nlohmann::ordered_json o;
    o["actor_id"] = m.actor_id;
    o["actor_label"] = m.actor_label;
    o["denied_at"] = m.denied_at;
    list.push_back(std::move(o));
  }
  const auto path = deny_list_path();
  // Replaced whole, so the daemon never reads a half-written list.
  if (auto written = write_file_atomic(
          path, list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
      !written)
    return std::move(written).error().context("write " + path.string());
  return {};
}

std::string denied_message(std::string_view label, std::string_view actor_id) {
  return "denied: " + std::string(label) + " (" + std::string(actor_id) +
         ") — future grants from this actor blocked";
}

std::string already_denied_message(const DenyMarker& marker) {
  return marker.actor_label + " already in deny list (since " + marker.denied_at + ")";
}

}  // namespace deny_list

namespace {

// A name made only of blanks counts as missing, and the id stands in for it.
std::string label_of(const GrantRow& g) {
  return agent::trim_unicode(g.actor_name).empty() ? g.actor_id : g.actor_name;
}

}  // namespace

Result<void> deny(const zelk::cmds::AuthDenyArgs& args) {
  const std::string actor(agent::trim_unicode(args.actor));
  if (actor.empty()) return Error("actor must not be empty");
  const std::string base = token_parse::daemon_base_url();
  auto grants = fetch_grants_for_change(base);
  if (!grants) return std::move(grants).error();
  std::vector<GrantRow> kept;
  const std::string lower = agent::ascii_lower(actor);
  // One actor can hold several grants, and different actors can share a name, so `kept` may cover
  // more than one actor id.
  for (const auto& g : *grants)
    if (g.actor_id == actor || agent::ascii_lower(g.actor_name) == lower) kept.push_back(g);
  if (kept.empty()) {
    auto marker = deny_list::find_marker(actor);
    if (!marker) return std::move(marker).error();
    if (*marker)
      std::printf("%s\n", deny_list::already_denied_message(**marker).c_str());
    else
      std::printf("no actor matching '%s'\n", actor.c_str());
    return {};
  }
  // The first match supplies the id and label used for the first marker and the closing message.
  const std::string canonical = kept.front().actor_id;
  const std::string label = label_of(kept.front());
  const auto secret = token_parse::resolve_auth_token(args.token);
  http::Client client;
  std::size_t revoked = 0;
  for (const auto& g : kept) {
    const std::string url = base + "/consent/grant/" + percent_encode(g.grant_id);
    http::Headers headers;
    token_parse::attach_secret(headers, secret, url);
    auto res = client.send_blocking(http::client_request("DELETE", url, std::move(headers)));
    if (!res) return std::move(res).error().context("daemon DELETE /consent/grant/" + g.grant_id);
    // Only 204 counts as revoked. 404 means the grant is already gone, so the loop moves on; 401
    // ends the process, and other statuses return an error before any marker is written.
    if (res->status == 204)
      ++revoked;
    else if (res->status == 401)
      exit_auth_required();
    else if (res->status != 404)
      return Error("daemon returned " + status_with_reason(res->status) + ": " + res->body);
  }
  if (auto added = deny_list::add_marker(canonical, label); !added) return added;
  if (revoked > 0) {
    // Starts at 1 because the first match was marked just above. Further grants of the same actor
    // only refresh its entry, while another actor with the same name gets its own.
    for (std::size_t i = 1; i < kept.size(); ++i)
      if (auto added = deny_list::add_marker(kept[i].actor_id, label_of(kept[i])); !added)
        return added;
    std::printf("%s\n", deny_list::denied_message(label, canonical).c_str());
    return {};
  }
  auto marker = deny_list::find_marker(canonical);
  if (!marker) return std::move(marker).error();
  if (*marker) std::printf("%s\n", deny_list::already_denied_message(**marker).c_str());
  return {};
}

}  // namespace zelk::cli::cmds::auth
