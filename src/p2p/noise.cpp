#include "p2p/noise.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

#include "p2p/detail/helper_threads.h"
#include "p2p/protobuf.h"

namespace zelk::p2p::noise {

namespace crypto {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X25519Key = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

using Hash = std::array<std::uint8_t, 32>;

constexpr std::string_view kNoiseName = "Noise_XX_25519_ChaChaPoly_SHA256";
constexpr std::string_view kSignaturePrefix = "noise-libp2p-static-key:";
constexpr std::size_t kDhSize = 32;

X25519Key generate_x25519() {
  X25519Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key) throw std::runtime_error("X25519 key generation failed");
  return key;
}

std::array<std::uint8_t, kDhSize> public_of(EVP_PKEY* key) {
  std::array<std::uint8_t, kDhSize> out{};
  std::size_t len = out.size();
  EVP_PKEY_get_raw_public_key(key, out.data(), &len);
  return out;
}

// X25519 shared secret; OpenSSL refuses an all-zero result (a low-order remote point).
Result<std::array<std::uint8_t, kDhSize>> dh(EVP_PKEY* local,
                                             std::span<const std::uint8_t> remote) {
  X25519Key peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote.data(), remote.size()));
  std::array<std::uint8_t, kDhSize> out{};
  std::size_t len = out.size();
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(local, nullptr),
                                                             EVP_PKEY_CTX_free);
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != kDhSize)
    return Error("noise: key agreement failed", Errc::invalid_data);
  return out;
}

Hash sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
  Hash out{};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned len = 0;
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx.get(), a.data(), a.size());
  EVP_DigestUpdate(ctx.get(), b.data(), b.size());
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return out;
}

Hash hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Hash out{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

// The Noise HKDF with two outputs.
std::pair<Hash, Hash> hkdf2(const Hash& ck, std::span<const std::uint8_t> ikm) {
  Hash temp = hmac(ck, ikm);
  std::uint8_t one = 1;
  Hash out1 = hmac(temp, std::span(&one, 1));
  std::array<std::uint8_t, 33> in2{};
  std::memcpy(in2.data(), out1.data(), 32);
  in2[32] = 2;
  Hash out2 = hmac(temp, in2);
  OPENSSL_cleanse(temp.data(), temp.size());
  return {out1, out2};
}

}  // namespace crypto

using crypto::Hash;

// ---- CipherState ----

namespace sealing {

std::array<std::uint8_t, 12> noise_nonce(std::uint64_t n) {
  std::array<std::uint8_t, 12> iv{};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return iv;
}

// The cipher and its authenticator each take a pass over what one update is given: in
// pieces that stay in the first-level cache, the second pass finds the bytes there. Pieces
// are whole cipher blocks, so no update leaves a partial block for the next one.
constexpr std::size_t kCachePiece = 8 * 1024;

// How a message is started on a keyed cipher that is between messages (its key just set, or
// its last message finished). Initialising it again with the nonce costs OpenSSL 3 about as
// much as sealing a small message: the provider is asked for the nonce's length, and the
// inner stream cipher is set up again through several layers. The message needs only its
// nonce (and, when opening, the tag to verify), which the cipher's fixed-nonce parameter
// (the whole 96-bit nonce for this cipher) and its tag parameter set in one call, the
// authenticator being keyed afresh with the first bytes of the message either way. `reinit`
// is the plain way, kept for an OpenSSL that does not do the same with the parameters (see
// how_to_start).
enum class Start : std::uint8_t { reinit, params };

// Starts message n on c: its nonce, and when opening (`tag` given) the tag it must carry.
bool start(EVP_CIPHER_CTX* c, Start how, std::uint64_t n, const std::uint8_t* tag) {
  auto iv = noise_nonce(n);
  if (how == Start::reinit) {
    if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv.data(), -1) != 1) return false;
    return !tag || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                                       const_cast<std::uint8_t*>(tag)) == 1;
  }
  // The lists are written in place (OpenSSL's own initialisers), not built by a call into
  // the library per entry: every message passes one.
  if (tag) {
    OSSL_PARAM params[3] = {
        OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<std::uint8_t*>(tag),
                                kTagSize),
        OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, iv.data(), iv.size()),
        OSSL_PARAM_END};
    return EVP_CIPHER_CTX_set_params(c, params) == 1;
  }
  OSSL_PARAM params[2] = {
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, iv.data(), iv.size()),
      OSSL_PARAM_END};
  return EVP_CIPHER_CTX_set_params(c, params) == 1;
}

// Leaves c between messages again after a message that did not finish: started by
// parameter, the next message would go on with this one's authenticator.
void abandon(EVP_CIPHER_CTX* c) {
  const std::array<std::uint8_t, 12> iv{};
  EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv.data(), -1);
}

// The tag of the message c has just sealed, into out.
bool take_tag(EVP_CIPHER_CTX* c, std::uint8_t* out) {
  OSSL_PARAM params[2] = {OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out, kTagSize),
                          OSSL_PARAM_END};
  return EVP_CIPHER_CTX_get_params(c, params) == 1;
}

