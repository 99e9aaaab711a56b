/*
 * Answers questions about a node's caps without running one. The vector probe compares major
 * versions through the version parser and returns a refusal before the lister is asked; past that,
 * acceptance depends only on whether the lister returns anything. The protocol check filters and
 * cuts the descriptors of the same kind of lister. No state is kept between calls.
 */
#include "protocol/probe.h"

#include <cstdlib>

#include "core/log.h"

namespace zelk::protocol::probe {
namespace {

// One bad character voids the whole part: "12" gives 12, but "1-rc" gives 0, not 1.
std::uint64_t part_value(std::string_view part) {
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t next = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Unsigned arithmetic wraps past 64 bits, and a wrapped value no longer divides back to v.
    if (next / 10 != v) return 0;
    v = next;
  }
  return v;
}

}  // namespace

VersionTriple parse_version_triple(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::uint64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    parts[i] = part_value(text.substr(0, dot));
    // Without a dot, the substr above took all the remaining text, and later parts keep their 0:
    // "v1.2" gives 1, 2, 0.
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

VectorResponse answer_vector_probe(const VectorProbe& probe, const CapabilityLister& lister) {
  VectorResponse r;
  r.protocol_version = std::string(kWireProtocolVersion);
  // A probe that carries no version skips this check. An unreadable major reads as 0, so "abc" is
  // refused against "1.0.0".
  if (probe.protocol_version && parse_version_triple(*probe.protocol_version).major !=
                                    parse_version_triple(kWireProtocolVersion).major) {
    log::warn("zelk_protocol::probe",
              "[handshake] inbound peer wire-protocol mismatch: remote=" + *probe.protocol_version +
                  " local=" + std::string(kWireProtocolVersion) +
                  " (rejecting; remote should `zelk update`)");
    r.accepted = false;
    r.similarity = 0;
    r.model_version = "n/a";
    r.rejected_reason = protocol_version_mismatch_reason(kWireProtocolVersion);
    return r;
  }
  for (const auto& d : lister.descriptors()) r.capability_ids.push_back(d.id);
  const char* model = std::getenv("ZELK_MODEL_VERSION");
  r.model_version = model != nullptr ? model : "stub-v1";
  if (!r.capability_ids.empty()) {
    r.accepted = true;
    r.similarity = 0.99f;
  } else {
    r.accepted = false;
    r.similarity = 0;
    r.rejected_reason = "threshold";
  }
  return r;
}

std::vector<CapabilityDescriptor> answer_protocol_check(
    const std::optional<std::string>& capability_id, std::optional<std::uint32_t> k,
    const CapabilityLister& lister) {
  std::vector<CapabilityDescriptor> out;
  // Unlike the peer exchange limit, a `k` of 0 is kept as 0 and gives an empty list.
  const std::size_t limit = k.value_or(5);
  for (auto& d : lister.descriptors()) {
    if (out.size() >= limit) break;
    // Skipped descriptors don't count towards the limit, since only `out` is measured.
    if (capability_id && d.id != *capability_id) continue;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace zelk::protocol::probe
