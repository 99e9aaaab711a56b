#include "p2p/noise.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "net/stream_io.h"
#include "p2p/detail/async.h"
#include "p2p_support.h"
#include "support/socket_pair.h"

namespace zelk::p2p::noise {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

TEST(NoiseHandshake, BothSidesAgreeOnKeysAndIdentities) {
  Keypair alice = Keypair::generate(), bob = Keypair::generate();
  Handshake i(true, alice), r(false, bob);
  auto m1 = i.write_message();
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->size(), 32u);
  ASSERT_TRUE(r.read_message(*m1));
  auto m2 = r.write_message();
  ASSERT_TRUE(m2);
  ASSERT_TRUE(i.read_message(*m2));
  ASSERT_TRUE(i.remote_identity());
  EXPECT_EQ(*i.remote_identity(), bob.public_key());
  auto m3 = i.write_message();
  ASSERT_TRUE(m3);
  ASSERT_TRUE(r.read_message(*m3));
  EXPECT_EQ(*r.remote_identity(), alice.public_key());
  ASSERT_TRUE(i.complete() && r.complete());
  EXPECT_FALSE(i.write_message()) << "no fourth message";

  auto [i_send, i_recv] = i.split();
  auto [r_send, r_recv] = r.split();
  for (int n = 0; n < 3; ++n) {
    Bytes plain{1, 2, 3, static_cast<std::uint8_t>(n)};
    Bytes cipher;
    ASSERT_TRUE(i_send.encrypt({}, plain, cipher));
    EXPECT_EQ(cipher.size(), plain.size() + kTagSize);
    Bytes back(plain.size());
    ASSERT_TRUE(r_recv.decrypt({}, cipher, back.data()));
    EXPECT_EQ(back, plain);
  }
  Bytes cipher;
  ASSERT_TRUE(r_send.encrypt({}, Bytes{9}, cipher));
  cipher[0] ^= 1;
  Bytes out(1);
  EXPECT_FALSE(i_recv.decrypt({}, cipher, out.data())) << "a changed byte must fail the tag";
}

TEST(NoiseHandshake, AnyChangedByteOfTheAuthenticatedMessagesIsRefused) {
  Keypair alice = Keypair::generate(), bob = Keypair::generate();
  // Message 2, then message 3, each with one byte flipped at a time (every 7th byte).
  for (int which = 2; which <= 3; ++which) {
    Handshake probe_i(true, alice), probe_r(false, bob);
    auto m1 = *probe_i.write_message();
    ASSERT_TRUE(probe_r.read_message(m1));
    auto m2 = *probe_r.write_message();
    std::size_t size = m2.size();
    if (which == 3) {
      ASSERT_TRUE(probe_i.read_message(m2));
      size = probe_i.write_message()->size();
    }
    for (std::size_t at = 32 * (which == 2); at < size; at += 7) {
      Handshake i(true, alice), r(false, bob);
      auto a1 = *i.write_message();
      ASSERT_TRUE(r.read_message(a1));
      auto a2 = *r.write_message();
      if (which == 2) {
        a2[at] ^= 0x40;
        EXPECT_FALSE(i.read_message(a2)) << "message 2 byte " << at;
        continue;
      }
      ASSERT_TRUE(i.read_message(a2));
      auto a3 = *i.write_message();
      a3[at] ^= 0x40;
      EXPECT_FALSE(r.read_message(a3)) << "message 3 byte " << at;
    }
  }
  // Truncated messages.
  Handshake i(true, alice), r(false, bob);
  EXPECT_FALSE(r.read_message(Bytes(31)));
  Handshake r2(false, bob);
  ASSERT_TRUE(r2.read_message(*i.write_message()));
  auto m2 = *r2.write_message();
  EXPECT_FALSE(i.read_message(std::span(m2).first(m2.size() - 1)));
  EXPECT_FALSE(HandshakePayload::decode(Bytes{0x0a, 0x05, 1}));
}

// Runs a handshake over a TCP pair; `expected` is what the dialer insists on.
struct Secured {
  Result<SecureChannel> dialer = Error("not run");
  Result<SecureChannel> listener = Error("not run");
};

Secured handshake_over(zelk::test::SocketPair& pair, const Keypair& a, const Keypair& b,
                       std::optional<PeerId> expected) {
  Secured out;
  auto dial = [&]() -> asio::awaitable<void> {
    out.dialer = co_await secure_outbound(std::move(pair.a), a, expected);
  };
  auto listen = [&]() -> asio::awaitable<void> {
    out.listener = co_await secure_inbound(std::move(pair.b), b);
  };
  pair.run(dial(), listen());
  return out;
}

TEST(NoiseStream, CarriesLargeTransfersBothWays) {
  zelk::test::SocketPair pair;
  Keypair a = Keypair::generate(), b = Keypair::generate();
  auto sec = handshake_over(pair, a, b, b.peer_id());
  ASSERT_TRUE(sec.dialer) << sec.dialer.error().message();
  ASSERT_TRUE(sec.listener) << sec.listener.error().message();
  EXPECT_EQ(sec.dialer->remote_peer, b.peer_id());
  EXPECT_EQ(sec.listener->remote_peer, a.peer_id());
  Bytes big(3 * 1024 * 1024 + 17);
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<std::uint8_t>(i * 5 + (i >> 16));
  Result<Bytes> got_b = Error("not run"), got_a = Error("not run");
  // The sending half runs on after its side may have ended (the other side's data can all
  // arrive first), so it holds its stream and bytes in its own frame, not through a closure
  // that lives in the side's frame.
  auto send = [](net::ByteStream& s, const Bytes& bytes) -> asio::awaitable<void> {
    co_await net::write_all(s, bytes);
    co_await s.shutdown_write();
  };
  auto side = [&](net::ByteStream& s, Result<Bytes>& got) -> asio::awaitable<void> {
    asio::co_spawn(pair.io, send(s, big), asio::detached);
    got = co_await net::read_to_end(s, 8 << 20);
  };
  pair.io.restart();  // the handshake ran the context dry
  pair.run(side(*sec.dialer->stream, got_b), side(*sec.listener->stream, got_a));
  ASSERT_TRUE(got_a && got_b);
  EXPECT_TRUE(*got_a == big);
  EXPECT_TRUE(*got_b == big);
}

TEST(NoiseStream, RefusesAnUnexpectedPeerBeforeRevealingItself) {
  zelk::test::SocketPair pair;
  Keypair a = Keypair::generate(), b = Keypair::generate();
  auto sec = handshake_over(pair, a, b, Keypair::generate().peer_id());
  ASSERT_FALSE(sec.dialer);
  EXPECT_EQ(sec.dialer.error().code(), Errc::permission_denied);
  EXPECT_FALSE(sec.listener) << "the listener never gets message 3";
}

