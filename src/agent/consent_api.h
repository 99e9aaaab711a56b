#pragma once

#include <memory>

#include "http/server.h"

namespace zelk::agent::consent {
class ConsentStore;
}

// The owner's list of active consent grants: GET /consent/list and GET /v1/consent/list.
namespace zelk::agent::consent_api {

using http::Request;
using http::Response;

// 200 with the active grants as a JSON array, newest first.
Response consent_list(const consent::ConsentStore& store, const Request& req);

// The two list routes (GET, and HEAD through it; another method answers 405).
http::Router router(std::shared_ptr<const consent::ConsentStore> store);

}  // namespace zelk::agent::consent_api
