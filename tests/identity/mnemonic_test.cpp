/*
 * Checks the way from raw entropy to words, from words to a 64-byte seed, and from a seed and a
 * derivation path to an Ed25519 key pair. Fixed vectors pin these stages separately, so a failure
 * points to one of them, while the tests of refused phrases, white space and passphrases go
 * through keypair_from_mnemonic, which joins the stages in one call. Keys and seeds are compared
 * as hex text, and path and phrase errors by their full message, so a change of wording must be
 * made here too. The tests share constants but no mutable state, so their order does not matter.
 */
#include "identity/mnemonic.h"

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "identity/detail/mnemonic_words.h"

namespace zelk::identity::mnemonic {
namespace {

// Entropy and seed are lowercase hex, and the words are joined by single spaces, because the test
// compares them as exact text. Entropy of 16, 24 or 32 bytes gives 12, 18 or 24 words: 128 bits
// plus 4 checksum bits make 132, which is 12 groups of 11.
struct Bip39Vector {
  const char* entropy;
  const char* words;
  // 128 hex digits for 64 bytes. It depends on the passphrase as well as on the words, so it holds
  // for the table's passphrase and no other.
  const char* seed;
};
// Here the seed is the raw input of the derivation, 16 or 64 bytes in these rows, with no phrase
// or passphrase behind it. The two expected keys are 32 bytes each, written as 64 hex digits
// without a prefix byte.
struct Slip10Vector {
  const char* seed;
  // The segments carry the hardened mark, since Ed25519 derivation has no other kind. The largest
  // index used, 2147483647, is 2^31 - 1, the last one a path may hold.
  const char* path;
  const char* secret;
  const char* public_key;
};

// The standard English mnemonic test vectors (passphrase "TREZOR"): entropy, words, seed.
const Bip39Vector kBip39Vectors[] = {
    {"00000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "about",
     "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2cf"
     "141630c7a3c4ab7c81b2f001698e7463b04"},
    {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
     "legal winner thank year wave sausage worth useful legal winner thank yellow",
     "2e8905819b8723fe2c1d161860e5ee1830318dbf49a83bd451cfb8440c28bd6fa457fe1296106559a3c80937a1c10"
     "69be3a3a5bd381ee6260e8d9739fce1f607"},
    {"80808080808080808080808080808080",
     "letter advice cage absurd amount doctor acoustic avoid letter advice cage above",
     "d71de856f81a8acc65e6fc851a38d4d7ec216fd0796d0a6827a3ad6ed5511a30fa280f12eb2e47ed2ac03b5c462a0"
     "358d18d69fe4f985ec81778c1b370b652a8"},
    {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
     "ac27495480225222079d7be181583751e86f571027b0497b5b5d11218e0a8a13332572917f0f8e5a589620c6f15b1"
     "1c61dee327651a14c34e18231052e48c069"},
    {"000000000000000000000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "abandon abandon abandon abandon abandon abandon agent",
     "035895f2f481b1b0f01fcf8c289c794660b289981a78f8106447707fdd9666ca06da5a9a565181599b79f53b844d8"
     "a71dd9f439c52a3d7b3e8a79c906ac845fa"},
    {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
     "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth "
     "useful legal will",
     "f2b94508732bcbacbcc020faefecfc89feafa6649a5491b8c952cede496c214a0c7b3c392d168748f2d4a612bada0"
     "753b52a1c7ac53c1e93abd5c6320b9e95dd"},
    {"808080808080808080808080808080808080808080808080",
     "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount "
     "doctor acoustic avoid letter always",
     "107d7c02a5aa6f38c58083ff74f04c607c2d2c0ecc55501dadd72d025b751bc27fe913ffb796f841c49b1d33b610c"
     "f0e91d3aa239027f5e99fe4ce9e5088cd65"},
    {"ffffffffffffffffffffffffffffffffffffffffffffffff",
     "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo when",
     "0cd6e5d827bb62eb8fc1e262254223817fd068a74b5b449cc2f667c3f1f985a76379b43348d952e2265b4cd129090"
     "758b3e3c2c49103b5051aac2eaeb890a528"},
    {"0000000000000000000000000000000000000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "abandon art",
     "bda85446c68413707090a52022edd26a1c9462295029f2e60cd7c4f2bbd3097170af7a4d73245cafa9c3cca8d561a"
     "7c3de6f5d4a10be8ed2a5e608d68f92fcc8"},
    {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
     "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth "
     "useful legal winner thank year wave sausage worth title",
     "bc09fca1804f7e69da93c2f2028eb238c227f2e9dda30cd63699232578480a4021b146ad717fbb7e451ce9eb835f4"
     "3620bf5c514db0f8add49f5d121449d3e87"},
    {"8080808080808080808080808080808080808080808080808080808080808080",
     "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount "
     "doctor acoustic avoid letter advice cage absurd amount doctor acoustic bless",
     "c0c519bd0e91a2ed54357d9d1ebef6f5af218a153624cf4f2da911a0ed8f7a09e2ef61af0aca007096df430022f7a"
     "2b6fb91661a9589097069720d015e4e982f"},
    {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo "
     "vote",
     "dd48c104698c30cfe2b6142103248622fb7bb0ff692eebb00089b32d22484e1613912f0a5b694407be899ffd31ed3"
     "992c456cdf60f5d4564b8ba3f05a69890ad"},
    {"9e885d952ad362caeb4efe34a8e91bd2",
     "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic",
     "274ddc525802f7c828d8ef7ddbcdc5304e87ac3535913611fbbfa986d0c9e5476c91689f9c8a54fd55bd38606aa6a"
     "8595ad213d4c9c9f9aca3fb217069a41028"},
    {"6610b25967cdcca9d59875f5cb50b0ea75433311869e930b",
     "gravity machine north sort system female filter attitude volume fold club stay feature "
     "office ecology stable narrow fog",
     "628c3827a8823298ee685db84f55caa34b5cc195a778e52d45f59bcf75aba68e4d7590e101dc414bc1bbd5737666f"
     "bbef35d1f1903953b66624f910feef245ac"},
    {"68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c",
     "hamster diagram private dutch cause delay private meat slide toddler razor book happy fancy "
     "gospel tennis maple dilemma loan word shrug inflict delay length",
     "64c87cde7e12ecf6704ab95bb1408bef047c22db4cc7491c4271d170a1b213d20b385bc1588d9c7b38f1b39d41566"
     "5b8a9030c9ec653d75e65f847d8fc1fc440"},
    {"c0ba5a8e914111210f2bd131f3d5e08d",
     "scheme spot photo card baby mountain device kick cradle pact join borrow",
     "ea725895aaae8d4c1cf682c1bfd2d358d52ed9f0f0591131b559e2724bb234fca05aa9c02c57407e04ee9dc3b454a"
     "a63fbff483a8b11de949624b9f1831a9612"},
    {"6d9be1ee6ebd27a258115aad99b7317b9c8d28b6d76431c3",
     "horn tenant knee talent sponsor spell gate clip pulse soap slush warm silver nephew swap "
     "uncle crack brave",
     "fd579828af3da1d32544ce4db5c73d53fc8acc4ddb1e3b251a31179cdb71e853c56d2fcb11aed39898ce6c34b10b5"
     "382772db8796e52837b54468aeb312cfc3d"},
    {"9f6a2878b2520799a44ef18bc7df394e7061a224d2c33cd015b157d746869863",
     "panda eyebrow bullet gorilla call smoke muffin taste mesh discover soft ostrich alcohol "
     "speed nation flash devote level hobby quick inner drive ghost inside",
     "72be8e052fc4919d2adf28d5306b5474b0069df35b02303de8c1729c9538dbb6fc2d731d5f832193cd9fb6aeecbc4"
     "69594a70e3dd50811b5067f3b88b28c3e8d"},
    {"23db8160a31d3e0dca3688ed941adbf3",
     "cat swing flag economy stadium alone churn speed unique patch report train",
     "deb5f45449e615feff5640f2e49f933ff51895de3b4381832b3139941c57b59205a42480c52175b6efcffaa58a250"
     "3887c1e8b363a707256bdd2b587b46541f5"},
    {"8197a4a47f0425faeaa69deebc05ca29c0a5b5cc76ceacc0",
     "light rule cinnamon wrap drastic word pride squirrel upgrade then income fatal apart sustain "
     "crack supply proud access",
     "4cbdff1ca2db800fd61cae72a57475fdc6bab03e441fd63f96dabd1f183ef5b782925f00105f318309a7e9c3ea696"
     "7c7801e46c8a58082674c860a37b93eda02"},
    {"066dca1a2bb7e8a1db2832148ce9933eea0f3ac9548d793112d9a95c9407efad",
     "all hour make first leader extend hole alien behind guard gospel lava path output census "
     "museum junior mass reopen famous sing advance salt reform",
     "26e975ec644423f4a4c4f4215ef09b4bd7ef924e85d1d17c4cf3f136c2863cf6df0a475045652c57eb5fb41513ca2"
     "a2d67722b77e954b4b3fc11f7590449191d"},
    {"f30f8c1da665478f49b001d94c5fc452",
     "vessel ladder alter error federal sibling chat ability sun glass valve picture",
     "2aaa9242daafcee6aa9d7269f17d4efe271e1b9a529178d7dc139cd18747090bf9d60295d0ce74309a78852a9caad"
     "f0af48aae1c6253839624076224374bc63f"},
    {"c10ec20dc3cd9f652c7fac2f1230f7a3c828389a14392f05",
     "scissors invite lock maple supreme raw rapid void congress muscle digital elegant little "
     "brisk hair mango congress clump",
     "7b4a10be9d98e6cba265566db7f136718e1398c71cb581e1b2f464cac1ceedf4f3e274dc270003c670ad8d02c4558"
     "b2f8e39edea2775c9e232c7cb798b069e88"},
    {"f585c11aec520db57dd353c69554b21a89b20fb0650966fa0a9d6f74fd989d8f",
     "void come effort suffer camp survey warrior heavy shoot primary clutch crush open amazing "
     "screen patrol group space point ten exist slush involve unfold",
     "01f5bced59dec48e362f2c45b5de68b9fd6c92c6634f44d6d40aab69056506f0e35524a518034ddc1192e1dacd32c"
     "1ed3eaa3c3b131c88ed8e7e54c49a5d0998"},
};

// SLIP-10's Ed25519 test vectors: seed, path, secret key, public key.
const Slip10Vector kSlip10Vectors[] = {
    {"000102030405060708090a0b0c0d0e0f", "m",
     "2b4be7f19ee27bbf30c667b642d5f4aa69fd169872f8fc3059c08ebae2eb19e7",
     "a4b2856bfec510abab89753fac1ac0e1112364e7d250545963f135f2a33188ed"},
    {"000102030405060708090a0b0c0d0e0f", "m/0'",
     "68e0fe46dfb67e368c75379acec591dad19df3cde26e63b93a8e704f1dade7a3",
     "8c8a13df77a28f3445213a0f432fde644acaa215fc72dcdf300d5efaa85d350c"},
    {"000102030405060708090a0b0c0d0e0f", "m/0'/1'",
     "b1d0bad404bf35da785a64ca1ac54b2617211d2777696fbffaf208f746ae84f2",
     "1932a5270f335bed617d5b935c80aedb1a35bd9fc1e31acafd5372c30f5c1187"},
    {"000102030405060708090a0b0c0d0e0f", "m/0'/1'/2'",
     "92a5b23c0b8a99e37d07df3fb9966917f5d06e02ddbd909c7e184371463e9fc9",
     "ae98736566d30ed0e9d2f4486a64bc95740d89c7db33f52121f8ea8f76ff0fc1"},
    {"000102030405060708090a0b0c0d0e0f", "m/0'/1'/2'/2'",
     "30d1dc7e5fc04c31219ab25a27ae00b50f6fd66622f6e9c913253d6511d1e662",
     "8abae2d66361c879b900d204ad2cc4984fa2aa344dd7ddc46007329ac76c429c"},
    {"000102030405060708090a0b0c0d0e0f", "m/0'/1'/2'/2'/1000000000'",
     "8f94d394a8e8fd6b1bc2f3f49f5c47e385281d5c17e65324b0f62483e37e8793",
     "3c24da049451555d51a7014a37337aa4e12d41e485abccfa46b47dfb2af54b7a"},
    {"fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a8784817e7b787"
     "5726f6c696663605d5a5754514e4b484542",
     "m", "171cb88b1b3c1db25add599712e36245d75bc65a1a5c9e18d76f9f2b1eab4012",
     "8fe9693f8fa62a4305a140b9764c5ee01e455963744fe18204b4fb948249308a"},
    {"fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a8784817e7b787"
     "5726f6c696663605d5a5754514e4b484542",
     "m/0'", "1559eb2bbec5790b0c65d8693e4d0875b1747f4970ae8b650486ed7470845635",
     "86fab68dcb57aa196c77c5f264f215a112c22a912c10d123b0d03c3c28ef1037"},
    {"fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a8784817e7b787"
     "5726f6c696663605d5a5754514e4b484542",
     "m/0'/2147483647'", "ea4f5bfe8694d8bb74b7b59404632fd5968b774ed545e810de9c32a4fb4192f4",
     "5ba3b9ac6e90e83effcd25ac4e58a1365a9e35a3d3ae5eb07b9e4d90bcf7506d"},
    {"fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a8784817e7b787"
     "5726f6c696663605d5a5754514e4b484542",
     "m/0'/2147483647'/1'", "3757c7577170179c7868353ada796c839135b3d30554bbb74a4b1e4a5a58505c",
     "2e66aa57069c86cc18249aecf5cb5a9cebbfd6fadeab056254763874a9352b45"},
    {"fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a8784817e7b787"
     "5726f6c696663605d5a5754514e4b484542",
     "m/0'/2147483647'/1'/2147483646'",
     "5837736c89570de861ebc173b1086da4f505d4adb387c6a1b1342d5e4ac9ec72",
     "e33c0f7d81d843c572275f287498e8d408654fdf0d1e065b84e2e6f157aab09b"},
    {"fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a8784817e7b787"
     "5726f6c696663605d5a5754514e4b484542",
     "m/0'/2147483647'/1'/2147483646'/2'",
     "551d333177df541ad876a60ea71f00447931c0a9da16f227c11ea080d7391b8d",
     "47150c75db263559a70d5778bf36abbab30fb061ad69f69ece61a72b0cfa4fc0"},
};

// Has the same words as the second vector above, so its checksum is known to be right. The tests
// below use it as the valid phrase that they alter or respace.
constexpr char kWords12[] =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";
// One message covers a wrong count, an unknown word, a bad checksum and broken UTF-8, so callers
// cannot tell these apart by the text.
constexpr char kInvalidMnemonic[] = "[mnemonic] invalid mnemonic (wrong word or bad checksum)";

// Taking a span lets seeds, secret keys and public keys go through one helper, whichever
// contiguous container holds the bytes.
std::string hex_of(std::span<const std::uint8_t> b) {
  return hex_encode(b);
}

// Pins the properties that the conversion relies on: the exact length, words that can be told
// apart after splitting a phrase, and sorted order.
TEST(MnemonicWords, StandardListIsBuiltIn) {
  const auto& words = detail::kEnglishWords;
  EXPECT_EQ(words.front(), "abandon");
  // A fixed point in the middle, besides the first and last words: an entry lost or added in the
  // lower half would shift this one.
  EXPECT_EQ(words[1024], "length");
  EXPECT_EQ(words.back(), "zoo");
  // 2048 is 2^11, so an 11-bit group from the entropy and checksum has exactly one word, with no
  // index out of range and no word left over.
  ASSERT_EQ(words.size(), 2048u);
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_FALSE(words[i].empty()) << i;
    // A phrase is split at white space, so a word with a space or newline inside could not be
    // matched again.
    EXPECT_EQ(words[i].find_first_of(" \n"), std::string_view::npos) << i;
    if (i > 0) {  // lookups search it
      // Strictly less, so a repeated word fails as well as a misplaced one. Comparing neighbours
      // is enough to prove the order of the whole list.
      EXPECT_LT(words[i - 1], words[i]) << i;
    }
  }
}

// The two directions are checked independently, so the seed check does not rely on the generated
// words. For 16 zero bytes, the first eleven groups are 0, "abandon"; the last holds 7 zero bits
// and the 4 checksum bits 0011, which is index 3, "about".
TEST(Mnemonic, StandardVectorsGiveTheirSeedsAndWords) {
  for (const auto& v : kBip39Vectors) {
    auto seed = seed_from_mnemonic(v.words, "TREZOR");
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a seed.
    ASSERT_TRUE(seed) << v.words << ": " << seed.error().message();
    EXPECT_EQ(hex_of(*seed), v.seed) << v.words;
    // The decoded entropy is dereferenced without a check, so a new row must hold valid hex with
    // an even number of digits.
    auto words = mnemonic_from_entropy(*hex_decode(v.entropy));
    ASSERT_TRUE(words);
    EXPECT_EQ(*words, v.words);
  }
}

// Every row derives again from its own seed, not from the row before. As the paths grow by one
// segment at a time within a seed, the first row that fails shows the depth at which derivation
// goes wrong.
TEST(Mnemonic, Slip10Ed25519Vectors) {
  for (const auto& v : kSlip10Vectors) {
    auto key = keypair_from_seed(*hex_decode(v.seed), v.path);
    ASSERT_TRUE(key) << v.path << ": " << key.error().message();
    // This seed() is the 32-byte secret of the derived key, not the input seed in v.seed.
    EXPECT_EQ(hex_of(key->seed()), v.secret) << v.path;
    EXPECT_EQ(hex_of(key->public_key().bytes()), v.public_key) << v.path;
  }
}

// Pins how loosely the path text is read. Tightening the parser would make paths that work today
// fail, and reading them differently would lead to other keys without an error.
TEST(Mnemonic, PathsThatDeriveAlike) {
  const auto seed = *hex_decode("000102030405060708090a0b0c0d0e0f");
  // Uses EXPECT because a lambda that returns a value cannot use ASSERT. Two failing paths would
  // both give an empty string and compare equal, but the EXPECT inside has failed the test by
  // then.
  auto hex_key = [&](std::string_view path) {
    auto key = keypair_from_seed(seed, path);
    EXPECT_TRUE(key) << path << ": " << key.error().message();
    return key ? hex_of(key->seed()) : std::string();
  };
  // A path with no segments yields the master key, the same value as in the first SLIP-10 row.
  // This ties the comparisons below to a known result.
  EXPECT_EQ(hex_key("m"), "2b4be7f19ee27bbf30c667b642d5f4aa69fd169872f8fc3059c08ebae2eb19e7");
  // A plus sign before the digits is accepted, but a sign with no digits is refused in
  // PathFailures.
  EXPECT_EQ(hex_key("m/+7'"), hex_key("m/7'"));
  // Empty segments are skipped, both between two slashes and after a final one. "m/'" is a
  // different case: its segment is not empty but has a mark without a number, and it is refused.
  EXPECT_EQ(hex_key("m//7'"), hex_key("m/7'"));
  EXPECT_EQ(hex_key("m/7'/"), hex_key("m/7'"));
  // What follows the leading m in the first segment is ignored, here the x. The m itself is
  // case-sensitive, as "M/0'" is refused below.
  EXPECT_EQ(hex_key("mx/0'"), hex_key("m/0'"));
  EXPECT_EQ(hex_key("m/007'"), hex_key("m/7'"));
  // The one inequality here shows that the helper does tell paths apart. It would also fail if
  // both derivations failed, as both sides would then be empty strings.
  EXPECT_NE(hex_key(kDefaultPath), hex_key("m/44'/9999'/0'/0'"));
}

TEST(Mnemonic, PathFailures) {
  const auto seed = *hex_decode("000102030405060708090a0b0c0d0e0f");
  // Ends with an opening quote: the offending segment goes between this and the next string. For
  // "m/44/0'" the text reads: got "44", then a dash and the advice to append the mark.
  const std::string hardened_only =
      "[mnemonic] Ed25519 SLIP-10 only supports hardened derivation, got \"";
  const std::string append = "\" \u2014 append '";
  // Holds std::string and not const char*, because some of the expected messages are put together
  // at run time.
  struct Case {
    std::string path, error;
  };
  // Segments are read from left to right and the first bad one is reported: in "m/0'/1/x" the 1
  // lacks its mark, so x is not reached. 2147483648 is 2^31, one past the top index, and gets the
  // range message; 4294967296 is 2^32, too big for 32 bits, and gets the plain one. Spaces are not
  // trimmed. A wrong start is reported with the whole path, not a segment.
  for (const Case& c : {
           Case{"m/44/0'", hardened_only + "44" + append},
           Case{"m/0h", hardened_only + "0h" + append},
           Case{"m/0'/1/x", hardened_only + "1" + append},
           Case{"m/2147483648'", "[mnemonic] invalid path segment (>= 2^31): 2147483648'"},
           Case{"m/4294967296'", "[mnemonic] invalid path segment: 4294967296'"},
           Case{"m/-1'", "[mnemonic] invalid path segment: -1'"},
           Case{"m/'", "[mnemonic] invalid path segment: '"},
           Case{"m/+'", "[mnemonic] invalid path segment: +'"},
           Case{"m/1 '", "[mnemonic] invalid path segment: 1 '"},
           Case{"M/0'", "[mnemonic] derivation path must start with \"m\": M/0'"},
           Case{"0'/1'", "[mnemonic] derivation path must start with \"m\": 0'/1'"},
           Case{"", "[mnemonic] derivation path must start with \"m\": "},
       }) {
    auto key = keypair_from_seed(seed, c.path);
    ASSERT_FALSE(key) << c.path;
    EXPECT_EQ(key.error().message(), c.error);
  }
}

TEST(Mnemonic, RefusesWrongWordsCountsAndChecksums) {
  const std::string twelve = kWords12;
  // In the first phrase only the checksum is wrong. The last word holds 7 entropy bits and 4
  // checksum bits; "yellow" is 2040 and "zoo" 2047, so the entropy bits stay 1111111 and the
  // checksum goes from 8 to 15. The next two have 11 and 13 words. The rest show that upper case
  // is not folded, that neither a shortened nor a lengthened word matches, and that an empty
  // phrase and a byte that is not UTF-8 are refused with the same error.
  for (const std::string& words : {
           std::string("legal winner thank year wave sausage worth useful legal winner thank zoo"),
           std::string("legal winner thank year wave sausage worth useful legal winner thank"),
           twelve + " yellow",
           std::string(
               "LEGAL WINNER THANK YEAR WAVE SAUSAGE WORTH USEFUL LEGAL WINNER THANK YELLOW"),
           std::string("legal winner thank year wave sausage worth useful legal winner thank yel"),
           std::string("legal winner thank year wave sausage worth useful legal winner thank "
                       "yellowy"),
           std::string(""),
           std::string("legal winner \xff"),
       }) {
    // The phrase is checked before the path, which is wrong here too.
    auto key = keypair_from_mnemonic(words, "x", std::nullopt);
    ASSERT_FALSE(key) << words;
    EXPECT_EQ(key.error().message(), kInvalidMnemonic);
  }
}

TEST(Mnemonic, WhiteSpaceAndPassphrase) {
  // Runs the whole chain and returns the public key, so two inputs compare equal only if they lead
  // to the same seed. A failure is recorded here and gives an empty string.
  auto key_hex = [](std::string_view words, std::optional<std::string_view> pass) {
    auto key = keypair_from_mnemonic(words, kDefaultPath, pass);
    EXPECT_TRUE(key) << key.error().message();
    return key ? hex_of(key->public_key().bytes()) : std::string();
  };
  const std::string plain = key_hex(kWords12, std::nullopt);
  // Accepting the odd spacing is not enough. The seed is computed from the text of the phrase, so
  // the words must be joined again with single spaces first, or the same words would give another
  // key.
  EXPECT_EQ(key_hex("  legal  winner\tthank\nyear wave sausage worth useful legal winner "
                    "thank\r\n yellow \n",
                    std::nullopt),
            plain);
  // Compatibility forms of spaces normalize to a plain space.
  EXPECT_EQ(key_hex("legal\u3000winner thank year wave sausage worth useful legal winner thank "
                    "yellow",
                    std::nullopt),
            plain);
  EXPECT_EQ(key_hex(kWords12, ""), plain);
  // A passphrase has nothing to be checked against: another one gives no error but a different
  // valid key, so a typing mistake shows only as an unexpected key.
  EXPECT_NE(key_hex(kWords12, "TREZOR"), plain);
  // The passphrase is normalized: a precomposed and a decomposed accent are the same.
  EXPECT_EQ(key_hex(kWords12, "caf\u00e9"), key_hex(kWords12, "cafe\u0301"));
}

TEST(Mnemonic, EntropyLengths) {
  EXPECT_FALSE(mnemonic_from_entropy(Bytes(15)));
  EXPECT_FALSE(mnemonic_from_entropy(Bytes(17)));
  // 36 is a multiple of 4, unlike 15 and 17, so this length is refused for being over the limit of
  // 32 and not for its remainder.
  EXPECT_FALSE(mnemonic_from_entropy(Bytes(36)));
  auto words = mnemonic_from_entropy(Bytes(32, 0xff));
  ASSERT_TRUE(words);
  // Feeds the generated phrase back in, which shows that its checksum is accepted by the reading
  // side at the longest length.
  EXPECT_TRUE(seed_from_mnemonic(*words, std::nullopt));
}

}  // namespace
}  // namespace zelk::identity::mnemonic