// The listener must fail (not hang, not crash) on whatever a broken dialer sends before
// closing: nothing, a cut frame, garbage, a real first message followed by garbage.
TEST(NoiseStream, GarbageOrTruncatedHandshakeInputFails) {
  Keypair me = Keypair::generate(), them = Keypair::generate();
  Handshake real(true, them);
  Bytes m1 = *real.write_message();
  auto framed = [](const Bytes& m) {
    Bytes f{static_cast<std::uint8_t>(m.size() >> 8), static_cast<std::uint8_t>(m.size())};
    f.insert(f.end(), m.begin(), m.end());
    return f;
  };
  Bytes good1 = framed(m1);
  std::vector<Bytes> inputs{
      {}, {0x00}, {0x00, 0x20, 1, 2, 3}, framed(Bytes(10, 0xee)), framed(Bytes(65535, 0x55))};
  Bytes then_garbage = good1;
  auto g = framed(Bytes(96, 0x11));
  then_garbage.insert(then_garbage.end(), g.begin(), g.end());
  inputs.push_back(then_garbage);
  Bytes then_cut = good1;
  then_cut.insert(then_cut.end(), {0x00, 0x60, 1, 2});
  inputs.push_back(then_cut);
  for (const auto& input : inputs) {
    zelk::test::SocketPair pair;
    Result<SecureChannel> got = Error("not run");
    auto listen = [&]() -> asio::awaitable<void> {
      got = co_await secure_inbound(std::move(pair.b), me);
    };
    auto feed = [&]() -> asio::awaitable<void> {
      co_await net::write_all(*pair.a, input);
      co_await pair.a->shutdown_write();
      co_await net::read_to_end(*pair.a, 1 << 20);
    };
    pair.run(listen(), feed(), std::chrono::seconds(5));
    EXPECT_FALSE(got) << "input of " << input.size() << " bytes";
  }
}

TEST(NoiseStream, BadTransportFramesFailTheStream) {
  // Frames shorter than a tag, forged frames of the largest size, a frame cut by the end.
  std::vector<Bytes> bad{{0x00, 0x05, 1, 2, 3, 4, 5}, {0xff, 0xff}, {0x00, 0x40, 1, 2, 3}};
  bad[1].resize(2 + 65535, 0xab);
  for (const auto& input : bad) {
    zelk::test::SocketPair pair;
    CipherState send, recv;
    std::array<std::uint8_t, kKeySize> key{};
    recv.set_key(key);
    auto stream = make_secure_stream(std::move(pair.b), std::move(send), std::move(recv));
    net::IoResult r;
    auto reader = [&]() -> asio::awaitable<void> {
      Bytes buf(1 << 17);
      r = co_await stream->read_some(buf);
    };
    auto feed = [&]() -> asio::awaitable<void> {
      co_await net::write_all(*pair.a, input);
      co_await pair.a->shutdown_write();
    };
    pair.run(reader(), feed(), std::chrono::seconds(5));
    EXPECT_TRUE(r.ec) << "input of " << input.size() << " bytes";
  }
}

Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 9));
  return b;
}

// ChaCha20-Poly1305 of one message as a fresh start of OpenSSL's cipher with the Noise nonce
// gives it: the reference each message of a CipherState must equal.
Bytes seal_fresh(std::span<const std::uint8_t, kKeySize> key, std::uint64_t n,
                 std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain) {
  std::array<std::uint8_t, 12> iv{};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> c(EVP_CIPHER_CTX_new(),
                                                               EVP_CIPHER_CTX_free);
  Bytes out(plain.size() + kTagSize);
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c.get(), EVP_chacha20_poly1305(), nullptr, key.data(), iv.data()),
            1);
  if (!ad.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(c.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())), 1);
  }
  if (!plain.empty()) {
    EXPECT_EQ(
        EVP_EncryptUpdate(c.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())),
        1);
  }
  EXPECT_EQ(EVP_EncryptFinal_ex(c.get(), out.data() + plain.size(), &len), 1);
  EXPECT_EQ(
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plain.size()), 1);
  return out;
}

// Each message takes the next nonce, whatever came before it on the same cipher: messages of
// every kind in a row (empty, shorter and longer than a block, with associated data as the
// handshake's, large enough for several pieces, in a batch) are each what a fresh start of
// the cipher with their nonce makes. A cipher that kept a nonce, or went on with the last
// message's authenticator, makes other bytes.
TEST(NoiseCipher, EveryMessageIsTheAeadOfItsOwnNonce) {
  std::array<std::uint8_t, kKeySize> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xa0 + i);
  CipherState c;
  c.set_key(key);
  const Bytes ad = pattern(32, 77);
  struct Case {
    std::size_t size;
    bool with_ad;
  };
  const Case cases[] = {
      {44, false}, {44, false}, {0, false},     {1, true},  {64, false},
      {65, true},  {32, false}, {20000, false}, {44, true}, {kMaxPlaintext, false}};
  std::uint64_t n = 0;
  unsigned seed = 100;
  for (const Case& k : cases) {
    const Bytes plain = pattern(k.size, ++seed);
    const std::span<const std::uint8_t> a =
        k.with_ad ? std::span<const std::uint8_t>(ad) : std::span<const std::uint8_t>();
    Bytes sealed;
    ASSERT_TRUE(c.encrypt(a, plain, sealed));
    EXPECT_TRUE(sealed == seal_fresh(key, n, a, plain)) << "message " << n << " of " << k.size;
    ++n;
  }
  // Two small messages as one batch, as a write of two frames is sealed.
  const Bytes p1 = pattern(12, 1), p2 = pattern(44, 2);
  const std::span<const std::uint8_t> parts1[1] = {p1}, parts2[1] = {p2};
  Bytes out1(p1.size() + kTagSize), out2(p2.size() + kTagSize);
  const CipherState::SealItem items[] = {{parts1, out1.data()}, {parts2, out2.data()}};
  ASSERT_TRUE(c.encrypt_batch(items));
  EXPECT_TRUE(out1 == seal_fresh(key, n, {}, p1));
  EXPECT_TRUE(out2 == seal_fresh(key, n + 1, {}, p2));
}

// Opening takes the nonces in order too: a message with a changed byte (in its text or its
// tag), or one received again, is refused, and the next message sealed after it still opens,
// with or without associated data.
TEST(NoiseCipher, AForgedOrReplayedMessageIsRefusedAndTheNextOneOpens) {
  std::array<std::uint8_t, kKeySize> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(7 * i);
  CipherState send, recv;
  send.set_key(key);
  recv.set_key(key);
  const Bytes ad = pattern(32, 5);
  enum class Change { none, text, tag, replay };
  struct Case {
    Change change;
    bool with_ad;
  };
  const Case cases[] = {{Change::none, false}, {Change::text, false},  {Change::none, false},
                        {Change::tag, true},   {Change::none, true},   {Change::replay, false},
                        {Change::none, false}, {Change::replay, true}, {Change::none, true}};
  Bytes last;  // the last message that opened, for a replay
  unsigned seed = 0;
  for (const Case& k : cases) {
    const std::span<const std::uint8_t> a =
        k.with_ad ? std::span<const std::uint8_t>(ad) : std::span<const std::uint8_t>();
    const Bytes plain = pattern(44, ++seed);
    Bytes sealed;
    ASSERT_TRUE(send.encrypt(a, plain, sealed));
    if (k.change == Change::text) sealed[3] ^= 0x01;
    if (k.change == Change::tag) sealed.back() ^= 0x80;
    if (k.change == Change::replay) sealed = last;
    Bytes opened(sealed.size() - kTagSize);
    auto r = recv.decrypt(a, sealed, opened.data());
    if (k.change == Change::none) {
      ASSERT_TRUE(r) << "message " << seed << ": " << r.error().message();
      EXPECT_TRUE(opened == plain) << "message " << seed;
      last = sealed;
    } else {
      ASSERT_FALSE(r) << "message " << seed;
      EXPECT_EQ(r.error().code(), Errc::invalid_data);
    }
  }
}

