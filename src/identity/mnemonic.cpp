/*
 * Turns a recovery phrase into an Ed25519 key pair, and fresh entropy into a phrase.
 * seed_from_mnemonic normalizes the text, looks up its words, tests the checksum and stretches the
 * result into a 64-byte seed; keypair_from_seed then walks the path one HMAC per level, and
 * keypair_from_mnemonic chains the two. mnemonic_from_entropy goes the other way, sharing
 * BitWriter and bits_at with the checksum test so that both directions agree on bit order. Nothing
 * is kept between calls.
 */
#include "identity/mnemonic.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/crypto.h"
#include "identity/detail/mnemonic_words.h"

namespace zelk::identity::mnemonic {

namespace {

using detail::kEnglishWords;

constexpr char kInvalidMnemonic[] = "[mnemonic] invalid mnemonic (wrong word or bad checksum)";
// The constants from here down follow BIP-39 and SLIP-10; changing one makes existing phrases
// yield different keys or stop being accepted.
constexpr std::string_view kSaltPrefix = "mnemonic";
constexpr std::uint32_t kSeedRounds = 2048;
constexpr std::string_view kSlip10Curve = "ed25519 seed";
constexpr std::uint32_t kHardened = 0x80000000u;
constexpr int kBitsPerWord = 11;

// Wipes what it holds when it goes: normalized phrases, seeds, keys and chain codes.
struct Wiped {
  std::string text;
  ~Wiped() { crypto::wipe(text); }
};

// Unicode compatibility decomposition (NFKD); none for text that is not UTF-8.
std::optional<std::string> nfkd(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  // The length is passed explicitly, so the text needs no terminating NUL; a negative return is an
  // error code.
  const utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
      &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE));
  if (n < 0) return std::nullopt;
  std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  // The library allocated this buffer with malloc and it may hold a phrase, so it is wiped before
  // free() gives the memory back.
  crypto::wipe({out, static_cast<std::size_t>(n)});
  std::free(out);
  return result;
}

