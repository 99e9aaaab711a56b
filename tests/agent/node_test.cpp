// How log lines name the node's access level, and the node's set of caps with their derived
// tags.
#include "agent/node.h"

#include <gtest/gtest.h>

#include "agent/breaker.h"

namespace zelk::agent::node {
namespace {

using nlohmann::json;

TEST(NodeVisibility, DisplayText) {
  EXPECT_EQ(display(NodeVisibility::public_), "Public");
  EXPECT_EQ(display(NodeVisibility::gated), "Gated");
  EXPECT_EQ(display(NodeVisibility::unlisted), "Unlisted");
}

// A cap with a fixed descriptor, its own derived tags optional.
class TaggedCap : public capability::Capability {
 public:
  TaggedCap(std::string id, std::string short_description,
            std::optional<protocol::DerivedTags> own = std::nullopt) {
    d_.id = std::move(id);
    d_.short_description = std::move(short_description);
    d_.derived_tags = std::move(own);
  }
  const protocol::CapabilityDescriptor& descriptor() const override { return d_; }
  boost::asio::awaitable<capability::ExecResult> execute(json) const override {
    co_return capability::ExecOutput{d_.short_description, {}, std::nullopt, std::nullopt, {}};
  }

 private:
  protocol::CapabilityDescriptor d_;
};

protocol::DerivedTags tags(std::string can_do) {
  protocol::DerivedTags t;
  t.can_do = {std::move(can_do)};
  return t;
}

// The listed descriptors by id: short description and the first "canDo" of their tags.
std::map<std::string, std::pair<std::string, std::string>> listing(const CapabilitySet& caps) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const auto& d : caps.descriptors())
    out[d.id] = {d.short_description, d.derived_tags && !d.derived_tags->can_do.empty()
                                          ? d.derived_tags->can_do[0]
                                          : ""};
  return out;
}

TEST(CapabilitySet, StoredTagsOverlayTheDescriptorsOwn) {
  CapabilitySet caps;
  EXPECT_TRUE(caps.descriptors().empty());
  // Tags stored before the cap registers show as soon as it does.
  caps.set_derived_tags("a", tags("stored-a"));
  caps.register_capability(std::make_shared<TaggedCap>("a", "A", tags("own-a")));
  caps.register_capability(std::make_shared<TaggedCap>("b", "B", tags("own-b")));
  caps.register_capability(std::make_shared<TaggedCap>("c", "C"));
  using L = std::map<std::string, std::pair<std::string, std::string>>;
  EXPECT_EQ(listing(caps), (L{{"a", {"A", "stored-a"}}, {"b", {"B", "own-b"}}, {"c", {"C", ""}}}));
  caps.set_derived_tags("b", tags("stored-b"));
  caps.set_derived_tags("c", tags("stored-c"));
  EXPECT_EQ(listing(caps),
            (L{{"a", {"A", "stored-a"}}, {"b", {"B", "stored-b"}}, {"c", {"C", "stored-c"}}}));
  // Removed tags: the descriptor's own again.
  caps.derived_tags()->remove("b");
  EXPECT_EQ(listing(caps)["b"], (std::pair<std::string, std::string>{"B", "own-b"}));
}

TEST(CapabilitySet, ReRegisteringReplacesAndUnregisteringClearsTagsAndBreakerEntry) {
  CapabilitySet caps;
  caps.register_capability(std::make_shared<TaggedCap>("x", "first"));
  capability::CapabilityPtr held = caps.get("x");
  caps.set_derived_tags("x", tags("t"));
  caps.register_capability(std::make_shared<TaggedCap>("x", "second"));
  EXPECT_EQ(caps.get("x")->descriptor().short_description, "second");
  EXPECT_EQ(held->descriptor().short_description, "first");  // a holder keeps the old one
  EXPECT_EQ(listing(caps)["x"].second, "t");                 // tags survive re-registration

  // No breaker attached yet: only the two maps change.
  EXPECT_TRUE(caps.unregister_capability("x"));
  EXPECT_FALSE(caps.get("x"));
  EXPECT_FALSE(caps.derived_tags()->get("x"));
  EXPECT_FALSE(caps.unregister_capability("x"));

  auto breaker = std::make_shared<breaker::CapBreaker>();
  caps.breaker_slot()->set(breaker);
  for (int i = 0; i < 7; ++i)
    breaker->note("gone", false, breaker::FailureClass::transport, now_utc());
  caps.set_derived_tags("gone", tags("stale"));
  // Not registered: false, yet its stale tags and breaker entry go.
  EXPECT_FALSE(caps.unregister_capability("gone"));
  EXPECT_FALSE(caps.derived_tags()->get("gone"));
  EXPECT_FALSE(breaker->entry("gone"));
}

}  // namespace
}  // namespace zelk::agent::node