// Seals the parts, taken as one plaintext, with nonce n; out receives the ciphertext and then
// the tag. The plaintext is taken in pieces of kCachePiece bytes: a piece within one part is
// encrypted from there, one that spans parts (frame headers between payloads) is first
// gathered into its place in out and encrypted there, so that the cipher never gets the small
// updates that cost it as much as a piece.
// When `progress` is given, the count of output bytes that are final (ciphertext, then the
// tag) is published there after each piece, for a thread that sends them meanwhile.
bool seal_started(EVP_CIPHER_CTX* c, std::span<const std::uint8_t> ad,
                  std::span<const std::span<const std::uint8_t>> parts, std::uint8_t* out,
                  std::atomic<std::size_t>* progress) {
  int len = 0;
  if (!ad.empty() &&
      EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  std::size_t size = 0;
  for (const auto& p : parts) size += p.size();
  std::size_t part = 0;     // the part the next plaintext byte is in
  std::size_t part_at = 0;  // bytes of that part already taken
  std::size_t total = 0;
  for (std::size_t at = 0; at < size; at += kCachePiece) {
    const std::size_t k = std::min(kCachePiece, size - at);
    while (parts[part].size() == part_at) {
      ++part;
      part_at = 0;
    }
    const std::uint8_t* from = parts[part].data() + part_at;
    if (parts[part].size() - part_at >= k) {
      part_at += k;
    } else {
      for (std::size_t got = 0; got < k;) {
        while (parts[part].size() == part_at) {
          ++part;
          part_at = 0;
        }
        std::size_t take = std::min(k - got, parts[part].size() - part_at);
        std::memcpy(out + at + got, parts[part].data() + part_at, take);
        got += take;
        part_at += take;
      }
      from = out + at;
    }
    if (EVP_EncryptUpdate(c, out + total, &len, from, static_cast<int>(k)) != 1) return false;
    total += static_cast<std::size_t>(len);
    if (progress) progress->store(total, std::memory_order_release);
  }
  if (EVP_EncryptFinal_ex(c, out + total, &len) != 1) return false;
  total += static_cast<std::size_t>(len);
  if (!take_tag(c, out + total)) return false;
  if (progress) progress->store(total + kTagSize, std::memory_order_release);
  return true;
}

bool seal_as(EVP_CIPHER_CTX* c, Start how, std::uint64_t n, std::span<const std::uint8_t> ad,
             std::span<const std::span<const std::uint8_t>> parts, std::uint8_t* out,
             std::atomic<std::size_t>* progress) {
  if (!start(c, how, n, nullptr)) return false;
  if (seal_started(c, ad, parts, out, progress)) return true;
  abandon(c);
  return false;
}

// Opens ciphertext (with its tag, at least kTagSize bytes) sealed with nonce n into out.
bool open_as(EVP_CIPHER_CTX* c, Start how, std::uint64_t n, std::span<const std::uint8_t> ad,
             std::span<const std::uint8_t> ciphertext, std::uint8_t* out) {
  const std::size_t size = ciphertext.size() - kTagSize;
  if (!start(c, how, n, ciphertext.data() + size)) return false;
  int len = 0;
  bool good = ad.empty() ||
              EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  std::size_t total = 0;
  for (std::size_t at = 0; good && at < size; at += kCachePiece) {
    std::size_t k = std::min(kCachePiece, size - at);
    good =
        EVP_DecryptUpdate(c, out + total, &len, ciphertext.data() + at, static_cast<int>(k)) == 1;
    total += static_cast<std::size_t>(len);
  }
  if (good && EVP_DecryptFinal_ex(c, out + total, &len) == 1) return true;
  abandon(c);
  return false;
}

// Whether messages started by parameter come out exactly as re-initialised ones on this
// OpenSSL, checked once per process on a fixed key: messages with and without associated
// data, nonces from the low and the high word, each sealed both ways and opened by
// parameter, and a forged one refused between them with the next one opening again. Any
// difference keeps every message on the plain way.
Start check_start() {
  struct Free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  using Ctx = std::unique_ptr<EVP_CIPHER_CTX, Free>;
  Ctx reinit(EVP_CIPHER_CTX_new()), params(EVP_CIPHER_CTX_new()), opener(EVP_CIPHER_CTX_new());
  std::array<std::uint8_t, kKeySize> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  if (!reinit || !params || !opener ||
      EVP_EncryptInit_ex(reinit.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) !=
          1 ||
      EVP_EncryptInit_ex(params.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) !=
          1 ||
      EVP_DecryptInit_ex(opener.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1)
    return Start::reinit;
  std::array<std::uint8_t, 45> plain{};
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(3 * i + 1);
  const std::array<std::uint8_t, 7> ad{1, 2, 3, 4, 5, 6, 7};
  struct Message {
    std::uint64_t nonce;
    bool with_ad;
    bool forged;
  };
  constexpr Message kMessages[] = {{5, true, false},
                                   {6, false, false},
                                   {7, false, true},
                                   {0x0123456789abcdefull, false, false},
                                   {0x0123456789abcdf0ull, true, false}};
  const std::span<const std::uint8_t> one[1] = {plain};
  for (const Message& m : kMessages) {
    const std::span<const std::uint8_t> a =
        m.with_ad ? std::span<const std::uint8_t>(ad) : std::span<const std::uint8_t>();
    std::array<std::uint8_t, plain.size() + kTagSize> by_reinit{}, by_params{};
    std::array<std::uint8_t, plain.size()> opened{};
    if (!seal_as(reinit.get(), Start::reinit, m.nonce, a, one, by_reinit.data(), nullptr) ||
        !seal_as(params.get(), Start::params, m.nonce, a, one, by_params.data(), nullptr) ||
        by_reinit != by_params)
      return Start::reinit;
    if (m.forged) by_params[by_params.size() - 1] ^= 1;
    const bool opens = open_as(opener.get(), Start::params, m.nonce, a, by_params, opened.data());
    if (opens == m.forged || (opens && opened != plain)) return Start::reinit;
  }
  return Start::params;
}

Start how_to_start() {
  static const Start how = check_start();
  return how;
}

bool seal(EVP_CIPHER_CTX* c, std::uint64_t n, std::span<const std::uint8_t> ad,
          std::span<const std::span<const std::uint8_t>> parts, std::uint8_t* out,
          std::atomic<std::size_t>* progress = nullptr) {
  return seal_as(c, how_to_start(), n, ad, parts, out, progress);
}

bool open(EVP_CIPHER_CTX* c, std::uint64_t n, std::span<const std::uint8_t> ad,
          std::span<const std::uint8_t> ciphertext, std::uint8_t* out) {
  return open_as(c, how_to_start(), n, ad, ciphertext, out);
}

// Opening a large message in parts, so that several threads can share it: its ChaCha20
// keystream is cut into parts of kOpenPart bytes, each from its own block counter, and its
// Poly1305 tag (over the whole ciphertext) is checked on its own. Together they are exactly
// what open() does in one go.
constexpr std::size_t kOpenPart = 16 * 1024;  // whole 64-byte blocks
static_assert(kOpenPart % 64 == 0 && kCachePiece % 64 == 0);

// Starts the raw ChaCha20 cipher c for nonce n at 64-byte block `block` of the message's
// keystream (block 0 keys the authenticator; the text starts at block 1).
bool start_stream(EVP_CIPHER_CTX* c, std::uint64_t n, std::uint32_t block) {
  std::array<std::uint8_t, 16> iv{};
  for (int i = 0; i < 4; ++i)
    iv[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(block >> (8 * i));
  const auto nonce = noise_nonce(n);
  std::memcpy(iv.data() + 4, nonce.data(), nonce.size());
  return EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv.data()) == 1;
}

// Runs `size` bytes through the started stream cipher c.
bool stream_update(EVP_CIPHER_CTX* c, const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
  int len = 0;
  return EVP_EncryptUpdate(c, out, &len, in, static_cast<int>(size)) == 1 &&
         static_cast<std::size_t>(len) == size;
}

// Whether the tag at the end of ciphertext (at least kTagSize bytes, no associated data) is
// the one of nonce n: Poly1305, keyed from the keystream's block 0, over the ciphertext, its
// padding to 16 bytes and the two lengths. `progress` gets the bytes taken so far.
bool tag_matches(EVP_CIPHER_CTX* c, EVP_MAC_CTX* mac, std::uint64_t n,
                 std::span<const std::uint8_t> ciphertext, std::atomic<std::size_t>* progress) {
  static constexpr std::uint8_t kZeros[32] = {};
  const std::size_t size = ciphertext.size() - kTagSize;
  std::uint8_t key[32];
  if (!start_stream(c, n, 0) || !stream_update(c, kZeros, sizeof key, key)) return false;
  const bool keyed = EVP_MAC_init(mac, key, sizeof key, nullptr) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!keyed) return false;
  for (std::size_t at = 0; at < size; at += kCachePiece) {
    const std::size_t k = std::min(kCachePiece, size - at);
    if (EVP_MAC_update(mac, ciphertext.data() + at, k) != 1) return false;
    progress->store(at + k, std::memory_order_release);
  }
  if (size % 16 != 0 && EVP_MAC_update(mac, kZeros, 16 - size % 16) != 1) return false;
  std::uint8_t lengths[16] = {};  // no associated data, then the ciphertext's length
  for (int i = 0; i < 8; ++i)
    lengths[8 + i] = static_cast<std::uint8_t>(std::uint64_t{size} >> (8 * i));
  if (EVP_MAC_update(mac, lengths, sizeof lengths) != 1) return false;
  std::uint8_t tag[kTagSize];
  std::size_t tag_len = 0;
  if (EVP_MAC_final(mac, tag, &tag_len, sizeof tag) != 1 || tag_len != kTagSize) return false;
  return CRYPTO_memcmp(tag, ciphertext.data() + size, kTagSize) == 0;
}

EVP_MAC_CTX* new_poly1305() {
  // Fetched once, kept for the life of the process.
  static EVP_MAC* const poly1305 = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  EVP_MAC_CTX* mac = poly1305 ? EVP_MAC_CTX_new(poly1305) : nullptr;
  if (!mac) throw std::runtime_error("Poly1305 is not available");
  return mac;
}

// A helper thread's own piece of memory for guarded sealing and opening (one at a time on a
// thread), made on its first use and freed when the thread ends. It lives on the heap: in
// the static TLS block it would be zeroed at the start of every thread of every process.
std::uint8_t* helper_piece() {
  struct Free {
    void operator()(std::uint8_t* p) const { ::operator delete[](p, std::align_val_t{64}); }
  };
  thread_local std::unique_ptr<std::uint8_t[], Free> piece;
  if (!piece)
    piece.reset(static_cast<std::uint8_t*>(::operator new[](kCachePiece, std::align_val_t{64})));
  return piece.get();
}

}  // namespace sealing

