/*
 * Recognises attachment announcements in a child's output lines and prepares the reply to each.
 * parse_emit_line filters out ordinary output, reads the sequence number, decodes the attachment
 * and hands it to check_attachment, which validates inline data through base64_problem. Once the
 * sequence number is known, each outcome carries an acknowledgement built by ack_line. The
 * functions keep no state between lines, and sending the acknowledgement is left to the caller.
 */
#include "agent/bridge/emit_handshake.h"

#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "codec/codec.h"

namespace zelk::agent::bridge::emit_handshake {
namespace {

int emit_b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string_view emit_trim(std::string_view s) {
  // ASCII white space and the Unicode white space a line can plausibly carry (NBSP etc.)
  // are both handled by the shared trim.
  return trim_unicode(s);
}

}  // namespace

// Counts symbols and pads in one pass, then checks length, padding and spare bits in that order,
// so the first broken rule names the problem. Empty text is valid and decodes to 0 bytes.
std::optional<std::string> base64_problem(std::string_view text, std::size_t* decoded) {
  std::size_t symbols = 0;
  std::size_t pads = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      ++pads;
      continue;
    }
    if (emit_b64_value(c) < 0 || pads > 0)
      return "Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
             std::to_string(i) + ".";
    ++symbols;
  }
  // One leftover symbol holds 6 bits, too few for a byte, so no padding could complete it.
  if (symbols % 4 == 1) return "Invalid input length: " + std::to_string(symbols);
  const std::size_t want_pads = symbols % 4 == 0 ? 0 : 4 - symbols % 4;
  if (pads != want_pads) return std::string("Invalid padding");
  if (symbols % 4 != 0) {
    // A symbol after a pad was refused above, so the symbol count minus one is also the text
    // offset.
    const std::size_t last = symbols - 1;
    const int v = emit_b64_value(text[last]);
    // Two leftover symbols hold 12 bits for one byte, leaving 4 spare; three hold 18 for two
    // bytes, leaving 2. Spare bits must be zero: "QQ==" passes because Q is 16, "QR==" fails
    // because R is 17 and 17 & 0x0f is 1.
    const int spare_mask = symbols % 4 == 2 ? 0x0f : 0x03;
    if (v & spare_mask)
      return "Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) +
             ", offset " + std::to_string(last) + ".";
  }
  // "QUI=" has 3 symbols: 3 / 4 * 3 is 0, plus 3 - 1, gives 2 bytes.
  if (decoded) *decoded = symbols / 4 * 3 + (symbols % 4 == 0 ? 0 : symbols % 4 - 1);
  return std::nullopt;
}

std::size_t inline_payload_bytes(const protocol::Attachment& attachment) {
  const auto* in = std::get_if<protocol::InlineAttachment>(&attachment);
  if (!in) return 0;
  // Stays 0 for invalid data, because base64_problem writes the length only on success.
  std::size_t n = 0;
  (void)base64_problem(in->data, &n);
  return n;
}

std::string ack_line(std::uint64_t seq, bool ok, const std::optional<std::string>& file_id,
                     const std::optional<std::string>& error) {
  nlohmann::json inner = nlohmann::json::object();
  inner["seq"] = seq;
  inner["ok"] = ok;
  if (file_id) inner["fileId"] = *file_id;
  if (error) inner["error"] = *error;
  nlohmann::json outer = {{"__zelk_ack", std::move(inner)}};
  // The replace handler substitutes invalid UTF-8, which could come in through an error text or
  // file id, where the default would throw. Indent -1 keeps the reply on one line.
  return outer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> check_attachment(const protocol::Attachment& attachment) {
  if (const auto* in = std::get_if<protocol::InlineAttachment>(&attachment)) {
    if (auto problem = base64_problem(in->data))
      return "inline bytes invalid: base64 decode: " + *problem;
  } else if (const auto* ref = std::get_if<protocol::ReferenceAttachment>(&attachment)) {
    // Trimming serves this test only; the id itself keeps its white space, also in the
    // acknowledgement.
    if (emit_trim(ref->file_id).empty()) return std::string("reference missing fileId");
  }
  return std::nullopt;
}

EmitOutcome parse_emit_line(std::string_view line, bool enabled) {
  if (!enabled) return NotEmit{};
  const std::string_view t = emit_trim(line);
  // A cheap test that spares ordinary output the JSON parser and its exceptions.
  if (t.empty() || t.front() != '{') return NotEmit{};
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(t.begin(), t.end());
  } catch (const std::exception&) {
    return NotEmit{};
  }
  if (!v.is_object()) return NotEmit{};
  auto it = v.find("__zelk_emit");
  if (it == v.end() || !it->is_object()) return NotEmit{};
  const nlohmann::json& emit = *it;
  auto seq_it = emit.find("seq");
  // A negative, fractional or quoted seq fails here too. Without a number there is nothing to
  // acknowledge, so the rejection has no ack.
  if (seq_it == emit.end() || !seq_it->is_number_unsigned())
    return Rejected{"missing seq", std::nullopt};
  const std::uint64_t seq = seq_it->get<std::uint64_t>();
  auto att_it = emit.find("attachment");
  if (att_it == emit.end()) {
    std::string reason = "missing attachment";
    return Rejected{reason, ack_line(seq, false, std::nullopt, reason)};
  }
  auto attachment = codec::from_value<protocol::Attachment>(*att_it);
  if (!attachment) {
    std::string reason = "malformed attachment: " + attachment.error().message();
    return Rejected{reason, ack_line(seq, false, std::nullopt, reason)};
  }
  if (auto problem = check_attachment(*attachment)) {
    return Rejected{*problem, ack_line(seq, false, std::nullopt, *problem)};
  }
  std::optional<std::string> file_id;
  // The id is copied into the ack before the attachment is moved into the outcome.
  if (const auto* ref = std::get_if<protocol::ReferenceAttachment>(&*attachment))
    file_id = ref->file_id;
  std::string ack = ack_line(seq, true, file_id, std::nullopt);
  return Accepted{std::move(*attachment), std::move(ack)};
}

}  // namespace zelk::agent::bridge::emit_handshake
