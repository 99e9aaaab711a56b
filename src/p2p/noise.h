#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "net/byte_stream.h"
#include "p2p/keys.h"
#include "p2p/peer_id.h"

// The Noise security handshake (Noise_XX_25519_ChaChaPoly_SHA256) and the encrypted channel
// it yields. The state machine works on byte buffers and is testable without sockets.
namespace zelk::p2p::noise {

inline constexpr std::string_view kProtocolId = "/noise";
inline constexpr std::size_t kMaxFrame = 65535;  // a frame's two-byte length allows no more
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxPlaintext = kMaxFrame - kTagSize;
inline constexpr std::size_t kKeySize = 32;

// ChaCha20-Poly1305 with the Noise nonce: 32 zero bits and a 64-bit little-endian counter.
class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;

  void set_key(std::span<const std::uint8_t, kKeySize> key);
  bool has_key() const { return has_key_; }

  // Appends the ciphertext and tag of plaintext to out (plaintext itself without a key).
  Result<void> encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                       std::vector<std::uint8_t>& out);
  // Writes the ciphertext and tag of plaintext to out, which must hold size + 16 bytes.
  Result<void> encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                       std::uint8_t* out);
  // Writes the ciphertext and tag of the parts taken as one plaintext (no associated data) to
  // out, which must hold their total size + 16 bytes.
  Result<void> encrypt_gather(std::span<const std::span<const std::uint8_t>> parts,
                              std::uint8_t* out);
  // One message of a batch: its plaintext pieces, and where its ciphertext and tag go (their
  // total size + 16 bytes).
  struct SealItem {
    std::span<const std::span<const std::uint8_t>> parts;
    std::uint8_t* out;
  };
  // Seals the messages in order with consecutive nonces, as one encrypt_gather each would.
  // A large batch is shared with helper threads (two at most); it is all sealed when this returns.
  Result<void> encrypt_batch(std::span<const SealItem> items);

  // A batch of messages sealed in order like encrypt_batch, from which the messages sealed
  // so far can be sent while helper threads seal the rest. The batch's memory (the items,
  // their pieces and outputs) must stay as it is while the run lives; `keep_alive` is held
  // for the helper's sake until it is done with them. Destroying the run stops the helper
  // from taking more and waits for a message it is sealing.
  class SealRun {
   public:
    ~SealRun();
    SealRun(const SealRun&) = delete;
    SealRun& operator=(const SealRun&) = delete;
    // Messages sealed from the first on (without waiting).
    std::size_t ready();
    // Seals, on this thread, the next message nobody has taken; false when none is left.
    bool seal_one();
    // Waits until message i is sealed (or has failed).
    void wait(std::size_t i);
    // Output bytes of message i (its ciphertext, then its tag) that are final so far: they
    // may be sent before the rest of the message is.
    std::size_t sealed_bytes(std::size_t i) const;
    // Whether someone (a helper or this thread) has started on message i.
    bool taken(std::size_t i) const;
    // Seals message i on this thread when nobody has started on it; false when someone has.
    bool seal_if_untaken(std::size_t i);
    // Waits until at least `bytes` of message i's output are final or the message is through.
    void wait_for(std::size_t i, std::size_t bytes);
    // Like wait_for, but gives up, returning false, once message i has made no progress for
    // `stall` (the helper on it has lost its core).
    bool watch_for(std::size_t i, std::size_t bytes, std::chrono::microseconds stall);
    // Seals message i again on this thread, into `out` (room for its ciphertext and tag),
    // taking it back from the helper on it, which may have lost its core: the same bytes, as
    // sealing is deterministic. From then on the message counts as ready, and its bytes are
    // to be taken from `out` only, as that helper may still write into its place. Only for a
    // run started with `keep_alive`.
    bool take_over(std::size_t i, std::uint8_t* out);
    // A message failed to seal: the ones after it are never ready.
    bool failed() const;

    struct Batch;
    SealRun(std::shared_ptr<Batch> batch, void* own_ctx);

   private:
    bool redone(std::size_t i) const;
    std::shared_ptr<Batch> batch_;
    void* own_ctx_;
    std::size_t ready_ = 0;
    std::vector<bool> redone_;  // messages taken over
  };
  // Takes the batch's nonces and starts the run with helper threads' hands. No run when the
  // batch is small or the helpers cannot take it: it is then all sealed when this returns.
  // With `keep_alive`, which must hold the outputs and the lists of items and pieces (not
  // the plaintext they point to), helpers read the plaintext only in short guarded copies,
  // and a run that ends never waits for a helper; without it, the run waits for its helpers'
  // messages when it ends.
  Result<std::unique_ptr<SealRun>> start_seal(std::span<const SealItem> items,
                                              std::shared_ptr<const void> keep_alive);

  // Decrypts ciphertext (with its tag) into out, which must hold size - 16 bytes.
  // Errc::invalid_data when the tag does not verify.
  Result<void> decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                       std::uint8_t* out);
  // One message of a batch: its ciphertext with the tag, and where its plaintext goes.
  struct OpenItem {
    std::span<const std::uint8_t> ciphertext;
    std::uint8_t* out;
  };
  // Decrypts the messages in order with consecutive nonces, like one decrypt each.
  // Errc::invalid_data when any tag does not verify (what the other messages decrypted to
  // is then not to be used).
  Result<void> decrypt_batch(std::span<const OpenItem> items);
  // The same, with helpers that never hold this thread up for long: `keep_alive` must hold the
  // ciphertexts, which a helper that lost its core may still read after this returns (it
  // writes nothing more into the outputs by then); `gave_up` tells whether that may be so,
  // the ciphertexts then to be left as they are.
  Result<void> decrypt_batch(std::span<const OpenItem> items,
                             std::shared_ptr<const void> keep_alive, bool* gave_up);

 private:
  // The first of `count` consecutive nonces, taken for as many messages; fails, taking none,
  // when they would run past the last one.
  Result<std::uint64_t> take_nonces(std::size_t count);

  struct Ctx;
  std::shared_ptr<Ctx> ctx_;  // shared with helper threads' batches while they run
  std::uint64_t nonce_ = 0;
  bool has_key_ = false;
};

