#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/agent_request.h"
#include "protocol/agent_response.h"
#include "protocol/descriptor.h"

// The two agent requests that ask a serving node about its caps instead of running one: the
// vector probe (with the node's wire-protocol handshake) and the protocol check.
namespace zelk::protocol::probe {

// This node's wire-protocol version.
inline constexpr std::string_view kWireProtocolVersion = "1.0.0";

// The node's caps as the answers list them.
class CapabilityLister {
 public:
  virtual ~CapabilityLister() = default;
  virtual std::vector<CapabilityDescriptor> descriptors() const = 0;
};

struct VersionTriple {
  std::uint64_t major = 0, minor = 0, patch = 0;
};
// Leading "v" characters skipped, parts split at "."; a missing or invalid part reads as 0.
VersionTriple parse_version_triple(std::string_view text);

// A peer whose major version differs is refused; otherwise every compatible probe of a node
// with caps is accepted (similarity 0.99), one without is refused with "threshold".
VectorResponse answer_vector_probe(const VectorProbe& probe, const CapabilityLister& lister);
// The descriptors, only those with `capability_id` when given, the first `k` (5) of them.
std::vector<CapabilityDescriptor> answer_protocol_check(
    const std::optional<std::string>& capability_id, std::optional<std::uint32_t> k,
    const CapabilityLister& lister);

}  // namespace zelk::protocol::probe