// The keyed cipher of this thread, and one for each helper thread that takes part in a
// large batch.
struct CipherState::Ctx {
  // Helpers that may take part in one batch.
  static constexpr std::size_t kHelpers = 2;
  // What one thread seals or opens with: the AEAD cipher, and for opening in parts the raw
  // stream cipher and the authenticator (helpers open only in parts).
  struct Hand {
    EVP_CIPHER_CTX* aead = nullptr;
    EVP_CIPHER_CTX* stream = nullptr;
    EVP_MAC_CTX* mac = nullptr;
  };
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* stream = EVP_CIPHER_CTX_new();
  EVP_MAC_CTX* mac = sealing::new_poly1305();
  std::array<EVP_CIPHER_CTX*, kHelpers> helper_enc{};
  std::array<EVP_CIPHER_CTX*, kHelpers> helper_stream{};
  std::array<EVP_MAC_CTX*, kHelpers> helper_mac{};

  Hand own(bool seal) const { return seal ? Hand{enc} : Hand{dec, stream, mac}; }
  Hand helper(bool seal, int slot) const {
    const auto i = static_cast<std::size_t>(slot);
    return seal ? Hand{helper_enc[i]} : Hand{nullptr, helper_stream[i], helper_mac[i]};
  }
  // Which helper ciphers a helper is using. A helper keeps its cipher until it is through with
  // its message, which may be after the batch's owner has moved on to its next batch; no
  // helper thread holds two at once, so there is always one for each helper thread that is
  // free.
  std::array<std::atomic<bool>, kHelpers> enc_busy{};
  std::array<std::atomic<bool>, kHelpers> dec_busy{};

  // A helper cipher nobody uses, taken for the calling helper; -1 when none is free.
  int acquire(bool seal) {
    auto& busy = seal ? enc_busy : dec_busy;
    for (std::size_t i = 0; i < kHelpers; ++i) {
      bool expected = false;
      if (busy[i].compare_exchange_strong(expected, true, std::memory_order_acquire))
        return static_cast<int>(i);
    }
    return -1;
  }
  void release(bool seal, int i) {
    (seal ? enc_busy : dec_busy)[static_cast<std::size_t>(i)].store(false,
                                                                    std::memory_order_release);
  }
  Ctx() {
    for (auto& c : helper_enc) c = EVP_CIPHER_CTX_new();
    for (auto& c : helper_stream) c = EVP_CIPHER_CTX_new();
    for (auto& m : helper_mac) m = sealing::new_poly1305();
  }
  ~Ctx() {
    for (EVP_CIPHER_CTX* c : {enc, dec, stream}) EVP_CIPHER_CTX_free(c);
    for (EVP_CIPHER_CTX* c : helper_enc) EVP_CIPHER_CTX_free(c);
    for (EVP_CIPHER_CTX* c : helper_stream) EVP_CIPHER_CTX_free(c);
    EVP_MAC_CTX_free(mac);
    for (EVP_MAC_CTX* m : helper_mac) EVP_MAC_CTX_free(m);
  }
};

namespace sealing {

// A batch worth sharing with a helper thread: two messages at least, large enough together
// that the helper's part outweighs handing it over. Small messages (requests, pings) are
// always sealed on the calling thread.
constexpr std::size_t kShareMin = 96 * 1024;

bool worth_sharing(std::size_t count, std::size_t bytes) {
  return count >= 2 && bytes >= kShareMin;
}

// The plaintext bytes of a batch.
std::size_t plaintext_size(std::span<const CipherState::SealItem> items) {
  std::size_t bytes = 0;
  for (const auto& item : items)
    for (const auto& p : item.parts) bytes += p.size();
  return bytes;
}

// The same for a batch to seal, whose bytes are counted only when it has messages enough
// (a single message, as most writes are, is never shared).
bool worth_sharing(std::span<const CipherState::SealItem> items) {
  return items.size() >= 2 && worth_sharing(items.size(), plaintext_size(items));
}

}  // namespace sealing

namespace {
std::atomic<void (*)()> helper_claim_hook{nullptr};
}  // namespace

void testing::set_helper_claim_hook(void (*hook)()) {
  helper_claim_hook.store(hook, std::memory_order_release);
}

