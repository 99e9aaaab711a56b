#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/attachment.h"

// The attachment emit protocol of a bridged child: while it runs the child prints emit lines
// ({"__zelk_emit":{"seq":N,"attachment":{...}}}) on its standard output, and the node answers
// each with an acknowledgement line ({"__zelk_ack":{...}}) on the child's standard input.
namespace zelk::agent::bridge::emit_handshake {

struct NotEmit {};
struct Accepted {
  protocol::Attachment attachment;
  std::string ack;
};
struct Rejected {
  std::string reason;              // the rejection text
  std::optional<std::string> ack;  // none when the frame's seq could not be read
};
using EmitOutcome = std::variant<NotEmit, Accepted, Rejected>;

// Reads one output line. With `enabled` false every line is ordinary output.
EmitOutcome parse_emit_line(std::string_view line, bool enabled);
// The acknowledgement line, without its line feed; members sorted by name.
std::string ack_line(std::uint64_t seq, bool ok, const std::optional<std::string>& file_id,
                     const std::optional<std::string>& error);
// "inline bytes invalid: base64 decode: ..." or "reference missing fileId"; none when the
// attachment passes.
std::optional<std::string> check_attachment(const protocol::Attachment& attachment);
// Strict standard base64: the decoder's description of the problem ("Invalid symbol {},
// offset {}.", "Invalid input length: {}", "Invalid last symbol {}, offset {}.",
// "Invalid padding"), none when valid; `decoded` receives the decoded length.
std::optional<std::string> base64_problem(std::string_view text, std::size_t* decoded = nullptr);
// The decoded size of an attachment's inline payload (0 for references and streams).
std::size_t inline_payload_bytes(const protocol::Attachment& attachment);

}  // namespace zelk::agent::bridge::emit_handshake
