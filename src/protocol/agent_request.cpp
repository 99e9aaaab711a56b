/*
 * Maps the request structs to their wire keys and joins them into one tagged union, so that a
 * request travels as a single map whose "type" entry says which struct the rest belongs to. A
 * second path writes a task request straight from its parts, with a certificate or task id swapped
 * in. It walks the same field table as the union, so keys and their order have one source.
 */
#include "protocol/agent_request.h"

#include "codec/codec.h"

namespace zelk::protocol {

using codec::field;

ZELK_FIELDS(VectorProbe, field("queryVector", &VectorProbe::query_vector),
            field("modelVersion", &VectorProbe::model_version),
            field("similarityThreshold", &VectorProbe::similarity_threshold),
            field("protocolVersion", &VectorProbe::protocol_version).or_default());

ZELK_FIELDS(ProtocolCheck, field("query", &ProtocolCheck::query),
            field("capabilityId", &ProtocolCheck::capability_id).or_default(),
            field("k", &ProtocolCheck::k).or_default());

ZELK_FIELDS(TaskRequest, field("taskId", &TaskRequest::task_id),
            field("capability", &TaskRequest::capability), field("input", &TaskRequest::input),
            field("attachments", &TaskRequest::attachments).or_default().skip_empty(),
            field("sessionId", &TaskRequest::session_id).or_default(),
            field("excludePeerIds", &TaskRequest::exclude_peer_ids).or_default().skip_empty(),
            field("callerCert", &TaskRequest::caller_cert).or_default(),
            field("streamId", &TaskRequest::stream_id).or_default(),
            field("async", &TaskRequest::async).or_default().skip_false(),
            field("newSession", &TaskRequest::new_session).or_default().skip_false(),
            field("protocolFeatures", &TaskRequest::protocol_features).or_default().skip_empty());

ZELK_FIELDS(TaskStatusRequest, field("taskId", &TaskStatusRequest::task_id));
ZELK_FIELDS(TaskCancelRequest, field("taskId", &TaskCancelRequest::task_id));

// The "type" texts are what peers match on, so changing one breaks the exchange with nodes that
// use the old text. Position matters too: task_request_cbor picks TaskRequest by its index here.
ZELK_DEFINE_TAGGED(
    AgentRequest, "AgentRequest", "type",
    codec::variant<VectorProbe>("vector-probe", "VectorProbe", zelk_fields_VectorProbe),
    codec::variant<ProtocolCheck>("protocol-check", "ProtocolCheck", zelk_fields_ProtocolCheck),
    codec::variant<TaskRequest>("task-request", "TaskRequest", zelk_fields_TaskRequest),
    codec::variant<TaskStatusRequest>("task-status-request", "TaskStatusRequest",
                                      zelk_fields_TaskStatusRequest),
    codec::variant<TaskCancelRequest>("task-cancel-request", "TaskCancelRequest",
                                      zelk_fields_TaskCancelRequest));

std::vector<std::uint8_t> task_request_cbor(const TaskRequest& request,
                                            const identity::owner_cert::OwnershipCert* caller_cert,
                                            std::optional<std::string_view> task_id) {
  using Cert = std::optional<identity::owner_cert::OwnershipCert>;
  // Index 2 is the third variant listed above; the assertion stops the build if a reordering puts
  // another struct there.
  constexpr const auto& variant = std::get<2>(zelk_def_AgentRequest.variants);
  static_assert(std::is_same_v<typename std::remove_cvref_t<decltype(variant)>::Type, TaskRequest>);
  constexpr const auto& def = variant.def;
  // As write_tagged writes it: the tag first, then the members in their order, the certificate
  // and the task id counted and written as the request's own would be (the task id is a
  // required member: always written).
  std::vector<std::uint8_t> out;
  out.reserve(256);
  codec::CborWriter w(out);
  // Starts at 1 for the "type" pair. The map head precedes its contents, so the members are
  // counted in a pass of their own: five written members give a head of 6.
  std::size_t pairs = 1;
  def.for_each([&](auto, const auto& f) {
    // The certificate is recognised by its member type, so a second member of that type would be
    // replaced as well. A given certificate counts even when the request holds none.
    if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(f)>::Member, Cert>)
      if (caller_cert) {
        ++pairs;
        return;
      }
    pairs += f.written(request);
  });
  w.map_head(pairs);
  w.text(zelk_def_AgentRequest.tag_key.view());
  w.text(variant.tag.view());
  def.for_each([&](auto, const auto& f) {
    if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(f)>::Member, Cert>)
      if (caller_cert) {
        w.text(f.name());
        codec::write_value(w, *caller_cert);
        return;
      }
    // Must stay the same test as in the counting pass, or the head would announce a wrong number
    // of pairs.
    if (!f.written(request)) return;
    w.text(f.name());
    // The member pointers can be compared only when the field is a std::string; the comparison
    // then tells taskId from capability, which has the same type.
    if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(f)>::Member, std::string>)
      if (task_id && f.member == &TaskRequest::task_id) {
        w.text(*task_id);
        return;
      }
    codec::write_value(w, request.*(f.member));
  });
  return out;
}

}  // namespace zelk::protocol
