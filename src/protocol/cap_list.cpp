/*
 * Builds, filters and exchanges the lists of caps that nodes show each other. A descriptor becomes
 * a RegistryCapability through from_descriptor, and CapListResponder::answer collects those
 * entries for a caller after applying the node's and then each cap's requirements. The
 * announcement functions write register and unregister texts and read them back leniently into a
 * variant. SerializedVector carries an embedding inside an entry as base64, and reachability_of
 * derives a hint from advertised addresses.
 */
#include "protocol/cap_list.h"

#include <algorithm>
#include <bit>

#include "codec/codec.h"
#include "core/encoding.h"

namespace zelk::protocol {

using codec::field;
using identity::owner_cert::OwnershipCert;

ZELK_DEFINE_STRUCT(SerializedVector, "SerializedVector", field("b", &SerializedVector::b),
                   field("n", &SerializedVector::n), field("m", &SerializedVector::m).or_default());

// 1.0f has the bits 0x3F800000, is stored as the bytes 00 00 80 3F and becomes "AACAPw==" with n =
// 1.
SerializedVector SerializedVector::from_floats(std::span<const float> floats,
                                               std::optional<std::string> model) {
  Bytes raw;
  raw.reserve(floats.size() * 4);
  for (float f : floats) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    // Shifting the low byte out first fixes the order as little-endian whatever the host's own
    // byte order is.
    for (int shift = 0; shift < 32; shift += 8)
      raw.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return {base64_encode(raw), floats.size(), std::move(model)};
}

Result<std::vector<float>> SerializedVector::floats() const {
  auto raw = base64_decode(b);
  if (!raw) return Error("vectorF32: b is not base64", Errc::invalid_data);
  // Both tests are needed: 10 bytes with n = 2 pass the division, 10 / 4 = 2, and fail only on the
  // remainder. Dividing the size, not multiplying n by 4, keeps a huge received n from
  // overflowing. Once this passes, n is bounded by the decoded data, so the reserve below cannot
  // be inflated by the sender.
  if (raw->size() % 4 != 0 || raw->size() / 4 != n)
    return Error(
        "vectorF32: " + std::to_string(raw->size()) + " bytes for " + std::to_string(n) + " floats",
        Errc::invalid_data);
  std::vector<float> out;
  out.reserve(n);
  for (std::size_t i = 0; i < raw->size(); i += 4) {
    std::uint32_t bits = 0;
    // Starts at the highest byte and shifts left: 00 00 80 3F grows through 0x3F, 0x3F80 and
    // 0x3F8000 to 0x3F800000, which is 1.0f.
    for (int k = 3; k >= 0; --k) bits = (bits << 8) | (*raw)[i + k];
    out.push_back(std::bit_cast<float>(bits));
  }
  return out;
}

ZELK_DEFINE_WORDS(Reachability, "Reachability", {Reachability::direct, "direct"},
                  {Reachability::relay, "relay"}, {Reachability::loopback_only, "loopback_only"},
                  {Reachability::unknown, "unknown"});

Reachability reachability_of(const std::vector<std::string>& advertised_addrs) {
  // Must come first, since all_of is true for an empty range and no addresses would count as
  // relay.
  if (advertised_addrs.empty()) return Reachability::unknown;
  // The match includes the slash after "p2p-circuit", so something has to follow the circuit part.
  // One address without it makes the result direct, however many relayed ones stand beside it.
  bool all_relayed = std::all_of(
      advertised_addrs.begin(), advertised_addrs.end(),
      [](const std::string& a) { return a.find("/p2p-circuit/") != std::string::npos; });
  return all_relayed ? Reachability::relay : Reachability::direct;
}

// id and shortDescription have no default. An entry lacking either does not read, and in
// read_announcement that empties the whole list it stands in.
ZELK_DEFINE_STRUCT(
    RegistryCapability, "RegistryCapability", field("id", &RegistryCapability::id),
    field("shortDescription", &RegistryCapability::short_description),
    field("description", &RegistryCapability::description).or_default(),
    field("taskExamples", &RegistryCapability::task_examples).or_default(),
    field("inputSchema", &RegistryCapability::input_schema).or_default(),
    field("outputSchema", &RegistryCapability::output_schema).or_default(),
    field("type", &RegistryCapability::type).or_default(),
    field("vectorF32", &RegistryCapability::vector_f32).or_default(),
    field("ownerCert", &RegistryCapability::owner_cert).or_default(),
    field("derivedTags", &RegistryCapability::derived_tags).or_default(),
    field("workflowDef", &RegistryCapability::workflow_def).or_default(),
    field("accepts", &RegistryCapability::accepts).or_default().skip_empty(),
    field("experimentalEmits", &RegistryCapability::experimental_emits)
        .or_default()
        .skip_empty()
        .also("emits"),
    field("requires", &RegistryCapability::requires_features).or_default().skip_empty(),
    field("requiresReverseTools", &RegistryCapability::requires_reverse_tools).or_default(),
    field("workspaceMode", &RegistryCapability::workspace_mode).or_default(),
    field("optionalReverseTools", &RegistryCapability::optional_reverse_tools).or_default(),
    field("toolPolicy", &RegistryCapability::tool_policy).or_default(),
    field("reachabilityHint", &RegistryCapability::reachability_hint).or_default());

// Members are copied one by one, so a member added to both types must be added here too; otherwise
// it silently goes missing from cap-list replies.
RegistryCapability RegistryCapability::from_descriptor(const CapabilityDescriptor& d) {
  RegistryCapability e;
  e.id = d.id;
  e.short_description = d.short_description;
  e.description = d.description;
  e.task_examples = d.task_examples;
  e.input_schema = d.input_schema;
  e.output_schema = d.output_schema;
  e.type = d.type;
  e.derived_tags = d.derived_tags;
  e.workflow_def = d.workflow_def;
  e.accepts = d.accepts;
  e.experimental_emits = d.experimental_emits;
  e.requires_features = d.requires_features;
  e.requires_reverse_tools = d.requires_reverse_tools;
  e.workspace_mode = d.workspace_mode;
  e.optional_reverse_tools = d.optional_reverse_tools;
  e.tool_policy = d.tool_policy;
  return e;
}

nlohmann::json capability_list_to_json_value(const std::vector<RegistryCapability>& entries) {
  return codec::to_value(entries);
}

ZELK_DEFINE_STRUCT(CapListRequest, "CapListRequest",
                   field("callerCert", &CapListRequest::caller_cert).or_default());

ZELK_DEFINE_STRUCT(CapListReply, "CapListReply", field("capabilities", &CapListReply::capabilities),
                   field("multiaddrs", &CapListReply::multiaddrs));

// A public node skips both levels of checks and does not look at the certificate. Otherwise the
// node's allow-lists decide whether caps are considered at all, then each cap's own sets decide
// whether it is listed.
CapListReply CapListResponder::answer(const CapListRequest& request,
                                      std::string_view caller) const {
  CapListReply reply;
  // cert_accepted is tested before the call because calling an empty std::function throws. Without
  // the callback, no owner requirement is met.
  auto accepted_for = [&](const std::set<std::string>& owners) {
    return request.caller_cert && cert_accepted &&
           cert_accepted(*request.caller_cert, caller, owners);
  };
  if (!public_visibility) {
    if (!request.caller_cert) return reply;  // a certificate is required: both lists empty
    // Set before the allow-list test, so a caller that presents a certificate but fails the lists
    // still receives the addresses, with no caps.
    reply.multiaddrs = multiaddrs;
    // With both lists configured, meeting either is enough. A list that is set but empty still
    // counts as configured: an empty allowed_peers with no allowed_owners lets nobody pass.
    const bool passes = (!allowed_peers && !allowed_owners) ||
                        (allowed_peers && allowed_peers->contains(std::string(caller))) ||
                        (allowed_owners && accepted_for(*allowed_owners));
    if (!passes) return reply;
  } else {
    reply.multiaddrs = multiaddrs;
  }
  for (const Cap& cap : caps) {
    if (!public_visibility) {
      // Unlike the node's optional lists, an empty set here means no requirement. A cap with only
      // allowed_peers = {A} is listed for A and left out for B, while the loop goes on to the next
      // cap.
      const bool restricted = !cap.allowed_peers.empty() || !cap.allowed_owners.empty();
      const bool meets = cap.allowed_peers.contains(std::string(caller)) ||
                         (!cap.allowed_owners.empty() && accepted_for(cap.allowed_owners));
      if (restricted && !meets) continue;
    }
    reply.capabilities.push_back(RegistryCapability::from_descriptor(cap.descriptor));
  }
  return reply;
}

namespace {

std::string announcement_text(nlohmann::json object) {
  return codec::to_json(object);
}

// A member taken as a string; missing or of another kind counts as empty.
std::string lenient_string(const nlohmann::json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// nlohmann::json keeps object keys sorted by default, so the text begins with "capabilities"
// whatever order the members have here.
std::string register_announcement_text(const RegisterAnnouncement& a) {
  return announcement_text({{"type", "register"},
                            {"peerId", a.peer_id},
                            {"multiaddrs", a.multiaddrs},
                            {"capabilities", capability_list_to_json_value(a.capabilities)}});
}

std::string unregister_announcement_text(const UnregisterAnnouncement& a) {
  // Created explicitly as an array: a default json value is null, and an empty ids list would be
  // written as null instead of [].
  nlohmann::json ids = nlohmann::json::array();
  for (const std::string& id : a.ids) ids.push_back({{"id", id}});
  return announcement_text({{"type", "unregister"}, {"peerId", a.peer_id}, {"capabilities", ids}});
}

// The result has two layers: an error for text that does not parse, and an empty optional for
// valid JSON that is no announcement, such as [1] or an unfamiliar type. Callers must check both
// before using the variant.
Result<std::optional<Announcement>> read_announcement(std::string_view text) {
  auto parsed = codec::from_json<nlohmann::json>(text);
  if (!parsed) return std::move(parsed).error();
  const nlohmann::json& v = *parsed;
  if (!v.is_object()) return std::optional<Announcement>{};
  // A missing or non-string type becomes the empty string, which matches neither branch and ends
  // in the empty optional.
  const std::string type = lenient_string(v, "type");
  auto caps = v.find("capabilities");
  const bool have_caps = caps != v.end() && caps->is_array();
  if (type == "register") {
    RegisterAnnouncement a;
    a.peer_id = lenient_string(v, "peerId");
    // Addresses are filtered singly: ["a", 5, "b"] yields "a" and "b". The capabilities below are
    // read as a whole instead.
    if (auto m = v.find("multiaddrs"); m != v.end() && m->is_array())
      for (const auto& addr : *m)
        if (addr.is_string()) a.multiaddrs.push_back(addr.get<std::string>());
    if (have_caps) {
      // If the list does not read, the announcement is still returned with its peer id and
      // addresses, so a caller cannot take a register result as proof that it holds caps.
      auto entries = codec::from_value<std::vector<RegistryCapability>>(*caps);
      if (entries) a.capabilities = std::move(*entries);
    }
    return std::optional<Announcement>(std::move(a));
  }
  if (type == "unregister") {
    UnregisterAnnouncement a;
    a.peer_id = lenient_string(v, "peerId");
    if (have_caps) {
      auto entries = codec::from_value<std::vector<RegistryCapability>>(*caps);
      // Only the ids are kept. Moving them out is fine because entries is a local that is dropped
      // right after.
      if (entries)
        for (RegistryCapability& e : *entries) a.ids.push_back(std::move(e.id));
    }
    return std::optional<Announcement>(std::move(a));
  }
  return std::optional<Announcement>{};
}

// In the array form only taskExamples may be left off: an array that stops before any other
// member fails, naming how many elements it held.
ZELK_DEFINE_STRUCT(
    PublisherCapability, "PublisherCapability", field("id", &PublisherCapability::id),
    field("kind", &PublisherCapability::kind),
    field("description", &PublisherCapability::description),
    field("shortDescription", &PublisherCapability::short_description),
    field("inputSchema", &PublisherCapability::input_schema),
    field("outputSchema", &PublisherCapability::output_schema),
    field("requiresReverseTools", &PublisherCapability::requires_reverse_tools),
    field("optionalReverseTools", &PublisherCapability::optional_reverse_tools)
        .also("optional_reverse_tools"),
    field("workspaceMode", &PublisherCapability::workspace_mode),
    field("taskExamples", &PublisherCapability::task_examples).or_default().skip_empty(),
    field("acl", &PublisherCapability::acl));

}  // namespace zelk::protocol
