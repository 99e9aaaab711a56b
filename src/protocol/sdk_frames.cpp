/*
 * Ties the socket's frame structs to their JSON member names and joins them into two unions, one
 * per direction, told apart by the "type" member. The field lists come first because the union
 * definitions refer to them by name. A separate helper cuts a task's result down to a short
 * summary.
 */
#include "protocol/sdk_frames.h"

#include "codec/codec.h"

namespace zelk::protocol {

using codec::field;

// Progress travels both ways, so this one list serves both unions and a change here alters both
// directions.
ZELK_FIELDS(StreamUpdate, field("taskId", &StreamUpdate::task_id),
            field("percent", &StreamUpdate::percent).or_default(), field("message", &StreamUpdate::message).or_default(),
            field("delta", &StreamUpdate::delta).or_default());
ZELK_FIELDS(HelloFrame, field("version", &HelloFrame::version),
            field("ownerToken", &HelloFrame::owner_token).or_default(),
            field("capabilities", &HelloFrame::capabilities));
ZELK_FIELDS(RegisterFrame, field("capabilities", &RegisterFrame::capabilities));
ZELK_FIELDS(UnregisterFrame, field("ids", &UnregisterFrame::ids));
ZELK_FIELDS(ResultFrame, field("taskId", &ResultFrame::task_id),
            field("result", &ResultFrame::result), field("summary", &ResultFrame::summary).or_default());
ZELK_FIELDS(TaskErrorFrame, field("taskId", &TaskErrorFrame::task_id),
            field("message", &TaskErrorFrame::message), field("code", &TaskErrorFrame::code).or_default());

// "error" means a failed task here but a refused connection in ServerFrame, so a reader must pick
// the union by direction before decoding. "stream" is the one tag with the same body in both.
ZELK_DEFINE_TAGGED(ClientFrame, "ClientFrame", "type",
                   codec::variant<HelloFrame>("hello", "Hello", zelk_fields_HelloFrame),
                   codec::variant<RegisterFrame>("register", "Register", zelk_fields_RegisterFrame),
                   codec::variant<UnregisterFrame>("unregister", "Unregister",
                                                   zelk_fields_UnregisterFrame),
                   codec::variant<ResultFrame>("result", "Result", zelk_fields_ResultFrame),
                   codec::variant<TaskErrorFrame>("error", "Error", zelk_fields_TaskErrorFrame),
                   codec::variant<StreamUpdate>("stream", "Stream", zelk_fields_StreamUpdate),
                   codec::unit_variant<PongFrame>("pong", "Pong"));

ZELK_DEFINE_STRUCT(RejectedEntry, "RejectedEntry", field("id", &RejectedEntry::id),
                   field("reason", &RejectedEntry::reason));

// A frame without "rejected" decodes to an empty list, the same as one that refuses nothing.
ZELK_FIELDS(ReadyFrame, field("registered", &ReadyFrame::registered),
            field("rejected", &ReadyFrame::rejected).or_default());
ZELK_FIELDS(TaskFrame, field("taskId", &TaskFrame::task_id),
            field("capabilityId", &TaskFrame::capability_id), field("input", &TaskFrame::input),
            field("sessionId", &TaskFrame::session_id).or_default(),
            field("deadlineMs", &TaskFrame::deadline_ms).or_default());
ZELK_FIELDS(RefusalFrame, field("message", &RefusalFrame::message));

ZELK_DEFINE_TAGGED(ServerFrame, "ServerFrame", "type",
                   codec::variant<ReadyFrame>("ready", "Ready", zelk_fields_ReadyFrame),
                   codec::variant<TaskFrame>("task", "Task", zelk_fields_TaskFrame),
                   codec::variant<StreamUpdate>("stream", "Stream", zelk_fields_StreamUpdate),
                   codec::unit_variant<PingFrame>("ping", "Ping"),
                   codec::variant<RefusalFrame>("error", "Error", zelk_fields_RefusalFrame));

std::string result_summary(const nlohmann::json& result) {
  // A string gives its own text, without the quotes and escapes that its JSON form would add.
  std::string text = result.is_string() ? result.get<std::string>() : codec::to_json(result);
  std::size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    // Continuation bytes are passed over before the limit is tested, so the 200th character keeps
    // all its bytes and the cut never splits one.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    // Reached at the first byte of the 201st character, which leaves `i` as the length to keep:
    // 300 times "é" is cut to 400 bytes.
    if (chars == 200) break;
    ++chars;
  }
  // For text of 200 characters or fewer the loop ran to the end, `i` equals the size and nothing
  // is cut.
  text.resize(i);
  return text;
}

}  // namespace zelk::protocol
