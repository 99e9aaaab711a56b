/*
 * Sends one filled TaskRow through JSON text and through CBOR and back, checking the exact text
 * and the free-form input member.
 */
#include <gtest/gtest.h>

#include "codec/codec.h"
#include "sample_types.h"

namespace zelk::codec::sample {
namespace {

TEST(CodecSmoke, RoundTrip) {
  TaskRow row{"t1",  "p1", 3,    std::nullopt,
              {"a"}, true, 0.5f, nlohmann::json{{"b", 1}, {"a", nullptr}}};
  std::string j = to_json(row);
  EXPECT_EQ(
      j,
      R"({"taskId":"t1","peerId":"p1","attempts":3,"tags":["a"],"urgent":true,"score":0.5,"input":{"a":null,"b":1}})");
  auto back = from_json<TaskRow>(j);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->input, row.input);
  auto cb = to_cbor(row);
  auto back2 = from_cbor<TaskRow>(cb);
  ASSERT_TRUE(back2) << back2.error().message();
  // The null that JSON kept under "a" comes back from CBOR as an empty array.
  EXPECT_EQ(back2->input["a"], nlohmann::json::array());
}

}  // namespace
}  // namespace zelk::codec::sample
