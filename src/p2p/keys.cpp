/*
 * Turns raw bytes and protobuf messages into Ed25519 keys and uses OpenSSL to sign and verify with
 * them. Both protobuf decoders go through read_key_message() and then hand the payload to
 * from_bytes() or from_seed(); a public key derived from a seed passes from_bytes() and its curve
 * test too. A Keypair points to a shared, constant State with the seed, the public half and the
 * loaded key, so copies are cheap and signing need not load the key again. Bad input comes back as
 * an error Result, while a failing random source or signing call throws.
 */
#include "p2p/keys.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "p2p/peer_id.h"
#include "p2p/protobuf.h"

namespace zelk::p2p {

namespace detail {
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
}  // namespace detail

using detail::PkeyPtr;

namespace {

constexpr std::uint64_t kKeyTypeEd25519 = 1;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Reads {Type, Data} of a key protobuf.
Result<std::span<const std::uint8_t>> read_key_message(std::span<const std::uint8_t> encoded) {
  ProtoReader reader(encoded);
  ProtoField f;
  std::optional<std::uint64_t> type;
  std::optional<std::span<const std::uint8_t>> data;
  for (;;) {
    auto more = reader.next(f);
    if (!more) return std::move(more).error().context("decode key");
    if (!*more) break;
    // Fields may come in either order, since both are checked after the loop. Fields with other
    // numbers or wire types are passed over, and the last of a repeated field counts.
    if (f.number == 1 && f.type == WireType::varint) type = f.number_value;
    if (f.number == 2 && f.type == WireType::length) data = f.bytes;
  }
  if (!type || !data) return Error("decode key: missing key type or data", Errc::invalid_data);
  if (*type != kKeyTypeEd25519)
    return Error("decode key: key type " + std::to_string(*type) + " is not Ed25519",
                 Errc::unsupported);
  // The span owns nothing, so the caller has to use it while the input buffer lives.
  return *data;
}

struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};

// Whether 32 bytes are the compressed encoding of a point on the Ed25519 curve: y below the
// field prime p, and x^2 = (y^2 - 1) / (d y^2 + 1) a square mod p, with x = 0 carrying no sign
// bit. (OpenSSL accepts any 32 bytes as a raw public key and only fails later, at
// verification.) Since d y^2 + 1 is never 0, x^2 is a square exactly when (y^2 - 1)(d y^2 + 1)
// is, which the Jacobi symbol tells without an inversion.
bool is_curve_point(std::span<const std::uint8_t, PublicKey::kSize> raw) {
  static constexpr const char* kPrime =
      "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed";
  static constexpr const char* kD =
      "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3";
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) return false;
  BN_CTX_start(ctx.get());
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* d = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* y2 = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  bool ok = false;
  // Once BN_CTX_get fails, later calls on the same context fail too, so testing the last number
  // covers all six.
  if (v) {
    std::array<std::uint8_t, PublicKey::kSize> le;
    std::copy(raw.begin(), raw.end(), le.begin());
    // The top bit of the last byte is the sign of x, and the other 255 bits are y, little-endian.
    // The bit has to be masked off before the conversion, or it would count as part of y.
    bool sign = (le[31] & 0x80) != 0;
    le[31] &= 0x7f;
    // Because p and d are not null, BN_hex2bn fills the existing numbers and the context keeps
    // owning them.
    bool built = BN_hex2bn(&p, kPrime) && BN_hex2bn(&d, kD) &&
                 BN_lebin2bn(le.data(), static_cast<int>(le.size()), y);
    // Here u = y^2 - 1 and v = d y^2 + 1. A failing OpenSSL call ends the chain and leaves ok
    // false. For y = 0, u becomes -1, which BN_mod_mul later reduces into the range 0 to p - 1.
    if (built && BN_cmp(y, p) < 0 && BN_mod_sqr(y2, y, p, ctx.get()) && BN_copy(u, y2) &&
        BN_sub_word(u, 1) && BN_mod_mul(v, d, y2, p, ctx.get()) && BN_add_word(v, 1)) {
      // Zero needs its own branch because its symbol is 0, not 1. The bytes 01 followed by 31
      // zeros give y = 1 and u = 0 and are accepted; with 0x80 as the last byte, sign is set and
      // they are refused.
      if (BN_is_zero(u)) {  // y = 1: x = 0
        ok = !sign;
      } else if (BN_mod_mul(u, u, v, p, ctx.get())) {
        // The symbol is 1 for a nonzero square, -1 for a non-square and -2 on error, so comparing
        // with 1 refuses the last two alike.
        ok = BN_kronecker(u, p, ctx.get()) == 1;
      }
    }
  }
  BN_CTX_end(ctx.get());
  return ok;
}

}  // namespace