// The messages of one batch, each with its own nonce, claimed one by one by the calling
// thread and a helper: whoever comes first seals (or opens) the next one. The helper holds
// this object, the cipher contexts and `keep_alive` (what the items point into) until it is
// done. Without a keep-alive the caller's own buffers are safe because the caller waits for
// every message the helper took before it returns or lets go of them; with one, the helper
// touches them only in guarded copies the caller can shut it out of (see guarded_copy), so
// that the caller need not wait for a helper that has lost its core.
struct CipherState::SealRun::Batch final : detail::HelpJob {
  Batch(std::shared_ptr<Ctx> ctx, bool seal, std::uint64_t first_nonce,
        std::span<const SealItem> seal_items, std::span<const OpenItem> open_items,
        std::shared_ptr<const void> keep_alive)
      : ctx_(std::move(ctx)),
        sealing_(seal),
        first_(first_nonce),
        seal_items_(seal_items),
        open_items_(open_items),
        keep_alive_(std::move(keep_alive)),
        units_(seal ? std::vector<OpenUnit>() : split(open_items)),
        count_(seal ? seal_items.size() : units_.size()),
        done_(new std::atomic<std::uint8_t>[count_]),
        progress_(new std::atomic<std::size_t>[count_]),
        guard_(new std::atomic<std::uint8_t>[count_]) {
    for (std::size_t i = 0; i < count_; ++i) {
      done_[i].store(kPending, std::memory_order_relaxed);
      progress_[i].store(0, std::memory_order_relaxed);
      guard_[i].store(kFree, std::memory_order_relaxed);
    }
    if (!seal && keep_alive_) {
      // Guarded opening (see open_guarded): the helper reads the list of messages after the
      // caller has moved on, so the batch keeps its own copy.
      own_open_items_.assign(open_items.begin(), open_items.end());
      open_items_ = own_open_items_;
    }
  }

  void help() override {
    // Each helper that joins has a cipher of its own.
    const int slot = ctx_->acquire(sealing_);
    if (slot < 0) return;
    const Ctx::Hand c = ctx_->helper(sealing_, slot);
    while (take_as_helper(c)) {
    }
    ctx_->release(sealing_, slot);
  }

  // Offers the batch to as many helpers as may join it; false when none can take it.
  static bool hand_out(const std::shared_ptr<Batch>& batch) {
    if (!detail::offer_help(batch)) return false;
    for (std::size_t i = 1; i < Ctx::kHelpers && batch->count_ > i + 1; ++i)
      if (!detail::offer_help(batch)) break;
    return true;
  }

