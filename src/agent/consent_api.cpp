#include "agent/consent_api.h"

#include "agent/consent.h"
#include "codec/codec.h"

namespace zelk::agent::consent_api {

Response consent_list(const consent::ConsentStore& store, const Request&) {
  return Response::json(200, codec::to_json(store.active_rows()));
}

namespace {

boost::asio::awaitable<Response> list_route(std::shared_ptr<const consent::ConsentStore> store,
                                            Request req) {
  co_return consent_list(*store, req);
}

}  // namespace

http::Router router(std::shared_ptr<const consent::ConsentStore> store) {
  http::Handler list = [store](Request req) { return list_route(store, std::move(req)); };
  http::Router r;
  r.get("/consent/list", list);
  r.get("/v1/consent/list", list);
  return r;
}

}  // namespace zelk::agent::consent_api
