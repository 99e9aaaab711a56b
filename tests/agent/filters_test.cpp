/*
 * Checks two filters that pull entries one at a time from a source: one yields the tokens whose
 * age exceeds a time to live, the other the texts that parse as peer ids. Both pass over what does
 * not fit and answer with nothing at the end. The single decisions behind them, outlived and
 * parse_peer_id_text, are also tested directly at their limits.
 */
#include <gtest/gtest.h>

#include "agent/filters.h"
#include "p2p/base58.h"
#include "p2p/keys.h"

namespace zelk::agent::filters {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ExpiredTokens, OnlyEntriesOlderThanTheTimeToLiveAreYielded) {
  const MonoInstant sweep = MonoInstant{} + seconds(1000);
  const Ttl ttl{10, 0};
  // An age of exactly 10 seconds stays and one nanosecond more goes. A stamp after the sweep is
  // kept as well, and the results keep the order of the walk.
  std::vector<StampedToken> entries = {{"equal", sweep - seconds(10)},
                                       {"older", sweep - seconds(10) - nanoseconds(1)},
                                       {"young", sweep - seconds(3)},
                                       {"later", sweep + seconds(1)},
                                       {"oldest", sweep - seconds(500)}};
  std::size_t i = 0;
  auto walk = [&]() -> std::optional<StampedToken> {
    if (i == entries.size()) return std::nullopt;
    return entries[i++];
  };
  std::vector<std::string> out;
  while (auto t = next_expired_token(walk, sweep, ttl)) out.push_back(*t);
  EXPECT_EQ(out, (std::vector<std::string>{"older", "oldest"}));

  EXPECT_TRUE(outlived(sweep - nanoseconds(1), sweep, {0, 0}));
  EXPECT_FALSE(outlived(sweep, sweep, {0, 0}));
  EXPECT_FALSE(outlived(sweep - seconds(1) - nanoseconds(5), sweep, {1, 5}));
  EXPECT_TRUE(outlived(sweep - seconds(1) - nanoseconds(6), sweep, {1, 5}));
  // So many seconds do not fit into 64-bit nanoseconds, which end near 9.2 billion seconds, so a
  // plain conversion would overflow.
  EXPECT_FALSE(outlived(sweep - seconds(2), sweep, {1'000'000'000'000, 0}));
}

std::string multihash_text(std::vector<std::uint8_t> bytes) {
  return p2p::base58_encode(bytes);
}

TEST(PeerIdTexts, OnlyTextsOfOnePeerIdMultihashPass) {
  const std::string real = p2p::Keypair::generate().peer_id().to_string();
  // A multihash is a code, a digest length and the digest, so 2 + 36 gives 38 bytes.
  std::vector<std::uint8_t> identity36 = {0x00, 36};
  identity36.resize(38, 7);
  std::vector<std::uint8_t> sha256 = {0x12, 32};
  sha256.resize(34, 9);
  std::vector<std::uint8_t> identity43 = {0x00, 43};
  identity43.resize(45, 1);
  std::vector<std::uint8_t> code13 = {0x13, 32};
  code13.resize(34, 1);
  std::vector<std::uint8_t> trailing = sha256;
  trailing.push_back(0);
  std::vector<std::uint8_t> long_length = {0x12, 0x80, 0x01};  // 128 digest bytes claimed
  long_length.resize(131, 1);

  EXPECT_EQ(multihash_text(identity36).size(), 52u);
  EXPECT_EQ(multihash_text(sha256).size(), 46u);
  struct Case {
    std::string text;
    bool passes;
  };
  // The text 11 is base58 for two zero bytes, an identity hash with an empty digest, and passes; O
  // is not in the base58 alphabet.
  for (const Case& c :
       {Case{real, true}, Case{multihash_text(identity36), true},
        Case{multihash_text(sha256), true}, Case{"11", true},
        Case{multihash_text(identity43), false}, Case{multihash_text(code13), false},
        Case{multihash_text(trailing), false}, Case{multihash_text(long_length), false},
        Case{"", false}, Case{real + " ", false}, Case{"O" + real.substr(1), false},
        Case{multihash_text({0x80, 0x00, 0x00}), false}})
    EXPECT_EQ(parse_peer_id_text(c.text).has_value(), c.passes) << c.text;

  ParsedPeerIds walk({"", real + " ", "0OIl", real, "11", "nope!"});
  std::vector<std::string> out;
  while (auto id = walk.next()) out.push_back(id->to_string());
  EXPECT_EQ(out, (std::vector<std::string>{real, "11"}));
  EXPECT_FALSE(walk.next());
}

}  // namespace
}  // namespace zelk::agent::filters