  // A helper's take: the next message nobody has taken.
  bool take_as_helper(const Ctx::Hand& c) {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= count_) return false;
    if (guarded()) {
      if (auto hook = helper_claim_hook.load(std::memory_order_acquire)) hook();
    }
    run_one(c, i, true);
    return true;
  }

  // With a keep-alive, a helper touches the caller's memory (the plaintext pieces when
  // sealing, the outputs when opening) only in short guarded copies, so that the caller can
  // give up on a helper's message (give_up()) without waiting for a helper that lost its
  // core.
  bool guarded() const { return keep_alive_ != nullptr; }

  // A message's guard: free, a helper copying from or into the caller's memory, or given up.
  static constexpr std::uint8_t kFree = 0, kCopying = 1, kGivenUp = 2;

  // Runs `copy` for message i unless the owner has given it up; false when it has. Once the
  // owner's give_up(i) returns, no copy of it is under way and none starts.
  template <class Copy>
  bool guarded_copy(std::size_t i, Copy copy) {
    std::uint8_t expected = kFree;
    if (!guard_[i].compare_exchange_strong(expected, kCopying, std::memory_order_acquire))
      return false;
    copy();
    guard_[i].store(kFree, std::memory_order_release);
    return true;
  }

  // The owner takes message i back from whatever helper is on it: that helper touches the
  // caller's memory for it no more (it finishes, if at all, into what `keep_alive` holds).
  // Waits only for a copy under way, which is short.
  void give_up(std::size_t i) {
    for (unsigned spins = 0;;) {
      std::uint8_t expected = kFree;
      if (guard_[i].compare_exchange_weak(expected, kGivenUp, std::memory_order_acquire) ||
          expected == kGivenUp)
        return;
      if (++spins % 64 == 0) std::this_thread::yield();
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }

  // A helper's sealing of message i: each piece of plaintext is copied (guarded) from the
  // caller's pieces into memory of the helper's own and sealed from there into the output,
  // which `keep_alive` holds. kGood, kBad, or kPending when it was given up.
  std::uint8_t seal_guarded(EVP_CIPHER_CTX* c, std::size_t i) {
    if (!sealing::start(c, sealing::how_to_start(), first_ + i, nullptr)) return kBad;
    const std::uint8_t d = seal_guarded_started(c, i);
    if (d != kGood) sealing::abandon(c);
    return d;
  }
  // The rest of seal_guarded, once the message is started.
  std::uint8_t seal_guarded_started(EVP_CIPHER_CTX* c, std::size_t i) {
    std::uint8_t* const piece = sealing::helper_piece();
    const SealItem& item = seal_items_[i];
    std::size_t part = 0;     // the part the next plaintext byte is in
    std::size_t part_at = 0;  // bytes of that part already taken
    std::size_t total = 0;
    int len = 0;
    for (;;) {
      std::size_t k = 0;
      auto gather = [&] {
        while (k < sealing::kCachePiece && part < item.parts.size()) {
          const auto& p = item.parts[part];
          const std::size_t take = std::min(sealing::kCachePiece - k, p.size() - part_at);
          if (take > 0) std::memcpy(piece + k, p.data() + part_at, take);
          k += take;
          part_at += take;
          if (part_at == p.size()) {
            ++part;
            part_at = 0;
          }
        }
      };
      if (!guarded_copy(i, gather)) return kPending;
      if (k == 0) break;
      if (EVP_EncryptUpdate(c, item.out + total, &len, piece, static_cast<int>(k)) != 1)
        return kBad;
      total += static_cast<std::size_t>(len);
      progress_[i].store(total, std::memory_order_release);
    }
    if (EVP_EncryptFinal_ex(c, item.out + total, &len) != 1) return kBad;
    total += static_cast<std::size_t>(len);
    if (!sealing::take_tag(c, item.out + total)) return kBad;
    progress_[i].store(total + kTagSize, std::memory_order_release);
    return kGood;
  }

  // The parts a batch of messages is opened in: for each message the check of its tag, then
  // its text in parts of kOpenPart bytes, so that the threads of a batch share its bytes
  // evenly however few messages it has.
  struct OpenUnit {
    std::size_t message;
    std::size_t at;    // the part's first byte in the message
    std::size_t size;  // its bytes
    bool tag;          // the tag check instead of a part of the text
  };
  static std::vector<OpenUnit> split(std::span<const OpenItem> items) {
    std::vector<OpenUnit> units;
    for (std::size_t m = 0; m < items.size(); ++m) {
      const std::size_t size = items[m].ciphertext.size() - kTagSize;
      units.push_back({m, 0, size, true});
      for (std::size_t at = 0; at < size; at += sealing::kOpenPart)
        units.push_back({m, at, std::min(sealing::kOpenPart, size - at), false});
    }
    return units;
  }

  // Opens unit i: checks its message's tag, or decrypts its part of the text. A guarded
  // helper decrypts into memory of its own, a piece at a time, and copies each piece to its
  // place only while the owner has not given up on it (abandon()): the copy is short, so the
  // owner, which waits for a copy under way before it goes on, is rarely held up by a helper
  // that lost its core; the decrypting, where that mostly happens, touches nothing of the
  // caller's. kGood, kBad, or kPending when it was given up (the owner opens it again then).
  std::uint8_t open_unit(const Ctx::Hand& c, std::size_t i, bool guarded_helper) {
    const OpenUnit& u = units_[i];
    const OpenItem& item = open_items_[u.message];
    const std::uint64_t n = first_ + u.message;
    if (u.tag)
      return sealing::tag_matches(c.stream, c.mac, n, item.ciphertext, &progress_[i]) ? kGood
                                                                                      : kBad;
    if (!sealing::start_stream(c.stream, n, static_cast<std::uint32_t>(1 + u.at / 64))) return kBad;
    const std::uint8_t* in = item.ciphertext.data() + u.at;
    std::uint8_t* out = item.out + u.at;
    if (!guarded_helper) {
      if (!sealing::stream_update(c.stream, in, u.size, out)) return kBad;
      progress_[i].store(u.size, std::memory_order_release);
      return kGood;
    }
    std::uint8_t* const piece = sealing::helper_piece();
    for (std::size_t at = 0; at < u.size; at += sealing::kCachePiece) {
      const std::size_t k = std::min(sealing::kCachePiece, u.size - at);
      if (!sealing::stream_update(c.stream, in + at, k, piece)) return kBad;
      auto copy_out = [&] { std::memcpy(out + at, piece, k); };
      if (!guarded_copy(i, copy_out)) return kPending;
      progress_[i].store(at + k, std::memory_order_release);
    }
    return kGood;
  }

  // The owner gives up every message: no more are taken, and once this returns no helper
  // touches the caller's memory any more.
  void abandon() {
    next_.exchange(count_);
    for (std::size_t i = 0; i < count_; ++i) give_up(i);
  }

  // Watches message i until it is through, or has made no progress for `stall`: false then.
  // Progress is checked against the clock only now and then; the stall is counted from the
  // last change seen, so that time the watching thread itself spent off its core does not
  // count against a helper that went on meanwhile.
  bool watch_moving(std::size_t i, std::size_t bytes, std::chrono::microseconds stall) {
    std::size_t seen = progress(i);
    auto since = std::chrono::steady_clock::now();
    for (unsigned spins = 0;;) {
      const std::size_t now = progress(i);
      if (now >= bytes || is_done(i)) return true;
      if (++spins % 64 != 0) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        continue;
      }
      const auto t = std::chrono::steady_clock::now();
      if (now != seen) {
        seen = now;
        since = t;
      } else if (t - since >= stall) {
        return false;
      }
      std::this_thread::yield();  // to the helper, should it share this core
    }
  }

  // The owner's part of a guarded opening: what nobody has taken, then the helpers' messages,
  // each watched while it moves; one that stalls is given up and opened here. False when a
  // message failed; `gave_up` tells whether helpers may still be reading the ciphertext.
  bool open_all_guarded(const Ctx::Hand& own, std::chrono::microseconds stall, bool& gave_up) {
    while (take_one(own)) {
    }
    gave_up = false;
    bool good = true;
    for (std::size_t i = 0; i < count_; ++i) {
      if (watch_moving(i, SIZE_MAX, stall)) {
        good = wait(i) == kGood && good;
        continue;
      }
      give_up(i);
      gave_up = true;
      // The helper may have finished it meanwhile; else it is opened here.
      if (done_[i].load(std::memory_order_acquire) == kGood) continue;
      good = open_unit(own, i, false) == kGood && good;
    }
    return good;
  }
  // Does the next message nobody has taken with the cipher c; false when none is left.
  bool take_one(const Ctx::Hand& c) {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= count_) return false;
    run_one(c, i);
    return true;
  }
  // Does message i with the cipher c when nobody has taken it yet (it is the next one).
  bool take(std::size_t i, const Ctx::Hand& c) {
    std::size_t expected = i;
    if (!next_.compare_exchange_strong(expected, i + 1, std::memory_order_relaxed)) return false;
    run_one(c, i);
    return true;
  }
  bool taken(std::size_t i) const {
    return next_.load(std::memory_order_relaxed) > i;
  }
  // Seals message i or opens unit i; a helper does so guarded in a batch with a keep-alive
  // (see seal_guarded, open_unit).
  void run_one(const Ctx::Hand& c, std::size_t i, bool helper = false) {
    if (!sealing_) {
      const std::uint8_t d = open_unit(c, i, helper && guarded());
      if (d == kPending) return;  // given up: the owner opens it again
      done_[i].store(d, std::memory_order_release);
      done_[i].notify_one();
      return;
    }
    if (helper && guarded()) {
      const std::uint8_t d = seal_guarded(c.aead, i);
      if (d == kPending) return;  // given up: the owner seals it again
      done_[i].store(d, std::memory_order_release);
      done_[i].notify_one();
      return;
    }
    bool ok = sealing::seal(c.aead, first_ + i, {}, seal_items_[i].parts, seal_items_[i].out,
                            &progress_[i]);
    done_[i].store(ok ? kGood : kBad, std::memory_order_release);
    done_[i].notify_one();
  }
  // Output bytes of message i that are final so far (opening: only in guarded runs).
  std::size_t progress(std::size_t i) const {
    return progress_[i].load(std::memory_order_acquire);
  }

  // How long a waiter watches before it sleeps: a message takes some microseconds, and being
  // woken costs more than that.
  static constexpr auto kWatch = std::chrono::microseconds(200);
  // Watches for `reached` for up to kWatch, spinning and yielding; whether it came.
  template <class Reached>
  static bool watch(Reached reached) {
    const auto until = std::chrono::steady_clock::now() + kWatch;
    for (unsigned spins = 0; !reached();) {
      if (++spins % 64 == 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();  // to the helper, should it share this core
      }
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    return true;
  }

  // kGood or kBad once message i is through.
  std::uint8_t wait(std::size_t i) {
    std::uint8_t d = done_[i].load(std::memory_order_acquire);
    if (d != kPending) return d;
    watch([&] { return (d = done_[i].load(std::memory_order_acquire)) != kPending; });
    while (d == kPending) {
      done_[i].wait(kPending, std::memory_order_acquire);
      d = done_[i].load(std::memory_order_acquire);
    }
    return d;
  }

  bool is_done(std::size_t i) const {
    return done_[i].load(std::memory_order_acquire) != kPending;
  }

  // The calling thread's whole part, then the wait for the helper's last message. False when
  // a message failed (a cipher failure, or a tag that does not verify).
  bool run_all(const Ctx::Hand& own) {
    while (take_one(own)) {
    }
    bool good = true;
    for (std::size_t i = 0; i < count_; ++i) good = wait(i) == kGood && good;
    return good;
  }

  // No more messages are taken; waits for those already taken. A guarded run waits for
  // none: the helpers are given up on, if they still have some, and touch only what
  // `keep_alive` holds from then on.
  void stop() {
    if (guarded()) {
      abandon();
      return;
    }
    const std::size_t taken = std::min(next_.exchange(count_), count_);
    for (std::size_t i = 0; i < taken; ++i) wait(i);
  }

  // Runs a batch with a helper's hand when it is worth it and a helper can take it; false when it
  // was not shared (the caller then does it alone). `ok` tells whether every message went
  // through.
  static bool run_shared(const std::shared_ptr<Ctx>& ctx, bool seal, std::uint64_t first,
                         std::span<const SealItem> seal_items, std::span<const OpenItem> open_items,
                         std::size_t bytes, bool& ok,
                         std::shared_ptr<const void> keep_alive = nullptr,
                         bool* gave_up = nullptr) {
    const std::size_t count = seal ? seal_items.size() : open_items.size();
    if (!sealing::worth_sharing(count, bytes)) return false;
    const bool guarded = !seal && keep_alive;
    auto batch =
        std::make_shared<Batch>(ctx, seal, first, seal_items, open_items, std::move(keep_alive));
    if (!hand_out(batch)) return false;
    if (guarded) {
      bool abandoned = false;
      ok = batch->open_all_guarded(ctx->own(false), kOpenStall, abandoned);
      if (gave_up) *gave_up = abandoned;
    } else {
      ok = batch->run_all(ctx->own(seal));
    }
    return true;
  }
  // How long a message a helper is opening may go without progress before the owner gives
  // up on the helpers (see open_all_guarded).
  static constexpr auto kOpenStall = std::chrono::microseconds(50);

  static constexpr std::uint8_t kPending = 0, kGood = 1, kBad = 2;
  std::shared_ptr<Ctx> ctx_;
  bool sealing_;
  std::uint64_t first_;
  std::span<const SealItem> seal_items_;
  std::span<const OpenItem> open_items_;
  std::shared_ptr<const void> keep_alive_;
  std::vector<OpenUnit> units_;  // opening: what count_ counts
  std::size_t count_;
  std::atomic<std::size_t> next_{0};
  // Guarded runs: the batch's own list of messages (opening).
  std::vector<OpenItem> own_open_items_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> done_;
  std::unique_ptr<std::atomic<std::size_t>[]> progress_;  // see progress()
  std::unique_ptr<std::atomic<std::uint8_t>[]> guard_;    // guarded runs: see guarded_copy()
  bool bad_ = false;                                      // the owner saw a message fail
};

