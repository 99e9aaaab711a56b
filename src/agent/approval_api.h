#pragma once

#include <optional>
#include <string_view>

#include "agent/approval.h"
#include "http/server.h"

// The owner's side of the approval queue over HTTP: list the approvals that wait, file one,
// decide one. A decision reaches everything that waits on it: the queue row, a consent grant
// for an approved call, a stored tool permission for an L2 row, and the call the approval
// gate holds. Every request needs the x-zelk-auth header equal to ZELK_AUTH_TOKEN; without a
// configured token every request is refused.
namespace zelk::agent::approval_api {

using http::Request;
using http::Response;

// Whether the request carries exactly one x-zelk-auth header equal to the configured token,
// compared in constant time. The token is never logged.
bool check_auth(const approval::ApprovalApiState& state, const Request& req);

// GET (and HEAD) /approvals/pending.
Response list_pending(const approval::ApprovalRouterState& state, const Request& req);
// POST /approvals/pending with a CreatePendingBody.
Response create_pending(const approval::ApprovalRouterState& state, const Request& req,
                        const approval::CreatePendingBody& body);
// POST /approvals/{id}/decide with a DecideBody.
Response decide_approval(const approval::ApprovalRouterState& state, const Request& req,
                         std::string_view id, const approval::DecideBody& body);

// The approval routes, each also under /v1: /approvals/pending (GET, HEAD, POST) and
// /approvals/{id}/decide (POST); another method on them answers 405. Bodies and path
// parameters are read before the handler runs, so a malformed one is refused whatever the
// request's token (415, 400 or 422 with the HTTP layer's texts).
http::Router router(approval::ApprovalRouterState state);

}  // namespace zelk::agent::approval_api