// Messages sealed in a batch, each from pieces of any size, are the very messages sealed one
// at a time from the joined bytes: same nonces in the same order, also across batches large
// enough to be shared out between threads. A batch opens the same way, and one changed byte
// in any message fails the whole batch.
TEST(NoiseCipher, BatchesOfGatheredPiecesMatchMessagesSealedOneByOne) {
  std::array<std::uint8_t, kKeySize> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 3 + 1);
  CipherState single, batched, opener;
  single.set_key(key);
  batched.set_key(key);
  opener.set_key(key);
  // Piece sizes per message; each row is one batch.
  const std::vector<std::vector<std::vector<std::size_t>>> batches{
      {{5}},
      {{0}, {12, 0, 1}},
      {{12, 16384, 12, 16384, 12, 16384, 12, 16323}, {65519}, {1, 65518}, {40000, 25519}},
      {{kMaxPlaintext}, {kMaxPlaintext}, {kMaxPlaintext}, {100}, {kMaxPlaintext}},
  };
  unsigned seed = 0;
  for (const auto& batch : batches) {
    std::vector<Bytes> plains, expected;
    std::vector<std::vector<Bytes>> pieces(batch.size());
    for (std::size_t m = 0; m < batch.size(); ++m) {
      Bytes joined;
      for (std::size_t size : batch[m]) {
        pieces[m].push_back(pattern(size, ++seed));
        joined.insert(joined.end(), pieces[m].back().begin(), pieces[m].back().end());
      }
      Bytes sealed;
      ASSERT_TRUE(single.encrypt({}, joined, sealed));
      plains.push_back(std::move(joined));
      expected.push_back(std::move(sealed));
    }
    std::vector<std::vector<std::span<const std::uint8_t>>> spans(batch.size());
    std::vector<Bytes> outs(batch.size());
    std::vector<CipherState::SealItem> items;
    for (std::size_t m = 0; m < batch.size(); ++m) {
      spans[m].assign(pieces[m].begin(), pieces[m].end());
      outs[m].resize(plains[m].size() + kTagSize);
      items.push_back({spans[m], outs[m].data()});
    }
    ASSERT_TRUE(batched.encrypt_batch(items));
    for (std::size_t m = 0; m < batch.size(); ++m)
      EXPECT_TRUE(outs[m] == expected[m]) << "batch of " << batch.size() << ", message " << m;

    std::vector<Bytes> opened(batch.size());
    std::vector<CipherState::OpenItem> open_items;
    for (std::size_t m = 0; m < batch.size(); ++m) {
      opened[m].resize(plains[m].size());
      open_items.push_back({outs[m], opened[m].data()});
    }
    ASSERT_TRUE(opener.decrypt_batch(open_items));
    for (std::size_t m = 0; m < batch.size(); ++m)
      EXPECT_TRUE(opened[m] == plains[m]) << "batch of " << batch.size() << ", message " << m;
  }
  // A forged byte in the last message of a shared batch.
  for (std::size_t bad = 0; bad < 3; ++bad) {
    CipherState send, recv;
    send.set_key(key);
    recv.set_key(key);
    std::vector<Bytes> sealed(3), opened(3, Bytes(kMaxPlaintext));
    std::vector<CipherState::OpenItem> items;
    for (std::size_t m = 0; m < 3; ++m) {
      ASSERT_TRUE(send.encrypt({}, pattern(kMaxPlaintext, 9), sealed[m]));
      if (m == bad) sealed[m][1000 * m + 7] ^= 0x20;
      items.push_back({sealed[m], opened[m].data()});
    }
    auto r = recv.decrypt_batch(items);
    ASSERT_FALSE(r) << "forged message " << bad;
    EXPECT_EQ(r.error().code(), Errc::invalid_data);
  }
}

// A batch large enough to be shared with helpers is opened in parts (the tag apart from the
// text, the text in pieces of the keystream): messages of every length around the places a
// message is cut, anywhere in the batch, open to what was sealed in one piece, with and
// without a keep-alive; and a flipped byte anywhere in a message, its tag included, fails the
// batch.
TEST(NoiseCipher, SharedBatchesOpenedInPartsMatchTheOnePieceCipher) {
  std::array<std::uint8_t, kKeySize> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xa0 + i);
  const std::vector<std::size_t> lengths{0,     1,     15,    16,    17,    63,           64,
                                         65,    1000,  8191,  8192,  8193,  16383,        16384,
                                         16385, 16399, 32767, 32768, 32769, 49151,        49152,
                                         49153, 50000, 65471, 65472, 65473, kMaxPlaintext};
  unsigned seed = 100;
  for (std::size_t length : lengths) {
    // The message under test first, between two large ones, or last: a batch worth sharing.
    for (std::size_t position = 0; position < 3; ++position) {
      std::vector<std::size_t> sizes{kMaxPlaintext, kMaxPlaintext};
      sizes.insert(sizes.begin() + static_cast<long>(position), length);
      for (bool keep_alive : {false, true}) {
        CipherState sealer, opener;
        sealer.set_key(key);
        opener.set_key(key);
        auto sealed = std::make_shared<std::vector<Bytes>>(sizes.size());
        std::vector<Bytes> plains, opened;
        std::vector<CipherState::OpenItem> items;
        for (std::size_t m = 0; m < sizes.size(); ++m) {
          plains.push_back(pattern(sizes[m], ++seed));
          ASSERT_TRUE(sealer.encrypt({}, plains[m], (*sealed)[m]));
          opened.emplace_back(sizes[m], 0);
        }
        for (std::size_t m = 0; m < sizes.size(); ++m)
          items.push_back({(*sealed)[m], opened[m].data()});
        bool gave_up = false;
        auto r = keep_alive ? opener.decrypt_batch(items, sealed, &gave_up)
                            : opener.decrypt_batch(items);
        ASSERT_TRUE(r) << "length " << length << " at " << position;
        for (std::size_t m = 0; m < sizes.size(); ++m)
          EXPECT_TRUE(opened[m] == plains[m])
              << "length " << length << " at " << position << ", message " << m;
      }
    }
  }
  // Flipped bytes: the first and last of the text, those on either side of each place the
  // text is cut, a stride through it, and every byte of the tag.
  for (std::size_t length : {std::size_t{17}, std::size_t{16385}, kMaxPlaintext}) {
    std::vector<std::size_t> flips{0, length - 1};
    for (std::size_t cut = 8192; cut < length; cut += 8192)
      for (std::size_t at : {cut - 1, cut}) flips.push_back(at);
    for (std::size_t at = 5; at < length; at += 4099) flips.push_back(at);
    for (std::size_t t = 0; t < kTagSize; ++t) flips.push_back(length + t);
    for (std::size_t flip : flips) {
      for (std::size_t position : {std::size_t{0}, std::size_t{2}}) {
        CipherState sealer, opener;
        sealer.set_key(key);
        opener.set_key(key);
        std::vector<std::size_t> sizes{kMaxPlaintext, kMaxPlaintext};
        sizes.insert(sizes.begin() + static_cast<long>(position), length);
        auto sealed = std::make_shared<std::vector<Bytes>>(sizes.size());
        std::vector<Bytes> opened;
        std::vector<CipherState::OpenItem> items;
        for (std::size_t m = 0; m < sizes.size(); ++m) {
          ASSERT_TRUE(sealer.encrypt({}, pattern(sizes[m], 7), (*sealed)[m]));
          opened.emplace_back(sizes[m], 0);
        }
        (*sealed)[position][flip] ^= 0x01;
        for (std::size_t m = 0; m < sizes.size(); ++m)
          items.push_back({(*sealed)[m], opened[m].data()});
        bool gave_up = false;
        auto r = opener.decrypt_batch(items, sealed, &gave_up);
        ASSERT_FALSE(r) << "length " << length << ", byte " << flip << " flipped";
        EXPECT_EQ(r.error().code(), Errc::invalid_data);
      }
    }
  }
}