CipherState::SealRun::SealRun(std::shared_ptr<Batch> batch, void* own_ctx)
    : batch_(std::move(batch)), own_ctx_(own_ctx) {}

CipherState::SealRun::~SealRun() {
  batch_->stop();
}

std::size_t CipherState::SealRun::ready() {
  while (ready_ < batch_->count_ && (redone(ready_) || batch_->is_done(ready_))) {
    if (!redone(ready_) && batch_->wait(ready_) != Batch::kGood) {
      batch_->bad_ = true;
      break;
    }
    ++ready_;
  }
  return ready_;
}

bool CipherState::SealRun::seal_one() {
  return batch_->take_one(Ctx::Hand{static_cast<EVP_CIPHER_CTX*>(own_ctx_)});
}

void CipherState::SealRun::wait(std::size_t i) {
  batch_->wait(i);
}

std::size_t CipherState::SealRun::sealed_bytes(std::size_t i) const {
  return batch_->progress(i);
}

bool CipherState::SealRun::taken(std::size_t i) const {
  return batch_->taken(i);
}

bool CipherState::SealRun::seal_if_untaken(std::size_t i) {
  return batch_->take(i, Ctx::Hand{static_cast<EVP_CIPHER_CTX*>(own_ctx_)});
}

void CipherState::SealRun::wait_for(std::size_t i, std::size_t bytes) {
  // A piece takes a couple of microseconds: watched for a while, then the whole message is
  // waited for (the helper may have lost its core).
  auto reached = [&] { return batch_->progress(i) >= bytes || batch_->is_done(i); };
  if (!Batch::watch(reached)) batch_->wait(i);
}

bool CipherState::SealRun::watch_for(std::size_t i, std::size_t bytes,
                                     std::chrono::microseconds stall) {
  return batch_->watch_moving(i, bytes, stall);
}

bool CipherState::SealRun::take_over(std::size_t i, std::uint8_t* out) {
  Batch& b = *batch_;
  b.give_up(i);
  if (!sealing::seal(static_cast<EVP_CIPHER_CTX*>(own_ctx_), b.first_ + i, {},
                     b.seal_items_[i].parts, out))
    return false;
  if (redone_.size() < b.count_) redone_.resize(b.count_, false);
  redone_[i] = true;
  return true;
}

bool CipherState::SealRun::redone(std::size_t i) const {
  return i < redone_.size() && redone_[i];
}

bool CipherState::SealRun::failed() const {
  return batch_->bad_;
}

CipherState::CipherState() : ctx_(std::make_shared<Ctx>()) {}
CipherState::~CipherState() = default;
CipherState::CipherState(CipherState&&) noexcept = default;
CipherState& CipherState::operator=(CipherState&&) noexcept = default;