namespace testing {
// Called on a helper thread once it has claimed a message of a run or an opening with a
// keep-alive, before it starts on it: tests stall a helper there. Null (the default) for
// none.
void set_helper_claim_hook(void (*hook)());
}  // namespace testing

// The libp2p handshake payload: identity key, its signature over the static Noise key, and
// optional extensions (only the muxer list is read).
struct HandshakePayload {
  std::vector<std::uint8_t> identity_key;
  std::vector<std::uint8_t> identity_sig;
  std::vector<std::string> stream_muxers;

  std::vector<std::uint8_t> encode() const;
  static Result<HandshakePayload> decode(std::span<const std::uint8_t> bytes);
};

// The XX handshake of one side. Messages alternate: the initiator writes 1, reads 2, writes 3;
// the responder reads 1, writes 2, reads 3. Each call checks that it is that side's turn.
class Handshake {
 public:
  Handshake(bool initiator, const Keypair& identity);
  ~Handshake();
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  Result<std::vector<std::uint8_t>> write_message();
  Result<void> read_message(std::span<const std::uint8_t> message);

  bool complete() const { return step_ == 3; }
  // Known after the message carrying the remote's payload has been read and verified.
  const std::optional<PublicKey>& remote_identity() const { return remote_identity_; }

  // After completion: the send and receive ciphers of this side.
  std::pair<CipherState, CipherState> split();

 private:
  struct Keys;
  bool initiator_;
  Keypair identity_;
  std::unique_ptr<Keys> keys_;
  int step_ = 0;  // messages done
  std::optional<PublicKey> remote_identity_;
};

// An authenticated, encrypted connection and what the handshake learnt about the remote.
struct SecureChannel {
  std::unique_ptr<net::ByteStream> stream;
  PublicKey remote_key;
  PeerId remote_peer;
};

// Runs the handshake as the dialer over io (already negotiated to "/noise"). When `expected`
// is set, a remote with another peer id is refused before our identity is revealed to it.
boost::asio::awaitable<Result<SecureChannel>> secure_outbound(std::unique_ptr<net::ByteStream> io,
                                                              const Keypair& identity,
                                                              std::optional<PeerId> expected);

// Runs the handshake as the listener.
boost::asio::awaitable<Result<SecureChannel>> secure_inbound(std::unique_ptr<net::ByteStream> io,
                                                             const Keypair& identity);

// Wraps io in Noise transport framing with the given ciphers (exposed for tests).
std::unique_ptr<net::ByteStream> make_secure_stream(std::unique_ptr<net::ByteStream> io,
                                                    CipherState send, CipherState recv);

}  // namespace zelk::p2p::noise
