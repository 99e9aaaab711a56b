#include "cli/cmds/auth/revoke.h"

#include <cstdio>

#include "agent/text_util.h"
#include "cli/cmds/auth.h"
#include "cli/cmds/auth/list.h"
#include "cli/cmds/auth/token_parse.h"
#include "core/encoding.h"
#include "http/client.h"

namespace zelk::cli::cmds::auth {

Result<void> revoke(const zelk::cmds::AuthRevokeArgs& args) {
  const std::string id(agent::trim_unicode(args.grant_id));
  if (id.empty()) return Error("grant_id must not be empty");
  const std::string base = token_parse::daemon_base_url();
  auto grants = fetch_grants_for_change(base);
  if (!grants) return std::move(grants).error();
  const GrantRow* grant = nullptr;
  for (const auto& g : *grants)
    if (g.grant_id == id) {
      grant = &g;
      break;
    }
  if (!grant) {
    std::printf("no grant '%s' — list with: zelk auth list\n", id.c_str());
    return {};
  }
  const auto secret = token_parse::resolve_auth_token(args.token);
  // The id goes into the path as one segment.
  const std::string url = base + "/consent/grant/" + percent_encode(id);
  http::Headers headers;
  token_parse::attach_secret(headers, secret, url);
  http::Client client;
  auto res = client.send_blocking(http::client_request("DELETE", url, std::move(headers)));
  if (!res) return std::move(res).error().context("daemon DELETE /consent/grant/" + id);
  if (res->status == 204) {
    const std::string who =
        agent::trim_unicode(grant->actor_name).empty() ? grant->actor_id : grant->actor_name;
    std::printf("revoked: grant %s (was for %s on %s, would have expired %s)\n", id.c_str(),
                who.c_str(), grant->cap_id.c_str(),
                grant->expires_at ? grant->expires_at->c_str() : "never");
    return {};
  }
  if (res->status == 404) {
    std::printf("no grant '%s' — list with: zelk auth list\n", id.c_str());
    return {};
  }
  if (res->status == 401) exit_auth_required();
  return Error("daemon returned " + status_with_reason(res->status) + ": " + res->body);
}

}  // namespace zelk::cli::cmds::auth
