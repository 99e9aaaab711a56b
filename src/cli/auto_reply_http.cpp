#include "cli/auto_reply_http.h"

#include "codec/codec.h"

namespace zelk::cli::auto_reply_http {

using codec::field;

ZELK_DEFINE_STRUCT(InboxItem, "InboxItem", field("id", &InboxItem::id),
                   field("message", &InboxItem::message),
                   field("receivedAt", &InboxItem::received_at));

ZELK_DEFINE_STRUCT(InboxListResp, "InboxListResp",
                   field("requests", &InboxListResp::requests).or_default());

std::vector<InboxItem> read_inbox_reply(std::string_view body) {
  auto reply = codec::from_json<InboxListResp>(body);
  if (!reply) return {};
  return std::move(reply->requests);
}

}  // namespace zelk::cli::auto_reply_http