void CipherState::set_key(std::span<const std::uint8_t, kKeySize> key) {
  EVP_EncryptInit_ex(ctx_->enc, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  for (EVP_CIPHER_CTX* c : ctx_->helper_enc)
    EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(ctx_->dec, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  EVP_EncryptInit_ex(ctx_->stream, EVP_chacha20(), nullptr, key.data(), nullptr);
  for (EVP_CIPHER_CTX* c : ctx_->helper_stream)
    EVP_EncryptInit_ex(c, EVP_chacha20(), nullptr, key.data(), nullptr);
  nonce_ = 0;
  has_key_ = true;
}

Result<void> CipherState::encrypt(std::span<const std::uint8_t> ad,
                                  std::span<const std::uint8_t> plaintext,
                                  std::vector<std::uint8_t>& out) {
  std::size_t at = out.size();
  out.resize(at + plaintext.size() + (has_key_ ? kTagSize : 0));
  auto r = encrypt(ad, plaintext, out.data() + at);
  if (!r) out.resize(at);
  return r;
}

Result<void> CipherState::encrypt(std::span<const std::uint8_t> ad,
                                  std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
  if (!has_key_) {
    if (!plaintext.empty()) std::memcpy(out, plaintext.data(), plaintext.size());
    return ok();
  }
  auto nonce = take_nonces(1);
  if (!nonce) return std::move(nonce).error();
  const std::span<const std::uint8_t> one[1] = {plaintext};
  if (!sealing::seal(ctx_->enc, *nonce, ad, one, out)) return Error("noise: encryption failed");
  return ok();
}

Result<void> CipherState::encrypt_gather(std::span<const std::span<const std::uint8_t>> parts,
                                         std::uint8_t* out) {
  const SealItem one[1] = {{parts, out}};
  if (!has_key_) return encrypt_batch(one);
  // A single message is never shared with helpers: sealed here at once.
  auto nonce = take_nonces(1);
  if (!nonce) return std::move(nonce).error();
  if (!sealing::seal(ctx_->enc, *nonce, {}, parts, out)) return Error("noise: encryption failed");
  return ok();
}

Result<void> CipherState::encrypt_batch(std::span<const SealItem> items) {
  if (!has_key_) {
    for (const auto& item : items) {
      std::size_t total = 0;
      for (const auto& p : item.parts) {
        if (!p.empty()) std::memcpy(item.out + total, p.data(), p.size());
        total += p.size();
      }
    }
    return ok();
  }
  auto first = take_nonces(items.size());
  if (!first) return std::move(first).error();
  bool sealed = false;
  if (sealing::worth_sharing(items) &&
      SealRun::Batch::run_shared(ctx_, true, *first, items, {}, sealing::plaintext_size(items),
                                 sealed)) {
    if (!sealed) return Error("noise: encryption failed");
    return ok();
  }
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!sealing::seal(ctx_->enc, *first + i, {}, items[i].parts, items[i].out))
      return Error("noise: encryption failed");
  return ok();
}

Result<std::unique_ptr<CipherState::SealRun>> CipherState::start_seal(
    std::span<const SealItem> items, std::shared_ptr<const void> keep_alive) {
  if (!has_key_ || !sealing::worth_sharing(items)) {
    if (auto r = encrypt_batch(items); !r) return std::move(r).error();
    return std::unique_ptr<SealRun>();
  }
  auto first = take_nonces(items.size());
  if (!first) return std::move(first).error();
  auto batch = std::make_shared<SealRun::Batch>(ctx_, true, *first, items,
                                                std::span<const OpenItem>(), std::move(keep_alive));
  if (!SealRun::Batch::hand_out(batch)) {
    // No helper can take it: this thread seals it all before anything is sent.
    if (!batch->run_all(ctx_->own(true))) return Error("noise: encryption failed");
    return std::unique_ptr<SealRun>();
  }
  return std::make_unique<SealRun>(std::move(batch), ctx_->enc);
}

Result<void> CipherState::decrypt(std::span<const std::uint8_t> ad,
                                  std::span<const std::uint8_t> ciphertext, std::uint8_t* out) {
  if (!has_key_) {
    if (!ciphertext.empty()) std::memcpy(out, ciphertext.data(), ciphertext.size());
    return ok();
  }
  if (ciphertext.size() < kTagSize)
    return Error("noise: message shorter than its tag", Errc::invalid_data);
  auto nonce = take_nonces(1);
  if (!nonce) return std::move(nonce).error();
  if (!sealing::open(ctx_->dec, *nonce, ad, ciphertext, out))
    return Error("noise: decryption failed (bad tag)", Errc::invalid_data);
  return ok();
}

Result<void> CipherState::decrypt_batch(std::span<const OpenItem> items) {
  return decrypt_batch(items, nullptr, nullptr);
}

Result<void> CipherState::decrypt_batch(std::span<const OpenItem> items,
                                        std::shared_ptr<const void> keep_alive, bool* gave_up) {
  if (gave_up) *gave_up = false;
  if (!has_key_) {
    for (const auto& item : items)
      if (!item.ciphertext.empty())
        std::memcpy(item.out, item.ciphertext.data(), item.ciphertext.size());
    return ok();
  }
  for (const auto& item : items)
    if (item.ciphertext.size() < kTagSize)
      return Error("noise: message shorter than its tag", Errc::invalid_data);
  auto first = take_nonces(items.size());
  if (!first) return std::move(first).error();
  std::size_t bytes = 0;
  for (const auto& item : items) bytes += item.ciphertext.size();
  bool opened = false;
  if (SealRun::Batch::run_shared(ctx_, false, *first, {}, items, bytes, opened,
                                 std::move(keep_alive), gave_up)) {
    if (!opened) return Error("noise: decryption failed (bad tag)", Errc::invalid_data);
    return ok();
  }
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!sealing::open(ctx_->dec, *first + i, {}, items[i].ciphertext, items[i].out))
      return Error("noise: decryption failed (bad tag)", Errc::invalid_data);
  return ok();
}

Result<std::uint64_t> CipherState::take_nonces(std::size_t count) {
  if (count > UINT64_MAX - nonce_) return Error("noise: nonce exhausted", Errc::limit_exceeded);
  const std::uint64_t first = nonce_;
  nonce_ += count;
  return first;
}

// ---- HandshakePayload ----

std::vector<std::uint8_t> HandshakePayload::encode() const {
  ProtoWriter w;
  w.bytes(1, identity_key);
  w.bytes(2, identity_sig);
  if (!stream_muxers.empty()) {
    ProtoWriter ext;
    for (const auto& m : stream_muxers) ext.string(2, m);
    w.bytes(4, ext.data());
  }
  return w.take();
}

Result<HandshakePayload> HandshakePayload::decode(std::span<const std::uint8_t> bytes) {
  HandshakePayload p;
  ProtoReader r(bytes);
  ProtoField f;
  for (;;) {
    auto more = r.next(f);
    if (!more) return std::move(more).error().context("noise payload");
    if (!*more) break;
    if (f.type != WireType::length) continue;
    if (f.number == 1) p.identity_key.assign(f.bytes.begin(), f.bytes.end());
    if (f.number == 2) p.identity_sig.assign(f.bytes.begin(), f.bytes.end());
    if (f.number == 4) {
      ProtoReader ext(f.bytes);
      ProtoField e;
      for (;;) {
        auto m = ext.next(e);
        if (!m) return std::move(m).error().context("noise extensions");
        if (!*m) break;
        if (e.number == 2 && e.type == WireType::length) p.stream_muxers.emplace_back(e.text());
      }
    }
  }
  return p;
}

// ---- Handshake ----

struct Handshake::Keys {
  Hash ck{};
  Hash h{};
  CipherState cipher;
  crypto::X25519Key s = crypto::generate_x25519();
  crypto::X25519Key e = crypto::generate_x25519();
  std::array<std::uint8_t, 32> re{};
  std::array<std::uint8_t, 32> rs{};

