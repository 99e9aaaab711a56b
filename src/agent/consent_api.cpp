/*
 * Serves the list and the withdrawal of consent grants over HTTP. The router's handlers share
 * ownership of the store and approval state and pass them to small coroutines, which call the
 * plain functions that build the responses.
 */
#include "agent/consent_api.h"

#include "agent/approval_api.h"
#include "agent/consent.h"
#include "codec/codec.h"

namespace zelk::agent::consent_api {

Response consent_list(const consent::ConsentStore& store, const Request&) {
  return Response::json(200, codec::to_json(store.active_rows()));
}

Response consent_revoke(consent::ConsentStore& store, const approval::ApprovalApiState* auth,
                        const Request& req, std::string_view grant_id) {
  // The secret is checked before the store is touched, so a caller without it gets 401 whether or
  // not the grant exists. Repeating a successful DELETE gives 404, because the grant is no longer
  // active.
  if (!auth || !approval_api::check_auth(*auth, req)) return Response::json_error(401, "denied");
  if (!store.revoke(grant_id)) return Response::json_error(404, "not_found");
  return Response::empty(204);
}

namespace {

boost::asio::awaitable<Response> list_route(std::shared_ptr<consent::ConsentStore> store,
                                            Request req) {
  co_return consent_list(*store, req);
}

// Parameters are taken by value so that they live in the coroutine frame; auth.get() stays valid
// until the response is built.
boost::asio::awaitable<Response> revoke_route(
    std::shared_ptr<consent::ConsentStore> store,
    std::shared_ptr<const approval::ApprovalApiState> auth, Request req) {
  const std::string id(req.param("grant_id").value_or(""));
  co_return consent_revoke(*store, auth.get(), req, id);
}

}  // namespace

http::Router router(std::shared_ptr<consent::ConsentStore> store,
                    std::shared_ptr<const approval::ApprovalApiState> auth) {
  http::Handler list = [store](Request req) { return list_route(store, std::move(req)); };
  http::Handler revoke = [store, auth](Request req) {
    return revoke_route(store, auth, std::move(req));
  };
  http::Router r;
  r.get("/consent/list", list);
  r.get("/v1/consent/list", list);
  r.route("DELETE", "/consent/grant/{grant_id}", revoke);
  r.route("DELETE", "/v1/consent/grant/{grant_id}", revoke);
  return r;
}

}  // namespace zelk::agent::consent_api
