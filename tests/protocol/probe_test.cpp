/*
 * Checks the answers to vector probes and protocol checks, using a lister whose capabilities the
 * test sets directly. A probe's version is judged first, then whether there are capabilities to
 * offer; a protocol check filters by id and cuts the list.
 */
#include <gtest/gtest.h>

#include "protocol/probe.h"
#include "support/scoped_env.h"

namespace zelk::protocol::probe {
namespace {

struct Lister : CapabilityLister {
  std::vector<CapabilityDescriptor> caps;
  std::vector<CapabilityDescriptor> descriptors() const override { return caps; }
};

CapabilityDescriptor desc(std::string id) {
  CapabilityDescriptor d;
  d.id = std::move(id);
  return d;
}

TEST(VectorProbe, MajorVersionDecidesAndCapsDecideAcceptance) {
  // Unsets the variable so that the default stub-v1 is expected whatever the outer environment
  // holds.
  test::ScopedEnv model("ZELK_MODEL_VERSION", std::nullopt);
  Lister none;
  Lister some;
  some.caps = {desc("a"), desc("b")};
  VectorProbe p;
  for (const char* compatible : {"1.9.9", "v1"}) {
    p.protocol_version = compatible;
    auto r = answer_vector_probe(p, some);
    EXPECT_TRUE(r.accepted);
    EXPECT_FLOAT_EQ(r.similarity, 0.99f);
    EXPECT_EQ(r.capability_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.model_version, "stub-v1");
    EXPECT_EQ(r.protocol_version, "1.0.0");
  }
  // An empty or non-numeric version is a mismatch too, and the ids stay empty although the lister
  // has two.
  for (const char* other : {"2.0.0", "", "abc"}) {
    p.protocol_version = other;
    auto r = answer_vector_probe(p, some);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.rejected_reason, "protocol-version-mismatch (need 1.0.0)");
    EXPECT_EQ(r.model_version, "n/a");
    EXPECT_TRUE(r.capability_ids.empty());
  }
  // An absent version is not a mismatch: the rejection here comes from the empty lister and reads
  // threshold.
  p.protocol_version.reset();
  test::ScopedEnv set("ZELK_MODEL_VERSION", "m7");
  auto r = answer_vector_probe(p, none);
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.rejected_reason, "threshold");
  EXPECT_EQ(r.model_version, "m7");
}

TEST(ProtocolCheck, FiltersByIdAndKeepsTheFirstK) {
  Lister l;
  for (int i = 0; i < 7; ++i) l.caps.push_back(desc("c" + std::to_string(i)));
  // Eight entries, with c1 twice: the default limit cuts them to five, and filtering by c1 keeps
  // both.
  l.caps.push_back(desc("c1"));
  EXPECT_EQ(answer_protocol_check(std::nullopt, std::nullopt, l).size(), 5u);
  EXPECT_EQ(answer_protocol_check(std::nullopt, 0u, l).size(), 0u);
  EXPECT_EQ(answer_protocol_check("c1", std::nullopt, l).size(), 2u);
  EXPECT_EQ(answer_protocol_check("C1", std::nullopt, l).size(), 0u);
}

}  // namespace
}  // namespace zelk::protocol::probe
