#pragma once

#include <optional>

#include "agent/api_http.h"

namespace zelk::agent::consent {
class ConsentStore;
}

// The owner's list of active consent grants: GET /consent/list and GET /v1/consent/list.
namespace zelk::agent::consent_api {

using api_http::Request;
using api_http::Response;

// 200 with the active grants as a JSON array, newest first.
Response consent_list(const consent::ConsentStore& store, const Request& req);

// The two list routes (GET and HEAD; another method answers 405); none for other paths.
std::optional<Response> consent_route(const consent::ConsentStore& store, const Request& req);

}  // namespace zelk::agent::consent_api
