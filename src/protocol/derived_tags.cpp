/*
 * Maps the derived tags to their JSON members and computes the descriptor hash, which the tags can
 * carry to tell which descriptor they belong to. The hash is taken over JSON text, so it depends
 * on how the codec writes a value.
 */
#include "protocol/derived_tags.h"

#include <array>
#include <string_view>

#include "codec/codec.h"
#include "core/crypto.h"

namespace zelk::protocol {

using codec::field;

ZELK_DEFINE_STRUCT(DerivedTags, "DerivedTags",
                   field("canDo", &DerivedTags::can_do).or_default().skip_empty(),
                   field("cannotDo", &DerivedTags::cannot_do).or_default().skip_empty(),
                   field("inputs", &DerivedTags::inputs).or_default().skip_empty(),
                   field("outputs", &DerivedTags::outputs).or_default().skip_empty(),
                   field("examplesYes", &DerivedTags::examples_yes).or_default().skip_empty(),
                   field("examplesNo", &DerivedTags::examples_no).or_default().skip_empty(),
                   field("version", &DerivedTags::version).or_default(),
                   field("extractedAt", &DerivedTags::extracted_at).or_default(),
                   field("extractor", &DerivedTags::extractor).or_default(),
                   field("sourceSha256", &DerivedTags::source_sha256).or_default(),
                   field("descriptorSha256", &DerivedTags::descriptor_sha256).or_default());

std::string descriptor_hash(const nlohmann::json& value) {
  // These are JSON member names, not C++ field names; a change to this list changes the hash of
  // descriptors that hold the member.
  static constexpr std::array<std::string_view, 6> kDerivedMembers = {
      "derivedTags", "vectorF32", "ownerCert", "latencyMs", "lastSeen", "multiaddrs"};
  nlohmann::json stripped = value;
  // Erasing by key throws on a value that is not an object, so such a value is hashed whole.
  // Absent names are ignored, and nested members of the same name stay.
  if (stripped.is_object())
    for (std::string_view m : kDerivedMembers) stripped.erase(std::string(m));
  std::string text = codec::to_json(stripped);
  return crypto::sha256_hex(as_bytes(text));
}

}  // namespace zelk::protocol
