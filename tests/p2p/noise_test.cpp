#include "p2p/noise.h"

#include <gtest/gtest.h>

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
  auto side = [&](net::ByteStream& s, Result<Bytes>& got) -> asio::awaitable<void> {
    auto send = [&]() -> asio::awaitable<void> {
      co_await net::write_all(s, big);
      co_await s.shutdown_write();
    };
    asio::co_spawn(pair.io, send(), asio::detached);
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

}  // namespace
}  // namespace zelk::p2p::noise
