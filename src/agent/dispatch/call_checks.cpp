/*
 * Describes a call's attachments as JSON, reads them back from the input as short descriptors, and
 * judges whether the call may go ahead. inject_input_attachments writes an array under one in-band
 * key and parse_input_attachments reads that same key, so both depend on the member names
 * attachment_object uses. The parsed descriptors are what check_attachment_accepts takes. The two
 * check functions return refusal text, or nothing when the call passes, while l3_gate_blocks
 * returns true to refuse. Nothing here keeps state between calls.
 */
#include "agent/dispatch/call_checks.h"

#include <nlohmann/json.hpp>

#include "agent/dispatch/inband_keys.h"
#include "agent/text_util.h"
#include "core/encoding.h"

namespace zelk::agent::dispatch {

namespace {

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// One JSON shape per attachment alternative, told apart by "kind". The name and mimeType members
// are common to all three; the rest differ by kind.
nlohmann::json attachment_object(const protocol::Attachment& a) {
  nlohmann::json o = nlohmann::json::object();
  if (const auto* in = std::get_if<protocol::InlineAttachment>(&a)) {
    // The decoding serves only to compute the size: data "aGk=" gives size 2. Text that does not
    // decode gives size 0 and is still passed on unchanged in "data".
    auto decoded = base64_decode(in->data);
    o["kind"] = "inline";
    o["name"] = in->name;
    o["mimeType"] = in->mime_type;
    o["size"] = decoded ? decoded->size() : 0;
    o["data"] = in->data;
  } else if (const auto* ref = std::get_if<protocol::ReferenceAttachment>(&a)) {
    o["kind"] = "reference";
    o["name"] = ref->name;
    o["mimeType"] = ref->mime_type;
    o["fileId"] = ref->file_id;
    o["size"] = ref->size ? nlohmann::json(*ref->size) : nlohmann::json(nullptr);
    o["peerId"] = text_or_null(ref->peer_id);
    // An empty token leaves the member out altogether, unlike an absent size or peerId, which is
    // written as null.
    if (!ref->token.empty()) o["token"] = ref->token;
  } else {
    const auto& st = std::get<protocol::StreamAttachment>(a);
    o["kind"] = "stream";
    o["name"] = st.name;
    o["streamId"] = st.stream_id;
    o["mimeType"] = st.mime_type;
    o["peerId"] = text_or_null(st.peer_id);
  }
  return o;
}

// A missing key and a value that is not a string give the same empty answer, so oddly typed input
// never makes get throw.
std::optional<std::string> text_member(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool mime_accepted(std::string_view mime, const std::vector<std::string>& accepts) {
  const std::string m = ascii_lower(trim_unicode(mime));
  for (const std::string& entry : accepts) {
    const std::string a = ascii_lower(trim_unicode(entry));
    if (a.empty()) {
      if (m.empty()) return true;
      continue;
    }
    if (a == "*/*") return true;
    if (a.size() > 1 && a.ends_with("/*")) {
      const std::string_view prefix(a.data(), a.size() - 1);
      if (m.starts_with(prefix) && m.size() > prefix.size()) return true;
      continue;
    }
    if (a == m) return true;
  }
  return false;
}

}  // namespace

void inject_input_attachments(nlohmann::json& input,
                              const std::vector<protocol::Attachment>& attachments) {
  if (attachments.empty()) return;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& a : attachments) list.push_back(attachment_object(a));
  // Assigning replaces whatever the input already held under this key.
  if (input.is_object()) input[inband::kAttachments] = std::move(list);
}

std::vector<AttachmentDescriptor> parse_input_attachments(const nlohmann::json& input) {
  std::vector<AttachmentDescriptor> out;
  if (!input.is_object()) return out;
  auto it = input.find(inband::kAttachments);
  if (it == input.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_object()) {
      // An entry that is not an object still yields a descriptor instead of being skipped. Its
      // empty mime type then makes check_attachment_accepts refuse the call.
      out.push_back({"unknown", "", ""});
      continue;
    }
    std::string kind = text_member(e, "kind").value_or(text_member(e, "type").value_or("unknown"));
    out.push_back({std::move(kind), text_member(e, "name").value_or(""),
                   text_member(e, "mimeType").value_or("")});
  }
  return out;
}

std::optional<std::string> check_attachment_accepts(const std::vector<std::string>& accepts,
                                                    const std::vector<AttachmentDescriptor>& found,
                                                    std::string_view cap_id) {
  if (found.empty()) return std::nullopt;
  // An empty accepts list gets its own message, since no single attachment is to blame.
  if (accepts.empty())
    return "capability '" + std::string(cap_id) +
           "' does not declare any attachment support (cap.accepts is empty); refusing " +
           std::to_string(found.size()) + " attachment(s)";
  for (const AttachmentDescriptor& d : found) {
    if (!d.mime.empty() && mime_accepted(d.mime, accepts)) continue;
    return "capability '" + std::string(cap_id) + "' rejected attachment '" + d.name +
           "': mimeType '" + d.mime + "' is not in cap.accepts " + quoted_list(accepts);
  }
  return std::nullopt;
}

std::string caller_short_id(std::string_view peer_id) {
  // The size test comes first because the subtraction is unsigned and would wrap for a shorter id.
  // With 16 characters, "abcdefghijklmnop" starts at 4 and gives "efghijklmnop".
  return std::string(peer_id.size() > 12 ? peer_id.substr(peer_id.size() - 12) : peer_id);
}

std::optional<std::string> check_required_features(const std::vector<std::string>& requires_,
                                                   const std::vector<std::string>& advertised,
                                                   std::string_view cap_id,
                                                   std::string_view caller_short) {
  // Gathers all missing features before refusing, so that one reply tells the caller everything it
  // lacks.
  std::vector<std::string> missing;
  for (const std::string& f : requires_)
    if (std::find(advertised.begin(), advertised.end(), f) == advertised.end())
      missing.push_back(f);
  if (missing.empty()) return std::nullopt;
  return "E_FEATURE_UNSUPPORTED: capability '" + std::string(cap_id) + "' requires feature(s) " +
         quoted_list(missing) + " not advertised by caller '" + std::string(caller_short) +
         "' (caller advertised: " + quoted_list(advertised) + ")";
}

// Each test below is an exemption that lets the call through; a call that meets none of them is
// blocked.
bool l3_gate_blocks(const SandboxFacts& node, const CapRequirements& cap,
                    const nlohmann::json& input, std::string_view caller_peer_id,
                    const std::optional<std::string>& caller_owner_fingerprint,
                    std::string_view node_peer_id) {
  if (!cap.requires_l3) return false;
  if (node.engine_available || node.unsafe_fallback_allowed) return false;
  if (input.is_object() && caller_peer_id == node_peer_id) {
    // The type is tested before the value is read, so a string "true" or a number does not count
    // as the flag.
    auto it = input.find(inband::kIsSelfCall);
    if (it != input.end() && it->is_boolean() && it->get<bool>()) return false;
  }
  if (cap.allowed_peer_ids.contains(std::string(caller_peer_id))) return false;
  // Both fingerprints must be present: a cap without an owner and a caller without a believed
  // owner do not count as equal.
  if (cap.owner_fingerprint && caller_owner_fingerprint &&
      *cap.owner_fingerprint == *caller_owner_fingerprint)
    return false;
  return true;
}

}  // namespace zelk::agent::dispatch