// A batch for a seal run: messages of the given sizes (patterns from `seed` on), each handed
// over in two parts cut at a `split`-th of it, with the messages `single` seals one at a time
// from the same texts: what the run must write into `outs`.
struct SealBatch {
  std::vector<Bytes> plains, outs, expected;
  std::vector<std::array<std::span<const std::uint8_t>, 2>> parts;
  std::vector<CipherState::SealItem> items;
  bool sealed_one_by_one = true;

  SealBatch(CipherState& single, const std::vector<std::size_t>& sizes, unsigned seed,
            std::size_t split)
      : parts(sizes.size()) {
    for (std::size_t m = 0; m < sizes.size(); ++m) {
      plains.push_back(pattern(sizes[m], seed + static_cast<unsigned>(m)));
      Bytes sealed;
      sealed_one_by_one = single.encrypt({}, plains[m], sealed) && sealed_one_by_one;
      expected.push_back(std::move(sealed));
      outs.emplace_back(sizes[m] + kTagSize, 0);
    }
    for (std::size_t m = 0; m < sizes.size(); ++m) {
      std::span<const std::uint8_t> whole(plains[m]);
      parts[m] = {whole.first(sizes[m] / split), whole.subspan(sizes[m] / split)};
      items.push_back({parts[m], outs[m].data()});
    }
  }
  SealBatch(const SealBatch&) = delete;  // parts and items point into the texts and outputs
};

// A run hands out the messages of a batch in order as they are sealed, by this thread or a
// helper: they are the very messages sealed one at a time. A run dropped halfway has used up
// the nonces of its whole batch, and the next batch goes on after them.
TEST(NoiseCipher, SealRunsMatchMessagesSealedOneByOneAndKeepTheNonceOrder) {
  std::array<std::uint8_t, kKeySize> key{};
  key[5] = 9;
  CipherState single, runs;
  single.set_key(key);
  runs.set_key(key);
  const std::vector<std::size_t> sizes{kMaxPlaintext, kMaxPlaintext, 1,   kMaxPlaintext,
                                       30000,         kMaxPlaintext, 700, kMaxPlaintext};
  auto one_batch = [&](unsigned seed, bool drop_halfway) {
    SealBatch b(single, sizes, seed, 3);
    EXPECT_TRUE(b.sealed_one_by_one);
    auto& outs = b.outs;
    const auto& expected = b.expected;
    auto run = runs.start_seal(b.items, nullptr);
    ASSERT_TRUE(run);
    std::size_t checked = 0;
    if (!*run) {  // no helper was free: sealed already
      for (; checked < sizes.size(); ++checked)
        EXPECT_TRUE(outs[checked] == expected[checked]) << "message " << checked;
    }
    while (checked < sizes.size()) {
      if (drop_halfway && checked >= sizes.size() / 2) return;  // the run stops its helper
      std::size_t ready = (*run)->ready();
      ASSERT_FALSE((*run)->failed());
      if (ready == checked) {
        if (!(*run)->seal_one()) (*run)->wait(ready);
        continue;
      }
      for (; checked < ready; ++checked)
        EXPECT_TRUE(outs[checked] == expected[checked]) << "message " << checked;
    }
  };
  for (unsigned round = 0; round < 20; ++round) one_batch(round * 31, round % 3 == 1);
}

// A seal run's messages, of every length around the places the cipher takes its pieces at,
// handed over in pieces cut anywhere (within the cipher's pieces, at their edges, across
// them), are the very bytes the one-piece cipher seals, whoever seals which message (the
// caller first, helpers alone, or the caller taking what nobody has started), with and
// without a keep-alive (a helper then copies the plaintext out in guarded pieces).
TEST(NoiseCipher, SealRunsOfPiecesCutAnywhereMatchTheOnePieceCipher) {
  std::array<std::uint8_t, kKeySize> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x51 * i + 3);
  const std::vector<std::size_t> lengths{
      0,     1,     15,    16,    17,    63,    64,    65,    8191,  8192,  8193,         16383,
      16384, 16385, 16399, 32767, 32768, 32769, 49152, 65471, 65472, 65473, kMaxPlaintext};
  // Where the message under test is cut into pieces (cuts past its end are left out).
  const std::vector<std::vector<std::size_t>> cuts{
      {}, {1}, {12}, {8191}, {16383}, {16384}, {16385}, {12, 16396, 32780, 49164}, {64, 65}};
  enum class Driver { caller_first, helpers_only, untaken_only };
  unsigned seed = 300;
  std::size_t round = 0;
  for (std::size_t length : lengths) {
    for (const auto& cut : cuts) {
      for (std::size_t position : {std::size_t{0}, std::size_t{1}}) {
        for (bool keep_alive : {false, true}) {
          const auto driver = static_cast<Driver>(round++ % 3);
          CipherState single, runs;
          single.set_key(key);
          runs.set_key(key);
          std::vector<std::size_t> sizes{kMaxPlaintext, kMaxPlaintext};
          sizes.insert(sizes.begin() + static_cast<long>(position), length);
          struct Message {
            Bytes plain, expected;
            std::vector<std::span<const std::uint8_t>> pieces;
          };
          auto messages = std::make_shared<std::vector<Message>>(sizes.size());
          auto outs = std::make_shared<std::vector<Bytes>>();
          std::vector<CipherState::SealItem> items;
          for (std::size_t m = 0; m < sizes.size(); ++m) {
            Message& msg = (*messages)[m];
            msg.plain = pattern(sizes[m], ++seed);
            ASSERT_TRUE(single.encrypt({}, msg.plain, msg.expected));
            std::size_t from = 0;
            if (m == position)
              for (std::size_t at : cut)
                if (at < sizes[m]) {
                  msg.pieces.emplace_back(msg.plain.data() + from, at - from);
                  from = at;
                }
            msg.pieces.emplace_back(msg.plain.data() + from, sizes[m] - from);
            outs->emplace_back(sizes[m] + kTagSize, 0);
          }
          for (std::size_t m = 0; m < sizes.size(); ++m)
            items.push_back({(*messages)[m].pieces, (*outs)[m].data()});
          std::shared_ptr<const void> held;
          if (keep_alive)
            held = std::make_shared<std::pair<decltype(messages), decltype(outs)>>(messages, outs);
          auto run = runs.start_seal(items, held);
          ASSERT_TRUE(run);
          if (*run) {
            if (driver == Driver::caller_first) {
              while ((*run)->seal_one()) {
              }
            }
            for (std::size_t m = 0; m < sizes.size(); ++m) {
              if (driver == Driver::untaken_only)
                while ((*run)->seal_if_untaken(m)) {
                }
              (*run)->wait(m);
            }
            EXPECT_EQ((*run)->ready(), sizes.size());
            EXPECT_FALSE((*run)->failed());
          }
          for (std::size_t m = 0; m < sizes.size(); ++m)
            EXPECT_TRUE((*outs)[m] == (*messages)[m].expected)
                << "length " << length << " at " << position << ", " << cut.size()
                << " cuts, message " << m << (keep_alive ? ", kept alive" : "");
        }
      }
    }
  }
}

