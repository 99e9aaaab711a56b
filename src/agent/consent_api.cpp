#include "agent/consent_api.h"

#include "agent/consent.h"
#include "codec/codec.h"

namespace zelk::agent::consent_api {

namespace http = api_http::http;

Response consent_list(const consent::ConsentStore& store, const Request& req) {
  return api_http::json_response(req, http::status::ok, codec::to_json(store.active_rows()));
}

std::optional<Response> consent_route(const consent::ConsentStore& store, const Request& req) {
  const std::string_view path = api_http::request_path(req);
  if (path != "/consent/list" && path != "/v1/consent/list") return std::nullopt;
  if (req.method() == http::verb::get) return consent_list(store, req);
  if (req.method() == http::verb::head) {
    Response res = consent_list(store, req);
    res.body().clear();
    return res;
  }
  return api_http::method_not_allowed(req);
}

}  // namespace zelk::agent::consent_api