  void mix_hash(std::span<const std::uint8_t> data) { h = crypto::sha256(h, data); }
  Result<void> mix_key(Result<std::array<std::uint8_t, 32>> secret) {
    if (!secret) return std::move(secret).error();
    auto [ck2, k] = crypto::hkdf2(ck, *secret);
    OPENSSL_cleanse(secret->data(), secret->size());
    ck = ck2;
    cipher.set_key(k);
    OPENSSL_cleanse(k.data(), k.size());
    return ok();
  }
  Result<void> encrypt_and_hash(std::span<const std::uint8_t> plain,
                                std::vector<std::uint8_t>& out) {
    std::size_t at = out.size();
    auto r = cipher.encrypt(h, plain, out);
    if (!r) return r;
    mix_hash(std::span(out).subspan(at));
    return ok();
  }
  Result<std::vector<std::uint8_t>> decrypt_and_hash(std::span<const std::uint8_t> in) {
    std::size_t n =
        cipher.has_key() ? (in.size() < kTagSize ? 0 : in.size() - kTagSize) : in.size();
    std::vector<std::uint8_t> plain(n);
    auto r = cipher.decrypt(h, in, plain.data());
    if (!r) return std::move(r).error();
    mix_hash(in);
    return plain;
  }
};

Handshake::Handshake(bool initiator, const Keypair& identity)
    : initiator_(initiator), identity_(identity), keys_(std::make_unique<Keys>()) {
  // The protocol name is exactly 32 bytes: it is h itself.
  std::memcpy(keys_->h.data(), crypto::kNoiseName.data(), 32);
  keys_->ck = keys_->h;
  keys_->mix_hash({});  // empty prologue
}

Handshake::~Handshake() = default;

namespace {

std::vector<std::uint8_t> signed_static(const Keypair& identity, std::span<const std::uint8_t> s) {
  std::vector<std::uint8_t> msg(crypto::kSignaturePrefix.begin(), crypto::kSignaturePrefix.end());
  msg.insert(msg.end(), s.begin(), s.end());
  HandshakePayload p;
  p.identity_key = identity.public_key().encode_protobuf();
  auto sig = identity.sign(msg);
  p.identity_sig.assign(sig.begin(), sig.end());
  return p.encode();
}

Result<PublicKey> verify_payload(std::span<const std::uint8_t> payload,
                                 std::span<const std::uint8_t> remote_static) {
  auto p = HandshakePayload::decode(payload);
  if (!p) return std::move(p).error();
  auto key = PublicKey::decode_protobuf(p->identity_key);
  if (!key) return std::move(key).error().context("noise: remote identity key");
  std::vector<std::uint8_t> msg(crypto::kSignaturePrefix.begin(), crypto::kSignaturePrefix.end());
  msg.insert(msg.end(), remote_static.begin(), remote_static.end());
  if (!key->verify(msg, p->identity_sig))
    return Error("noise: the remote's signature over its static key does not verify",
                 Errc::invalid_data);
  return *key;
}

}  // namespace

Result<std::vector<std::uint8_t>> Handshake::write_message() {
  Keys& k = *keys_;
  std::vector<std::uint8_t> out;
  if (initiator_ && step_ == 0) {
    auto e = crypto::public_of(k.e.get());
    out.assign(e.begin(), e.end());
    k.mix_hash(e);
    auto r = k.encrypt_and_hash({}, out);
    if (!r) return std::move(r).error();
  } else if (!initiator_ && step_ == 1) {
    auto e = crypto::public_of(k.e.get());
    out.assign(e.begin(), e.end());
    k.mix_hash(e);
    if (auto r = k.mix_key(crypto::dh(k.e.get(), k.re)); !r) return std::move(r).error();
    auto s = crypto::public_of(k.s.get());
    if (auto r = k.encrypt_and_hash(s, out); !r) return std::move(r).error();
    if (auto r = k.mix_key(crypto::dh(k.s.get(), k.re)); !r) return std::move(r).error();
    if (auto r = k.encrypt_and_hash(signed_static(identity_, s), out); !r)
      return std::move(r).error();
  } else if (initiator_ && step_ == 2) {
    auto s = crypto::public_of(k.s.get());
    if (auto r = k.encrypt_and_hash(s, out); !r) return std::move(r).error();
    if (auto r = k.mix_key(crypto::dh(k.s.get(), k.re)); !r) return std::move(r).error();
    if (auto r = k.encrypt_and_hash(signed_static(identity_, s), out); !r)
      return std::move(r).error();
  } else {
    return Error("noise: not our turn to write");
  }
  ++step_;
  return out;
}

Result<void> Handshake::read_message(std::span<const std::uint8_t> in) {
  Keys& k = *keys_;
  auto short_msg = [] { return Error("noise: handshake message too short", Errc::invalid_data); };
  if (!initiator_ && step_ == 0) {
    if (in.size() < 32) return short_msg();
    std::memcpy(k.re.data(), in.data(), 32);
    k.mix_hash(in.first(32));
    auto payload = k.decrypt_and_hash(in.subspan(32));  // the initiator sends no payload here
    if (!payload) return std::move(payload).error();
  } else if (initiator_ && step_ == 1) {
    if (in.size() < 32 + 48 + kTagSize) return short_msg();
    std::memcpy(k.re.data(), in.data(), 32);
    k.mix_hash(in.first(32));
    if (auto r = k.mix_key(crypto::dh(k.e.get(), k.re)); !r) return r;
    auto rs = k.decrypt_and_hash(in.subspan(32, 48));
    if (!rs) return std::move(rs).error();
    std::memcpy(k.rs.data(), rs->data(), 32);
    if (auto r = k.mix_key(crypto::dh(k.e.get(), k.rs)); !r) return r;
    auto payload = k.decrypt_and_hash(in.subspan(80));
    if (!payload) return std::move(payload).error();
    auto id = verify_payload(*payload, k.rs);
    if (!id) return std::move(id).error();
    remote_identity_ = *id;
  } else if (!initiator_ && step_ == 2) {
    if (in.size() < 48 + kTagSize) return short_msg();
    auto rs = k.decrypt_and_hash(in.first(48));
    if (!rs) return std::move(rs).error();
    std::memcpy(k.rs.data(), rs->data(), 32);
    if (auto r = k.mix_key(crypto::dh(k.e.get(), k.rs)); !r) return r;
    auto payload = k.decrypt_and_hash(in.subspan(48));
    if (!payload) return std::move(payload).error();
    auto id = verify_payload(*payload, k.rs);
    if (!id) return std::move(id).error();
    remote_identity_ = *id;
  } else {
    return Error("noise: not our turn to read");
  }
  ++step_;
  return ok();
}

std::pair<CipherState, CipherState> Handshake::split() {
  auto [k1, k2] = crypto::hkdf2(keys_->ck, {});
  CipherState c1, c2;
  c1.set_key(k1);
  c2.set_key(k2);
  OPENSSL_cleanse(k1.data(), k1.size());
  OPENSSL_cleanse(k2.data(), k2.size());
  if (initiator_) return {std::move(c1), std::move(c2)};
  return {std::move(c2), std::move(c1)};
}

}  // namespace zelk::p2p::noise