// What a run reports sealed of a message while a helper is still on it is already the
// message's final bytes, and a message nobody has started can be sealed by the caller (once
// only): the bytes sent ahead of a message's end are the ones the whole message has.
TEST(NoiseCipher, SealRunsReportOnlyFinalBytesOfMessagesUnderWay) {
  std::array<std::uint8_t, kKeySize> key{};
  key[9] = 4;
  CipherState single, runs;
  single.set_key(key);
  runs.set_key(key);
  const std::vector<std::size_t> sizes{
      kMaxPlaintext, kMaxPlaintext, kMaxPlaintext, 20000, kMaxPlaintext, 5, kMaxPlaintext};
  for (unsigned round = 0; round < 20; ++round) {
    SealBatch b(single, sizes, round * 17, 2);
    ASSERT_TRUE(b.sealed_one_by_one);
    auto& outs = b.outs;
    const auto& expected = b.expected;
    auto run = runs.start_seal(b.items, nullptr);
    ASSERT_TRUE(run);
    if (!*run) {  // no helper was free: sealed already
      for (std::size_t m = 0; m < sizes.size(); ++m) EXPECT_TRUE(outs[m] == expected[m]);
      continue;
    }
    for (std::size_t m = 0; m < sizes.size(); ++m) {
      // Odd rounds seal here what no helper has started; even rounds only watch.
      if (round % 2 == 1) (*run)->seal_if_untaken(m);
      std::size_t seen = 0;
      while ((*run)->ready() <= m) {
        ASSERT_FALSE((*run)->failed());
        const std::size_t now = (*run)->sealed_bytes(m);
        ASSERT_GE(now, seen);
        ASSERT_LE(now, outs[m].size());
        ASSERT_TRUE(std::equal(outs[m].begin(), outs[m].begin() + static_cast<long>(now),
                               expected[m].begin()))
            << "round " << round << ", message " << m << ": " << now << " bytes reported";
        seen = now;
        (*run)->wait_for(m, now + 1);
      }
      EXPECT_EQ((*run)->sealed_bytes(m), outs[m].size());
      EXPECT_TRUE(outs[m] == expected[m]) << "round " << round << ", message " << m;
      EXPECT_TRUE((*run)->taken(m));
      EXPECT_FALSE((*run)->seal_if_untaken(m)) << "message " << m << " sealed twice";
    }
  }
}

// A helper held up on a message, as one that loses its core is, stalls the calls that claim
// the `stall_at`-th message from now on until release() (or for `pause` when it is set).
struct HelperStall {
  static inline std::mutex m;
  static inline std::condition_variable cv;
  // Each stall waits for the release of its own test: one still waking from the last test's
  // is not caught by the next.
  static inline int epoch = 0;
  static inline int released_epoch = 0;
  static inline std::atomic<bool> released{false};
  static inline std::atomic<int> claims{0};
  static inline int stall_at = 0;
  static inline int every = 0;  // with a pause: every this many claims
  static inline std::chrono::milliseconds pause{0};
  static inline std::atomic<bool> stalled{false};