bool is_white_space(utf8proc_int32_t cp) {
  // U+0085 is a control character by category, so the separator test below would miss it.
  if (cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85) return true;
  const auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// The words of normalized text, split at runs of white space.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  // `start` is npos between words and otherwise the offset where the current word began, so
  // leading, trailing and repeated spaces yield no empty words. The returned views point into
  // `text`, which must outlive them.
  std::size_t start = std::string_view::npos, i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (len <= 0) len = 1;  // cannot happen after normalization; keep moving
    if (is_white_space(cp)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += static_cast<std::size_t>(len);
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::optional<std::uint32_t> word_index(std::string_view word) {
  // The list is sorted: binary search over the word indices.
  std::size_t lo = 0;
  std::size_t hi = kEnglishWords.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (kEnglishWords[mid] < word) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // `lo` is now the first entry not below `word`, or the end of the list, which must be ruled out
  // before indexing.
  if (lo == kEnglishWords.size() || kEnglishWords[lo] != word) return std::nullopt;
  return static_cast<std::uint32_t>(lo);
}

// Bits written most significant first.
struct BitWriter {
  std::vector<std::uint8_t> bytes;
  std::size_t bits = 0;
  // Appends the low `count` bits of `value`, adding a zero byte whenever the last one is full. On
  // an empty writer, put(5, 11) gives 0x00 0xa0: eight zero bits, then 101.
  void put(std::uint32_t value, int count) {
    for (int b = count - 1; b >= 0; --b) {
      if (bits % 8 == 0) bytes.push_back(0);
      if ((value >> b) & 1u) bytes.back() |= static_cast<std::uint8_t>(0x80u >> (bits % 8));
      ++bits;
    }
  }
  ~BitWriter() { crypto::wipe(bytes); }
};

// Reads `count` bits in the order BitWriter writes them; the caller keeps the range inside
// `bytes`. With `first` 128 and `count` 4 it returns the high half of byte 16.
std::uint32_t bits_at(std::span<const std::uint8_t> bytes, std::size_t first, int count) {
  std::uint32_t v = 0;
  for (int k = 0; k < count; ++k) {
    const std::size_t bit = first + static_cast<std::size_t>(k);
    v = (v << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
  }
  return v;
}

// Whether the words carry entropy followed by its checksum (the leading bits of its
// SHA-256 digest, one bit per 32 bits of entropy).
bool checksum_holds(const std::vector<std::uint32_t>& indexes) {
  BitWriter w;
  for (std::uint32_t index : indexes) w.put(index, kBitsPerWord);
  // Every 33 bits are 32 of entropy and one of checksum. 12 words make 132 bits: 4 of checksum and
  // 16 bytes of entropy; 24 words make 264: 8 and 32.
  const std::size_t checksum_bits = w.bits / 33;
  const std::size_t entropy_bytes = (w.bits - checksum_bits) / 8;
  const auto digest = crypto::sha256(std::span(w.bytes).first(entropy_bytes));
  return bits_at(digest, 0, static_cast<int>(checksum_bits)) ==
         bits_at(w.bytes, entropy_bytes * 8, static_cast<int>(checksum_bits));
}

// One level of a path: "<n>'" with n below 2^31 (an optional leading "+" allowed).
Result<std::uint32_t> parse_level(std::string_view piece) {
  if (piece.empty() || piece.back() != '\'')
    return Error("[mnemonic] Ed25519 SLIP-10 only supports hardened derivation, got \"" +
                     std::string(piece) + "\" \u2014 append '",
                 Errc::unsupported);
  std::string_view digits = piece.substr(0, piece.size() - 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const Error invalid("[mnemonic] invalid path segment: " + std::string(piece), Errc::invalid_data);
  if (digits.empty()) return invalid;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so `n` cannot overflow 64 bits. 2147483648 passes here and gets the
    // more exact message below; 4294967296 stops here.
    if (n > 0xffffffffu) return invalid;
  }
  if (n >= kHardened)
    return Error("[mnemonic] invalid path segment (>= 2^31): " + std::string(piece),
                 Errc::invalid_data);
  return static_cast<std::uint32_t>(n);
}

}  // namespace

Result<Seed> seed_from_mnemonic(std::string_view mnemonic,
                                std::optional<std::string_view> passphrase) {
  const Error invalid(kInvalidMnemonic, Errc::invalid_data);
  auto normalized = nfkd(mnemonic);
  if (!normalized) return invalid;
  Wiped phrase{std::move(*normalized)};
  const auto words = split_words(phrase.text);
  // checksum_holds relies on this: only a multiple of three words is a multiple of 33 bits.
  if (words.size() < 12 || words.size() > 24 || words.size() % 3 != 0) return invalid;
  std::vector<std::uint32_t> indexes;
  for (std::string_view word : words) {
    auto index = word_index(word);
    if (!index) return invalid;
    indexes.push_back(*index);
  }
  const bool valid = checksum_holds(indexes);
  std::fill(indexes.begin(), indexes.end(), 0u);
  if (!valid) return invalid;

  // The phrase is rebuilt with single spaces, so extra spaces or line breaks in the input do not
  // change the seed.
  Wiped password;
  for (std::string_view word : words) {
    if (!password.text.empty()) password.text += ' ';
    password.text += word;
  }
  // Normalized like the phrase, so that composed and decomposed spellings of the same passphrase
  // give the same salt.
  auto normalized_pass = nfkd(passphrase.value_or(""));
  if (!normalized_pass)
    return Error("[mnemonic] passphrase is not valid UTF-8", Errc::invalid_data);
  Wiped salt{std::string(kSaltPrefix) + *normalized_pass};
  crypto::wipe(*normalized_pass);

  Bytes derived =
      crypto::pbkdf2_hmac_sha512(as_bytes(password.text), as_bytes(salt.text), kSeedRounds, 64);
  Seed seed{};
  std::copy(derived.begin(), derived.end(), seed.begin());
  crypto::wipe(derived);
  return seed;
}

Result<p2p::Keypair> keypair_from_seed(std::span<const std::uint8_t> seed, std::string_view path) {
  if (path.empty() || path.front() != 'm')
    return Error("[mnemonic] derivation path must start with \"m\": " + std::string(path),
                 Errc::invalid_data);
  // Every level is checked before anything is derived; the first faulty one is reported.
  std::vector<std::uint32_t> levels;
  bool first = true;
  // `<=` lets the loop visit the empty piece after a trailing "/", which is then skipped; without
  // a further "/", `end` is the path's length and the next `start` ends the loop.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view piece = path.substr(start, end - start);
    start = end + 1;
    if (std::exchange(first, false) || piece.empty()) continue;  // "m" itself, and "//"
    levels.push_back(ZELK_TRY(parse_level(piece)));
  }

  // The first 32 bytes of a node are its key, the last 32 its chain code. The path "m" has no
  // levels and uses this master node as it is.
  crypto::Sha512 node = crypto::hmac_sha512(as_bytes(kSlip10Curve), seed);
  for (std::uint32_t level : levels) {
    // Input for a hardened child: a zero byte, the parent key, then the index in big-endian order,
    // 1 + 32 + 4 bytes. Level 44 becomes 0x8000002c, written as 80 00 00 2c.
    std::array<std::uint8_t, 37> data{};
    std::copy(node.begin(), node.begin() + 32, data.begin() + 1);
    const std::uint32_t index = level | kHardened;
    for (int b = 0; b < 4; ++b) data[33 + b] = static_cast<std::uint8_t>(index >> (24 - 8 * b));
    // The parent's chain code is the HMAC key, so `node` must stay intact until this call is done.
    crypto::Sha512 child = crypto::hmac_sha512(std::span(node).subspan(32), data);
    crypto::wipe(data);
    crypto::wipe(node);
    node = child;
    crypto::wipe(child);
  }
  auto key = p2p::Keypair::from_seed(std::span(node).first(32));
  crypto::wipe(node);
  return key;
}

Result<p2p::Keypair> keypair_from_mnemonic(std::string_view mnemonic, std::string_view path,
                                           std::optional<std::string_view> passphrase) {
  auto seed = seed_from_mnemonic(mnemonic, passphrase);
  if (!seed) return std::move(seed).error();
  // The result is held rather than returned at once, so the seed is wiped even when the path is
  // refused.
  auto key = keypair_from_seed(*seed, path);
  crypto::wipe(*seed);
  return key;
}

Result<std::string> mnemonic_from_entropy(std::span<const std::uint8_t> entropy) {
  if (entropy.size() < 16 || entropy.size() > 32 || entropy.size() % 4 != 0)
    return Error("[mnemonic] entropy must be 16, 20, 24, 28 or 32 bytes, got " +
                     std::to_string(entropy.size()),
                 Errc::invalid_data);
  BitWriter w;
  for (std::uint8_t b : entropy) w.put(b, 8);
  // One checksum bit per four bytes: 16 bytes give 128 + 4 = 132 bits, exactly 12 words. The
  // accepted sizes all come out as multiples of 11, so the last word is never cut short.
  const int checksum_bits = static_cast<int>(entropy.size() / 4);
  const auto digest = crypto::sha256(entropy);
  w.put(bits_at(digest, 0, checksum_bits), checksum_bits);
  std::string words;
  for (std::size_t bit = 0; bit < w.bits; bit += kBitsPerWord) {
    if (!words.empty()) words += ' ';
    words += kEnglishWords[bits_at(w.bytes, bit, kBitsPerWord)];
  }
  return words;
}

}  // namespace zelk::identity::mnemonic
