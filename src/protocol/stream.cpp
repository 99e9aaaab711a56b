/*
 * Gives the stream types their wire names and decodes the header that opens a stream. The header
 * comes in as raw CBOR bytes and passes through a generic content tree before it fills a
 * StreamOpen. The later definitions describe task events: each payload type has a field list, and
 * the StreamFrame definition at the end gathers the lists under the tag member "type". The lists
 * must therefore stand above it.
 */
#include "protocol/stream.h"

#include "codec/codec.h"

namespace zelk::protocol {

using codec::field;

ZELK_DEFINE_STRUCT(StreamOpen, "StreamOpen", field("streamId", &StreamOpen::stream_id));

Result<StreamOpen> decode_stream_open(std::span<const std::uint8_t> payload) {
  try {
    codec::CborReader r(payload);
    codec::Content item = r.read_content();  // nesting budget: 128 containers deep
    // Reading one item does not show that the payload ends there, so the offset is compared with
    // the full size: an item of 10 bytes in a 12-byte payload is refused. This comes before the
    // item is matched against StreamOpen, so trailing data is reported first even when the item
    // has the wrong shape.
    if (r.offset() != payload.size())
      return Error("trailing data after stream header", Errc::invalid_data);
    StreamOpen out;
    codec::read_value(codec::ContentReader{item, codec::Flavor::cbor}, out);
    return out;
  } catch (codec::DecodeFailure& f) {
    // Codec failures leave as an Error with their kind kept, so callers need not catch
    // DecodeFailure. The catch takes a non-const reference so that the message can be moved out.
    return Error(std::move(f.message), f.kind);
  }
}

// This table also serves reverse_tool_error_text, through the zelk_def_ object the macro makes. A
// new enumerator needs a row here.
ZELK_DEFINE_WORDS(ReverseToolErrorCode, "ReverseToolErrorCode",
                  {ReverseToolErrorCode::permission_token_missing, "permission-token-missing"},
                  {ReverseToolErrorCode::permission_token_mismatch, "permission-token-mismatch"},
                  {ReverseToolErrorCode::tool_not_allowed, "tool-not-allowed"},
                  {ReverseToolErrorCode::tool_denied_by_policy, "tool-denied-by-policy"},
                  {ReverseToolErrorCode::tool_unsupported, "tool-unsupported"},
                  {ReverseToolErrorCode::input_invalid, "input-invalid"},
                  {ReverseToolErrorCode::io_error, "io-error"},
                  {ReverseToolErrorCode::command_spawn_failed, "command-spawn-failed"},
                  {ReverseToolErrorCode::command_timeout, "command-timeout"},
                  {ReverseToolErrorCode::command_failed, "command-failed"},
                  {ReverseToolErrorCode::command_output_truncated, "command-output-truncated"},
                  {ReverseToolErrorCode::unknown, "unknown"});

std::string_view reverse_tool_error_text(ReverseToolErrorCode code) {
  return zelk_def_ReverseToolErrorCode.text_of(code);
}

ZELK_FIELDS(StreamChunk, field("text", &StreamChunk::text));
// The wire names mix styles: "task_id" here, but "permissionToken" and "errorCode" in the lists
// below. They are matched as text, so making them uniform would break the exchange with existing
// peers.
ZELK_FIELDS(TaskProgress, field("task_id", &TaskProgress::task_id),
            field("percent", &TaskProgress::percent).or_default(), field("message", &TaskProgress::message).or_default(),
            field("delta", &TaskProgress::delta).or_default());
ZELK_FIELDS(ReverseToolCall, field("task_id", &ReverseToolCall::task_id),
            field("id", &ReverseToolCall::id), field("tool", &ReverseToolCall::tool),
            field("input", &ReverseToolCall::input),
            field("permissionToken", &ReverseToolCall::permission_token).or_default());
// The list does not tie `output` to `error`: each is optional on its own, so code that uses a
// result must check which one is present.
ZELK_FIELDS(ReverseToolResult, field("task_id", &ReverseToolResult::task_id),
            field("id", &ReverseToolResult::id), field("tool", &ReverseToolResult::tool).or_default(),
            field("output", &ReverseToolResult::output).or_default(), field("error", &ReverseToolResult::error).or_default(),
            field("errorCode", &ReverseToolResult::error_code).or_default(),
            field("permissionToken", &ReverseToolResult::permission_token).or_default());

// The value of "type" picks the alternative and its field list: {"type":"chunk","text":"hi"}
// becomes a StreamChunk with text "hi".
ZELK_DEFINE_TAGGED(StreamFrame, "StreamFrame", "type",
                   codec::variant<StreamChunk>("chunk", "Chunk", zelk_fields_StreamChunk),
                   codec::variant<TaskProgress>("task-progress", "TaskProgress",
                                                zelk_fields_TaskProgress),
                   codec::variant<ReverseToolCall>("reverse-tool-call", "ReverseToolCall",
                                                   zelk_fields_ReverseToolCall),
                   codec::variant<ReverseToolResult>("reverse-tool-result", "ReverseToolResult",
                                                     zelk_fields_ReverseToolResult));

}  // namespace zelk::protocol
