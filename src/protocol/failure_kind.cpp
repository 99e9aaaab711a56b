/*
 * Converts failure kinds between code, wire text and debug text through one table, and builds the
 * notice for a protocol version mismatch. A text outside the table travels in the object itself,
 * so it is written back as it came. The notice depends on a marker inside the failure text, not on
 * the failure kind.
 */
#include "protocol/failure_kind.h"

#include <array>
#include <cstdio>
#include <utility>

#include "codec/codec.h"
#include "p2p/peer_id.h"

namespace zelk::protocol {

namespace {

struct KnownKind {
  FailureKind::Code code;
  std::string_view wire, name;
};
// Each code except unknown needs a row here. A code without one would fall through to the held
// text, which is empty, and lose its wire name.
constexpr std::array<KnownKind, 6> kKnownKinds{{
    {FailureKind::Code::timeout, "timeout", "Timeout"},
    {FailureKind::Code::boundary_violation, "boundary_violation", "BoundaryViolation"},
    {FailureKind::Code::auth_denied, "auth_denied", "AuthDenied"},
    {FailureKind::Code::schema_invalid, "schema_invalid", "SchemaInvalid"},
    {FailureKind::Code::bridge_failure, "bridge_failure", "BridgeFailure"},
    {FailureKind::Code::resource_exhausted, "resource_exhausted", "ResourceExhausted"},
}};

std::string failure_kind_text(const FailureKind& k) {
  return std::string(k.as_wire_text());
}
FailureKind failure_kind_of_text(std::string_view text) {
  return FailureKind::from_text(std::string(text));
}
std::string failure_kind_debug(const FailureKind& k) {
  return k.debug();
}

}  // namespace

// A known text is dropped once its code is found, so a kind read from "timeout" equals one built
// from Code::timeout under the memberwise comparison.
FailureKind FailureKind::from_text(std::string text) {
  for (const KnownKind& k : kKnownKinds)
    if (k.wire == text) return FailureKind(k.code);
  // A default-built kind is already unknown, so only the text has to be set.
  FailureKind out;
  out.text_ = std::move(text);
  return out;
}

// For an unknown kind the view points into this object and must not outlive it or a change to it;
// known kinds give views of static text.
std::string_view FailureKind::as_wire_text() const {
  for (const KnownKind& k : kKnownKinds)
    if (k.code == code_) return k.wire;
  return text_;
}

std::string FailureKind::debug() const {
  for (const KnownKind& k : kKnownKinds)
    if (k.code == code_) return std::string(k.name);
  return "Unknown(" + codec::debug_quoted(text_) + ")";
}

ZELK_DEFINE_AS_TEXT(FailureKind, failure_kind_text, failure_kind_of_text, failure_kind_debug);

std::optional<std::string> version_mismatch_notice(std::string_view failure,
                                                   const p2p::PeerId& peer) {
  if (failure.find(kVersionMismatchMarker) == std::string_view::npos) return std::nullopt;
  return "\n📦 [zelk] 跟 peer " + peer.to_string() + " 协议不兼容: " + std::string(failure) +
         "\n   你的 wire-protocol 跟对端不一样，跑 `zelk update --apply` 升级\n\n";
}

// Writes by length in a single call, so the failure text is never taken as a format string.
void print_version_mismatch_hint(std::string_view failure, const p2p::PeerId& peer) {
  if (auto notice = version_mismatch_notice(failure, peer))
    std::fwrite(notice->data(), 1, notice->size(), stderr);
}

}  // namespace zelk::protocol
