// libFuzzer entry: the JSON, CBOR, TOML and YAML readers must turn any input into a value or
// a failure, never a crash, a hang or a leak, and what they accept must survive a second
// round trip.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "codec/codec.h"
#include "codec/toml.h"
#include "codec/yaml.h"

namespace fuzz {

// Together these types put the common field shapes before the readers: plain and optional members,
// lists, a map, a float, a free JSON value and a tagged choice.
struct Inner {
  std::string name;
  std::optional<std::uint32_t> size;
};
ZELK_CODEC(Inner);

struct Leaf {
  std::string text;
};
struct Branch {
  std::vector<Inner> items;
  nlohmann::json value;
};
// A struct of its own instead of an alias, so the codec is declared for Node and not for the bare
// std::variant.
struct Node : std::variant<Leaf, Branch> {
  using variant::variant;
};
ZELK_CODEC(Node);

struct Top {
  std::string id;
  std::vector<Node> nodes;
  float score = 0;
  std::map<std::string, std::int64_t> counts;
};
ZELK_CODEC(Top);

using zelk::codec::field;
ZELK_DEFINE_STRUCT(Inner, "Inner", field("name", &Inner::name), field("size", &Inner::size));
ZELK_FIELDS(Leaf, field("text", &Leaf::text));
ZELK_FIELDS(Branch, field("items", &Branch::items), field("value", &Branch::value));
ZELK_DEFINE_TAGGED(Node, "Node", "type",
                   zelk::codec::variant<Leaf>("leaf", "Leaf", zelk_fields_Leaf),
                   zelk::codec::variant<Branch>("branch", "Branch", zelk_fields_Branch));
ZELK_DEFINE_STRUCT(Top, "Top", field("id", &Top::id), field("nodes", &Top::nodes).or_default(),
                   field("score", &Top::score).or_default(),
                   field("counts", &Top::counts).or_default());

}  // namespace fuzz

// Offers the same bytes to each reader in turn, independently of one another. Rejected input just
// moves on to the next check; an abort marks a value that was accepted but did not survive being
// written and read back. `text` is not null-terminated.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelk::codec;
  std::span<const std::uint8_t> bytes(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Only readability is checked here, since Top defines no equality.
  if (auto v = from_cbor<fuzz::Top>(bytes)) {
    auto again = from_cbor<fuzz::Top>(to_cbor(*v));
    if (!again) std::abort();
  }
  // CBOR can carry NaN, which is unequal to itself, so comparing the two values could fail on a
  // correct round trip.
  if (auto v = from_cbor<nlohmann::json>(bytes)) {
    if (!from_cbor<nlohmann::json>(to_cbor(*v))) std::abort();
  }
  if (auto v = from_json<fuzz::Top>(text)) {
    if (!from_json<fuzz::Top>(to_json(*v))) std::abort();
  }
  // JSON text has no NaN, so here the second value must also equal the first.
  if (auto v = from_json<nlohmann::json>(text)) {
    auto again = from_json<nlohmann::json>(to_json(*v));
    if (!again || *again != *v) std::abort();
  }
  // Writing can itself fail in this format, and failing to write a value that was just read counts
  // as a finding too.
  if (auto v = from_toml<fuzz::Top>(text)) {
    auto written = to_toml(*v);
    if (!written || !from_toml<fuzz::Top>(*written)) std::abort();
  }
  if (auto v = from_yaml<fuzz::Top>(text)) {
    auto written = to_yaml(*v);
    if (!written || !from_yaml<fuzz::Top>(*written)) std::abort();
  }
  return 0;
}