Result<PublicKey> PublicKey::from_bytes(std::span<const std::uint8_t> raw) {
  if (raw.size() != kSize)
    return Error("Ed25519 public key must be 32 bytes, got " + std::to_string(raw.size()),
                 Errc::invalid_data);
  // first<kSize>() needs at least 32 bytes, so the size test has to stand before it.
  if (!is_curve_point(raw.first<kSize>()))
    return Error("invalid Ed25519 public key: not a point on the curve", Errc::invalid_data);
  PublicKey key;
  std::copy(raw.begin(), raw.end(), key.raw_.begin());
  return key;
}

Result<PublicKey> PublicKey::decode_protobuf(std::span<const std::uint8_t> encoded) {
  auto data = read_key_message(encoded);
  if (!data) return std::move(data).error();
  return from_bytes(*data);
}

std::vector<std::uint8_t> PublicKey::encode_protobuf() const {
  ProtoWriter w;
  w.varint(1, kKeyTypeEd25519);
  w.bytes(2, raw_);
  return w.take();
}

// False covers a wrong length and an OpenSSL failure as well as a signature that does not match;
// the caller cannot tell them apart.
bool PublicKey::verify(std::span<const std::uint8_t> message,
                       std::span<const std::uint8_t> signature) const {
  if (signature.size() != Keypair::kSignatureSize) return false;
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw_.data(), raw_.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing. For the same reason the message goes
  // in with one call rather than in pieces.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

PeerId PublicKey::to_peer_id() const {
  return PeerId::from_public_key(*this);
}

struct Keypair::State {
  std::array<std::uint8_t, kSeedSize> seed{};
  PublicKey public_key;
  PkeyPtr pkey;
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be freed.
  ~State() { OPENSSL_cleanse(seed.data(), seed.size()); }
};

Result<Keypair> Keypair::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kSeedSize)
    return Error("Ed25519 secret key must be 32 bytes, got " + std::to_string(seed.size()),
                 Errc::invalid_data);
  auto state = std::make_shared<State>();
  std::copy(seed.begin(), seed.end(), state->seed.begin());
  state->pkey.reset(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!state->pkey) return Error("invalid Ed25519 secret key", Errc::invalid_data);
  std::array<std::uint8_t, PublicKey::kSize> pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(state->pkey.get(), pub.data(), &len) != 1)
    return Error("derive Ed25519 public key");
  auto public_key = PublicKey::from_bytes(pub);
  if (!public_key) return std::move(public_key).error();
  // The state is completed before it moves into kp, where the pointer is to const and allows no
  // more changes.
  state->public_key = *public_key;
  Keypair kp;
  kp.state_ = std::move(state);
  return kp;
}

Keypair Keypair::generate() {
  std::array<std::uint8_t, kSeedSize> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
    throw std::runtime_error("random source failed");
  auto kp = from_seed(seed);
  // Wiping comes before the result is checked, so the local copy is cleared on the failure path
  // too.
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!kp) throw std::runtime_error(kp.error().message());
  return *std::move(kp);
}

Result<Keypair> Keypair::decode_protobuf_private(std::span<const std::uint8_t> encoded) {
  auto data = read_key_message(encoded);
  if (!data) return std::move(data).error();
  if (data->size() != 64 && data->size() != kSeedSize)
    return Error("decode key: Ed25519 private key must be 32 or 64 bytes", Errc::invalid_data);
  // The public half is derived from the seed, not taken from the message. In the 64-byte form the
  // second half serves just for the comparison below, which catches a pair that does not belong
  // together.
  auto kp = from_seed(data->first(kSeedSize));
  if (!kp) return kp;
  if (data->size() == 64 && !std::equal(kp->public_key().bytes().begin(),
                                        kp->public_key().bytes().end(), data->begin() + kSeedSize))
    return Error("decode key: public half does not match the secret key", Errc::invalid_data);
  return kp;
}

// The reference points into the shared state and stays valid while some copy of this Keypair
// lives. A moved-from Keypair has no state and must not be asked.
const PublicKey& Keypair::public_key() const {
  return state_->public_key;
}

PeerId Keypair::peer_id() const {
  return state_->public_key.to_peer_id();
}

std::array<std::uint8_t, Keypair::kSignatureSize> Keypair::sign(
    std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, kSignatureSize> sig{};
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // EVP_DigestSign reads the buffer size from len and writes the signature length back to it.
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, state_->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1)
    throw std::runtime_error("Ed25519 signing failed");
  return sig;
}

// Writes the 64-byte form, seed first, that decode_protobuf_private() accepts. The returned buffer
// holds the secret, and wiping it is up to the caller.
std::vector<std::uint8_t> Keypair::encode_protobuf_private() const {
  std::vector<std::uint8_t> data(state_->seed.begin(), state_->seed.end());
  data.insert(data.end(), state_->public_key.bytes().begin(), state_->public_key.bytes().end());
  ProtoWriter w;
  w.varint(1, kKeyTypeEd25519);
  w.bytes(2, data);
  OPENSSL_cleanse(data.data(), data.size());
  return w.take();
}

std::array<std::uint8_t, Keypair::kSeedSize> Keypair::seed() const {
  return state_->seed;
}

}  // namespace zelk::p2p