  static void hook() {
    const int n = claims.fetch_add(1);
    if (pause.count() > 0) {
      if (every > 0 && n % every == stall_at) std::this_thread::sleep_for(pause);
      return;
    }
    if (n != stall_at) return;
    stalled = true;
    std::unique_lock lock(m);
    const int mine = epoch;
    cv.wait(lock, [mine] { return released_epoch >= mine; });
  }
  HelperStall(int at, int every_ = 0, std::chrono::milliseconds pause_ = {}) {
    std::lock_guard lock(m);
    ++epoch;
    released = false;
    claims = 0;
    stall_at = at;
    every = every_;
    pause = pause_;
    stalled = false;
    watchdog_fired = false;
    testing::set_helper_claim_hook(&HelperStall::hook);
    if (pause_.count() == 0) {
      // A caller that waits for the stopped helper after all would wait for ever: the stop
      // ends after 20 s, and the test fails.
      watchdog = std::thread([] {
        for (int i = 0; i < 2000 && !released; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (released) return;
        watchdog_fired = true;
        std::lock_guard lock(m);
        released_epoch = epoch;
        released = true;
        cv.notify_all();
      });
    }
  }
  void release() {
    std::lock_guard lock(m);
    released_epoch = epoch;
    released = true;
    cv.notify_all();
  }
  ~HelperStall() {
    testing::set_helper_claim_hook(nullptr);
    release();
    if (watchdog.joinable()) watchdog.join();
    EXPECT_FALSE(watchdog_fired) << "a caller waited for a stopped helper";
  }
  static inline std::atomic<bool> watchdog_fired{false};
  std::thread watchdog;
};

// A helper that stops on a message of a run started with a keep-alive holds nothing up: the
// caller seals that message again itself, into a buffer of its own, to the very bytes it
// would have had; the run ends without waiting for the helper, and the next run (while the
// helper is still stopped, and after) goes on with the following nonces. The stopped helper
// finishes into the first run's memory, which its keep-alive holds, and reads no more of the
// plaintext.
TEST(NoiseCipher, AHelperThatStopsOnAMessageIsTakenOverAndNotWaitedFor) {
  std::array<std::uint8_t, kKeySize> key{};
  key[1] = 3;
  CipherState single, runs;
  single.set_key(key);
  runs.set_key(key);
  const std::vector<std::size_t> sizes(8, kMaxPlaintext);
  HelperStall stall(0);
  // Seals one batch the way a writer does: watching each message, taking over one whose
  // helper does not move. Returns which messages were taken over.
  auto one_batch = [&](unsigned seed) {
    auto b = std::make_shared<SealBatch>(single, sizes, seed, 2);
    EXPECT_TRUE(b->sealed_one_by_one);
    std::vector<Bytes> redo(sizes.size(), Bytes(kMaxPlaintext + kTagSize));
    std::vector<bool> taken_over(sizes.size(), false);
    auto run = runs.start_seal(b->items, std::shared_ptr<const void>(b, b.get()));
    EXPECT_TRUE(run);
    if (!run) return taken_over;
    if (!*run) {  // no helper was free: sealed already
      for (std::size_t m = 0; m < sizes.size(); ++m) EXPECT_TRUE(b->outs[m] == b->expected[m]);
      return taken_over;
    }
    for (std::size_t m = 0; m < sizes.size(); ++m) {
      while ((*run)->ready() <= m) {
        EXPECT_FALSE((*run)->failed());
        if (!(*run)->taken(m)) {
          (*run)->seal_if_untaken(m);
        } else if (!(*run)->watch_for(m, b->outs[m].size(), std::chrono::milliseconds(2))) {
          EXPECT_TRUE((*run)->take_over(m, redo[m].data()));
          taken_over[m] = true;
        }
      }
    }
    for (std::size_t m = 0; m < sizes.size(); ++m) {
      const Bytes& got = taken_over[m] ? redo[m] : b->outs[m];
      EXPECT_TRUE(got == b->expected[m]) << "seed " << seed << ", message " << m;
    }
    run->reset();  // with the helper still stopped, if it is
    return taken_over;
  };
  auto first = one_batch(1);
  if (HelperStall::stalled) {
    EXPECT_TRUE(std::find(first.begin(), first.end(), true) != first.end())
        << "the stopped helper's message was waited for";
    EXPECT_FALSE(HelperStall::released) << "the run waited for the stopped helper";
  }
  one_batch(2);  // the stopped helper still holds its cipher
  stall.release();
  one_batch(3);
}

// Gather writes over the encrypted stream, read back through buffers of every size: smaller
// than a frame (the frame is handed out in pieces), a few frames, many frames at once.
TEST(NoiseStream, GatherWritesReadBackThroughBuffersOfAnySize) {
  std::array<std::uint8_t, kKeySize> key{};
  key[0] = 7;
  for (std::size_t read_size : {std::size_t{1000}, std::size_t{70000}, std::size_t{1} << 20}) {
    zelk::test::SocketPair pair;
    CipherState a_send, a_recv, b_send, b_recv;
    for (auto* c : {&a_send, &a_recv, &b_send, &b_recv}) c->set_key(key);
    auto a = make_secure_stream(std::move(pair.a), std::move(a_send), std::move(a_recv));
    auto b = make_secure_stream(std::move(pair.b), std::move(b_send), std::move(b_recv));
    std::vector<Bytes> pieces;
    Bytes whole;
    for (std::size_t i = 0; i < 400; ++i) {
      pieces.push_back(pattern((i * 7919) % 30011, static_cast<unsigned>(i)));
      whole.insert(whole.end(), pieces.back().begin(), pieces.back().end());
    }
    std::vector<std::span<const std::uint8_t>> spans(pieces.begin(), pieces.end());
    Bytes got;
    auto writer = [&]() -> asio::awaitable<void> {
      auto r = co_await net::write_all_gather(*a, spans);
      EXPECT_TRUE(r);
      co_await a->shutdown_write();
    };
    auto reader = [&]() -> asio::awaitable<void> {
      Bytes buf(read_size);
      for (;;) {
        auto r = co_await b->read_some(buf);
        EXPECT_FALSE(r.ec) << r.ec.message();
        if (r.ec || r.bytes == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(r.bytes));
      }
    };
    pair.run(writer(), reader());
    EXPECT_TRUE(got == whole) << "reads of " << read_size << ": " << got.size() << " of "
                              << whole.size() << " bytes";
  }
}

// What a write puts on the wire, read as raw bytes at the other end: each write of at most one
// message (its pieces gathered, empty ones among them) is its length and the message sealed
// from the joined bytes, and the nonces run on in order across single writes and the batches
// of larger writes between them. The same again with small kernel buffers and a reader that
// starts late, so that the connection is full when writes of one message come: one the
// connection takes only in part, or not at all, goes on from where it stopped once there is
// room (a message sealed twice, or sent again from its start, would break the wire).
TEST(NoiseStream, WritesGoOnTheWireAsTheirMessagesWithNoncesInOrder) {
  std::array<std::uint8_t, kKeySize> key{};
  key[5] = 11;
  // Piece sizes of each write, in order.
  std::vector<std::vector<std::size_t>> writes{
      {44},
      {12, 0, 32},
      {1},
      {kMaxPlaintext},
      {12, 16384, 12, 16384, 12, 16384, 12, 16323},
      {0, 5},
      {kMaxPlaintext, 1},
      {7},
      {3 * kMaxPlaintext + 100},
      {kMaxPlaintext - 1, 1},
  };
  // Single messages of every size class, after the connection has filled up.
  for (int i = 0; i < 24; ++i) writes.push_back({i % 3 == 0 ? kMaxPlaintext : 1000u * i + 44});
  for (const bool late_reader : {false, true}) {
    zelk::test::SocketPair pair;
    if (late_reader) {
      pair.a->socket().set_option(asio::socket_base::send_buffer_size(64 << 10));
      pair.b->socket().set_option(asio::socket_base::receive_buffer_size(64 << 10));
    }
    CipherState send, unused, reference;
    send.set_key(key);
    unused.set_key(key);
    reference.set_key(key);
    auto a = make_secure_stream(std::move(pair.a), std::move(send), std::move(unused));
    Bytes expected;
    std::vector<std::vector<Bytes>> pieces;
    unsigned seed = 0;
    for (const auto& sizes : writes) {
      pieces.emplace_back();
      Bytes joined;
      for (std::size_t size : sizes) {
        pieces.back().push_back(pattern(size, ++seed));
        joined.insert(joined.end(), pieces.back().back().begin(), pieces.back().back().end());
      }
      for (std::size_t at = 0; at < joined.size(); at += kMaxPlaintext) {
        const std::size_t take = std::min(kMaxPlaintext, joined.size() - at);
        Bytes sealed;
        ASSERT_TRUE(reference.encrypt({}, std::span(joined).subspan(at, take), sealed));
        expected.push_back(static_cast<std::uint8_t>(sealed.size() >> 8));
        expected.push_back(static_cast<std::uint8_t>(sealed.size()));
        expected.insert(expected.end(), sealed.begin(), sealed.end());
      }
    }
    Bytes got;
    auto writer = [&]() -> asio::awaitable<void> {
      for (const auto& write : pieces) {
        std::vector<std::span<const std::uint8_t>> spans(write.begin(), write.end());
        auto r = co_await net::write_all_gather(*a, spans);
        EXPECT_TRUE(r);
      }
      co_await a->shutdown_write();
    };
    auto reader = [&]() -> asio::awaitable<void> {
      if (late_reader) {
        asio::steady_timer later(pair.io, std::chrono::milliseconds(100));
        co_await later.async_wait(p2p::detail::kAsTuple);
      }
      Bytes buf(100000);
      for (;;) {
        auto r = co_await pair.b->read_some(buf);
        if (r.ec || r.bytes == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(r.bytes));
      }
    };
    pair.run(writer(), reader());
    ASSERT_EQ(got.size(), expected.size()) << "late reader " << late_reader;
    EXPECT_TRUE(got == expected) << "late reader " << late_reader;
  }
}

// Messages of the largest size arriving faster than they are read, opened in batches shared
// with helper threads: a forged message among them ends the stream with an error after no
// more than the good bytes before it, in order; without one every byte arrives.
TEST(NoiseStream, BulkReadsDeliverOnlyTheGoodBytesBeforeAForgedMessage) {
  std::array<std::uint8_t, kKeySize> key{};
  key[3] = 9;
  constexpr std::size_t kGood = 12, kAfter = 6;
  const Bytes plain = pattern((kGood + 1 + kAfter) * kMaxPlaintext, 5);
  for (bool forged : {false, true}) {
    CipherState sealer;
    sealer.set_key(key);
    Bytes wire;
    for (std::size_t m = 0; m < kGood + 1 + kAfter; ++m) {
      Bytes msg;
      auto piece = std::span(plain).subspan(m * kMaxPlaintext, kMaxPlaintext);
      ASSERT_TRUE(sealer.encrypt({}, piece, msg));
      if (forged && m == kGood) msg[100] ^= 1;
      wire.push_back(static_cast<std::uint8_t>(msg.size() >> 8));
      wire.push_back(static_cast<std::uint8_t>(msg.size()));
      wire.insert(wire.end(), msg.begin(), msg.end());
    }
    zelk::test::SocketPair pair;
    CipherState send, recv;
    recv.set_key(key);
    auto stream = make_secure_stream(std::move(pair.b), std::move(send), std::move(recv));
    Bytes got;
    net::IoResult last;
    auto feed = [&]() -> asio::awaitable<void> {
      co_await net::write_all(*pair.a, wire);
      co_await pair.a->shutdown_write();
    };
    auto reader = [&]() -> asio::awaitable<void> {
      Bytes buf(1 << 20);
      for (;;) {
        last = co_await stream->read_some(buf);
        if (last.ec || last.bytes == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(last.bytes));
      }
    };
    pair.run(feed(), reader(), std::chrono::seconds(20));
    if (forged) {
      EXPECT_TRUE(last.ec);
      ASSERT_LE(got.size(), kGood * kMaxPlaintext);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin()));
    } else {
      EXPECT_FALSE(last.ec) << last.ec.message();
      EXPECT_TRUE(got == plain) << got.size() << " of " << plain.size() << " bytes";
    }
  }
}

