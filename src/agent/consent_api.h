#pragma once

#include <memory>

#include "http/server.h"

namespace zelk::agent::consent {
class ConsentStore;
}
namespace zelk::agent::approval {
struct ApprovalApiState;
}

// The owner's list of active consent grants (GET /consent/list, open) and their withdrawal
// (DELETE /consent/grant/{grant_id}, guarded by the X-Zelk-Auth secret like the approval
// routes); each also under /v1.
namespace zelk::agent::consent_api {

using http::Request;
using http::Response;

// 200 with the active grants as a JSON array, newest first.
Response consent_list(const consent::ConsentStore& store, const Request& req);

// 204 when the grant was active and is now revoked, 404 when there is no such active grant,
// 401 without the secret.
Response consent_revoke(consent::ConsentStore& store, const approval::ApprovalApiState* auth,
                        const Request& req, std::string_view grant_id);

// The list routes (GET, and HEAD through it) and the revoke routes. Without an approval
// state (no secret configured) every revoke is refused with 401.
http::Router router(std::shared_ptr<consent::ConsentStore> store,
                    std::shared_ptr<const approval::ApprovalApiState> auth);

}  // namespace zelk::agent::consent_api