// Opening a batch with a keep-alive while a helper stops on one of its messages: the caller
// gives that message up and opens it itself, and the stopped helper, once back, writes
// nothing more into the outputs. A forged message is still found.
TEST(NoiseCipher, OpeningGivesUpOnAHelperThatStopsAndItWritesNothingAfter) {
  std::array<std::uint8_t, kKeySize> key{};
  key[4] = 6;
  constexpr std::size_t kCount = 8;
  for (bool forged : {false, true}) {
    CipherState send, recv;
    send.set_key(key);
    recv.set_key(key);
    auto sealed = std::make_shared<std::vector<Bytes>>(kCount);
    std::vector<Bytes> plains, opened(kCount, Bytes(kMaxPlaintext));
    std::vector<CipherState::OpenItem> items;
    for (std::size_t m = 0; m < kCount; ++m) {
      plains.push_back(pattern(kMaxPlaintext, static_cast<unsigned>(40 + m)));
      ASSERT_TRUE(send.encrypt({}, plains[m], (*sealed)[m]));
      items.push_back({(*sealed)[m], opened[m].data()});
    }
    if (forged) (*sealed)[kCount - 1][77] ^= 4;
    HelperStall stall(0);
    bool gave_up = false;
    auto r = recv.decrypt_batch(items, sealed, &gave_up);
    EXPECT_EQ(static_cast<bool>(r), !forged);
    if (!forged) {
      for (std::size_t m = 0; m < kCount; ++m)
        EXPECT_TRUE(opened[m] == plains[m]) << "message " << m;
    }
    if (!HelperStall::stalled) continue;  // no helper came in time: nothing was stopped
    EXPECT_TRUE(gave_up);
    EXPECT_FALSE(HelperStall::released) << "the opening waited for the stopped helper";
    for (auto& o : opened) std::fill(o.begin(), o.end(), 0);
    stall.release();
    // The helper goes on from where it stopped: it finds the batch given up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (std::size_t m = 0; m < kCount; ++m)
      EXPECT_TRUE(std::all_of(opened[m].begin(), opened[m].end(), [](auto b) { return b == 0; }))
          << "message " << m << " written after the opening returned";
  }
}

// Once a read has failed on a forged message, later reads fail too and hand out nothing,
// whether the message was opened aside in pieces (larger than the reader's buffer) or
// among others of a batch.
TEST(NoiseStream, AFailedStreamHandsOutNothingMore) {
  std::array<std::uint8_t, kKeySize> key{};
  key[8] = 4;
  struct Case {
    std::size_t messages;
    std::size_t forged;
    std::size_t read_size;
  };
  for (const Case c : {Case{1, 0, 1000}, Case{8, 4, 1 << 20}, Case{8, 1, 1 << 20}}) {
    CipherState sealer;
    sealer.set_key(key);
    Bytes wire;
    for (std::size_t m = 0; m < c.messages; ++m) {
      Bytes msg;
      ASSERT_TRUE(sealer.encrypt({}, pattern(kMaxPlaintext, static_cast<unsigned>(m)), msg));
      if (m == c.forged) msg[500] ^= 2;
      wire.push_back(static_cast<std::uint8_t>(msg.size() >> 8));
      wire.push_back(static_cast<std::uint8_t>(msg.size()));
      wire.insert(wire.end(), msg.begin(), msg.end());
    }
    zelk::test::SocketPair pair;
    CipherState send, recv;
    recv.set_key(key);
    auto stream = make_secure_stream(std::move(pair.b), std::move(send), std::move(recv));
    std::vector<net::IoResult> results;
    auto feed = [&]() -> asio::awaitable<void> {
      co_await net::write_all(*pair.a, wire);
      co_await pair.a->shutdown_write();
    };
    auto reader = [&]() -> asio::awaitable<void> {
      Bytes buf(c.read_size);
      for (;;) {
        results.push_back(co_await stream->read_some(buf));
        if (results.back().ec || results.back().bytes == 0) break;
      }
      results.push_back(co_await stream->read_some(buf));
    };
    pair.run(feed(), reader(), std::chrono::seconds(20));
    ASSERT_GE(results.size(), 2u);
    std::size_t delivered = 0;
    for (std::size_t i = 0; i + 2 < results.size(); ++i) delivered += results[i].bytes;
    EXPECT_LE(delivered, c.forged * kMaxPlaintext) << "messages " << c.messages;
    for (std::size_t i = results.size() - 2; i < results.size(); ++i) {
      EXPECT_TRUE(results[i].ec) << "read " << i << " of " << c.messages << " messages";
      EXPECT_EQ(results[i].bytes, 0u) << "read " << i << " of " << c.messages << " messages";
    }
  }
}

// Small messages as calls and pings bring them, each arriving alone, or cut in two, or two in
// one write, or one larger than the reader's buffer: the reads give every byte in order, and a
// forged message arriving alone fails the stream, which hands out nothing after it. The
// pauses let the reader see each piece of the wire on its own; the bytes checked do not
// depend on them.
TEST(NoiseStream, SmallMessagesArriveInOrderHoweverTheyAreCutAndAForgedOneFails) {
  std::array<std::uint8_t, kKeySize> key{};
  key[3] = 9;
  CipherState sealer;
  sealer.set_key(key);
  Bytes expected;
  auto frame = [&](std::size_t size, unsigned seed, bool forge) {
    Bytes plain = pattern(size, seed);
    if (!forge) expected.insert(expected.end(), plain.begin(), plain.end());
    Bytes msg;
    EXPECT_TRUE(sealer.encrypt({}, plain, msg));
    if (forge) msg[msg.size() / 2] ^= 0x10;
    Bytes wire{static_cast<std::uint8_t>(msg.size() >> 8), static_cast<std::uint8_t>(msg.size())};
    wire.insert(wire.end(), msg.begin(), msg.end());
    return wire;
  };
  constexpr std::size_t kReadSize = 64;
  std::vector<Bytes> pieces;
  pieces.push_back(frame(32, 1, false));  // alone, fits the buffer
  Bytes cut = frame(44, 2, false);        // alone, in two pieces
  pieces.emplace_back(cut.begin(), cut.begin() + 10);
  pieces.emplace_back(cut.begin() + 10, cut.end());
  pieces.push_back(frame(kReadSize, 3, false));  // alone, exactly the buffer
  pieces.push_back(frame(150, 4, false));        // alone, larger than the buffer
  Bytes two = frame(20, 5, false);               // two in one piece
  Bytes second = frame(30, 6, false);
  two.insert(two.end(), second.begin(), second.end());
  pieces.push_back(std::move(two));
  pieces.push_back(frame(1, 7, false));  // alone, one byte
  pieces.push_back(frame(40, 8, true));  // forged, alone

  zelk::test::SocketPair pair;
  CipherState send, recv;
  recv.set_key(key);
  auto stream = make_secure_stream(std::move(pair.b), std::move(send), std::move(recv));
  Bytes got;
  std::vector<net::IoResult> failures;
  auto feed = [&]() -> asio::awaitable<void> {
    for (const Bytes& piece : pieces) {
      co_await net::write_all(*pair.a, piece);
      co_await test::pause(std::chrono::milliseconds(20));
    }
  };
  auto reader = [&]() -> asio::awaitable<void> {
    Bytes buf(kReadSize);
    while (failures.empty()) {
      net::IoResult r = co_await stream->read_some(buf);
      if (r.ec || r.bytes == 0) {
        failures.push_back(r);
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.bytes));
    }
    failures.push_back(co_await stream->read_some(buf));
  };
  pair.run(feed(), reader(), std::chrono::seconds(20));
  EXPECT_EQ(got, expected);
  ASSERT_EQ(failures.size(), 2u);
  for (const net::IoResult& r : failures) {
    EXPECT_TRUE(r.ec);
    EXPECT_EQ(r.bytes, 0u);
  }
}

// Bulk transfers while helpers now and then stop on a message for longer than a write or a
// read takes: the writer seals and the reader opens such messages again itself, and every
// byte arrives, in order.
TEST(NoiseStream, BulkTransfersArriveWholeWhenHelpersStopOnMessages) {
  std::array<std::uint8_t, kKeySize> key{};
  key[2] = 1;
  HelperStall stall(3, 7, std::chrono::milliseconds(3));
  zelk::test::SocketPair pair;
  CipherState a_send, a_recv, b_send, b_recv;
  for (auto* c : {&a_send, &a_recv, &b_send, &b_recv}) c->set_key(key);
  auto a = make_secure_stream(std::move(pair.a), std::move(a_send), std::move(a_recv));
  auto b = make_secure_stream(std::move(pair.b), std::move(b_send), std::move(b_recv));
  const Bytes plain = pattern(24 << 20, 8);
  Bytes got;
  auto writer = [&]() -> asio::awaitable<void> {
    for (std::size_t at = 0; at < plain.size(); at += 1 << 20) {
      auto r = co_await net::write_all(*a, std::span(plain).subspan(at, 1 << 20));
      EXPECT_TRUE(r);
      if (!r) break;
    }
    co_await a->shutdown_write();
  };
  auto reader = [&]() -> asio::awaitable<void> {
    Bytes buf(1 << 18);
    for (;;) {
      auto r = co_await b->read_some(buf);
      EXPECT_FALSE(r.ec) << r.ec.message();
      if (r.ec || r.bytes == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(r.bytes));
    }
  };
  pair.run(writer(), reader(), std::chrono::seconds(60));
  EXPECT_GT(HelperStall::claims.load(), 7) << "no helper took part";
  EXPECT_TRUE(got == plain) << got.size() << " of " << plain.size() << " bytes";
}

// Large writes, whose messages are sealed while the first ones are being sent, end with an
// error (not a hang or a crash) when the reader drops the connection halfway; the stream then
// refuses further writes.
TEST(NoiseStream, LargeWritesFailCleanlyWhenThePeerGoesAway) {
  std::array<std::uint8_t, kKeySize> key{};
  zelk::test::SocketPair pair;
  CipherState a_send, a_recv, b_send, b_recv;
  for (auto* c : {&a_send, &a_recv, &b_send, &b_recv}) c->set_key(key);
  auto a = make_secure_stream(std::move(pair.a), std::move(a_send), std::move(a_recv));
  auto b = make_secure_stream(std::move(pair.b), std::move(b_send), std::move(b_recv));
  const Bytes chunk = pattern(1 << 20, 3);
  Result<void> last = ok();
  std::size_t written = 0;
  auto writer = [&]() -> asio::awaitable<void> {
    while (written < (std::size_t{1} << 30)) {
      last = co_await net::write_all(*a, chunk);
      if (!last) break;
      written += chunk.size();
    }
    auto again = co_await a->write_some(chunk);
    EXPECT_TRUE(again.ec);
  };
  auto reader = [&]() -> asio::awaitable<void> {
    Bytes buf(1 << 18);
    for (std::size_t got = 0; got < (std::size_t{3} << 20);) {
      auto r = co_await b->read_some(buf);
      if (r.ec || r.bytes == 0) break;
      got += r.bytes;
    }
    b->reset();
  };
  pair.run(writer(), reader(), std::chrono::seconds(20));
  EXPECT_FALSE(last) << written << " bytes written";
}

}  // namespace
}  // namespace zelk::p2p::noise
