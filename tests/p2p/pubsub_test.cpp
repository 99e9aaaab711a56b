// Floodsub and gossipsub: the RPC codec, message signing and validation, and networks of
// stacks on 127.0.0.1 publishing on both routers at once.
#include <gtest/gtest.h>

#include <map>

#include "net/stream_io.h"
#include "network_support.h"
#include "p2p/detail/frames.h"
#include "p2p/pubsub/rpc.h"
#include "p2p/raw_streams.h"

namespace zelk::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pubsub::Bytes;
using test::NetNode;

TEST(PubsubRpc, RoundTripsEveryPart) {
  pubsub::Rpc rpc;
  rpc.subscriptions = {{true, "a"}, {false, "b"}};
  Keypair key = Keypair::generate();
  rpc.publish.push_back(pubsub::make_signed(key, 7, {"a"}, test::text_bytes("hello")));
  pubsub::Message bare;
  bare.data = test::text_bytes("no author");
  bare.topics = {"x", "y"};
  rpc.publish.push_back(bare);
  rpc.control.ihave = {{"a", {"id1", "id2"}}};
  rpc.control.iwant = {{{"id3"}}};
  rpc.control.graft = {{"a"}};
  rpc.control.prune = {{"b", 60}, {"c", std::nullopt}};
  rpc.control.idontwant = {{{"id4"}}};
  auto back = pubsub::decode(pubsub::encode(rpc));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, rpc);
  EXPECT_FALSE(pubsub::decode(Bytes{0x12, 0x05, 0x01}));  // truncated message field
}

TEST(PubsubRpc, PermissiveValidationAndMessageIds) {
  Keypair key = Keypair::generate();
  auto good = pubsub::make_signed(key, 0x0102030405060708ull, {"t"}, test::text_bytes("data"));
  EXPECT_EQ(pubsub::message_id(good), key.peer_id().to_string() + "72623859790382856");
  auto author = pubsub::validate(good);
  ASSERT_TRUE(author);
  EXPECT_EQ(**author, key.peer_id());

  auto tampered = good;
  tampered.data = test::text_bytes("datA");
  auto other_author = good;
  other_author.from = Keypair::generate().peer_id().bytes();
  auto short_seqno = good;
  short_seqno.seqno = Bytes{1, 2, 3};
  auto garbage_author = good;
  garbage_author.from = Bytes{9, 9};
  auto wrong_key = good;
  wrong_key.key = Keypair::generate().public_key().encode_protobuf();
  auto unsigned_msg = good;
  unsigned_msg.signature.reset();
  pubsub::Message anonymous;
  anonymous.data = test::text_bytes("x");
  anonymous.topics = {"t"};
  struct Case {
    const char* name;
    const pubsub::Message& m;
    bool accepted;
  };
  const Case cases[] = {
      {"tampered data", tampered, false},
      {"signature of another author", other_author, false},
      {"short seqno", short_seqno, false},
      {"author that does not parse", garbage_author, false},
      {"key of another peer", wrong_key, false},
      {"no signature", unsigned_msg, true},
      {"no author, seqno or signature", anonymous, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<bool>(pubsub::validate(c.m)), c.accepted) << c.name;
  EXPECT_EQ(pubsub::message_id(anonymous), "15R0");  // base58 of 00 01 00, then seqno 0
}

// Nodes 0..n-1, node i dialled by i+1 and i+2: every node has two to four peers, and most
// messages can arrive by two paths.
struct Network {
  Network(asio::io_context& io, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) nodes.push_back(std::make_unique<NetNode>(io));
  }
  asio::awaitable<void> connect() {
    std::vector<Multiaddr> addrs;
    for (auto& n : nodes) addrs.push_back(co_await n->listen());
    for (std::size_t i = 1; i < nodes.size(); ++i)
      for (std::size_t back = 1; back <= 2 && back <= i; ++back) {
        auto r = co_await nodes[i]->host.dial(addrs[i - back]);
        EXPECT_TRUE(r) << r.error().message();
      }
  }
  std::vector<PeerId> neighbours(std::size_t i) const {
    std::vector<PeerId> out;
    for (std::size_t j = 0; j < nodes.size(); ++j)
      if (j != i && (j + 2 >= i && j <= i + 2)) out.push_back(nodes[j]->id());
    return out;
  }
  // Every node's routers can send to each of its neighbours and know them subscribed to
  // `topic`, and each gossipsub mesh holds all of them (a node has fewer peers than the mesh's
  // low mark, so it grafts every one): from then on a message reaches every subscriber on both
  // routers however slowly the nodes run.
  bool settled(const std::string& topic) const {
    auto holds_all = [](const std::vector<PeerId>& have, const std::vector<PeerId>& want) {
      return std::all_of(want.begin(), want.end(), [&](const PeerId& p) {
        return std::find(have.begin(), have.end(), p) != have.end();
      });
    };
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      auto want = neighbours(i);
      const auto& n = *nodes[i];
      if (!holds_all(n.gossip.mesh_peers(topic), want) ||
          !holds_all(n.gossip.reachable_peers(topic), want) ||
          !holds_all(n.flood.reachable_peers(topic), want))
        return false;
    }
    return true;
  }
  void stop() {
    for (auto& n : nodes) n->host.stop();
  }
  std::vector<std::unique_ptr<NetNode>> nodes;
};

std::size_t count_data(const std::vector<pubsub::MessageReceived>& seen, const Bytes& data) {
  return static_cast<std::size_t>(std::count_if(
      seen.begin(), seen.end(), [&](const auto& m) { return m.message.data == data; }));
}

TEST(PubsubNetwork, GossipAndFloodMessagesReachEverySubscriberExactlyOnce) {
  asio::io_context io;
  Network net(io, 6);
  const std::string topic = "/zelk/capability/1.0.0";
  test::run_until_done(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto& n : net.nodes) {
          n->gossip.subscribe(topic);
          n->flood.subscribe(topic);
        }
        co_await net.connect();
        std::function<bool()> settled = [&] { return net.settled(topic); };
        CO_ASSERT_TRUE(co_await test::eventually(settled, 30s));

        auto& source = *net.nodes.back();
        std::vector<Bytes> sent;
        for (int i = 0; i < 5; ++i) {
          Bytes data = test::text_bytes("announcement " + std::to_string(i));
          auto id = source.gossip.publish(topic, data);
          CO_ASSERT_OK(id);
          EXPECT_EQ(id->rfind(source.id().to_string(), 0), 0u);
          CO_ASSERT_OK(source.flood.publish(topic, data));
          sent.push_back(std::move(data));
        }
        std::function<bool()> all_arrived = [&] {
          for (std::size_t i = 0; i + 1 < net.nodes.size(); ++i)
            if (net.nodes[i]->gossip_seen.size() < sent.size() ||
                net.nodes[i]->flood_seen.size() < sent.size())
              return false;
          return true;
        };
        CO_ASSERT_TRUE(co_await test::eventually(all_arrived, 30s));
        co_await test::pause(500ms);  // room for duplicates to show up
        for (std::size_t i = 0; i + 1 < net.nodes.size(); ++i) {
          auto& n = *net.nodes[i];
          for (const auto& d : sent) {
            EXPECT_EQ(count_data(n.gossip_seen, d), 1u) << "gossip at node " << i;
            EXPECT_EQ(count_data(n.flood_seen, d), 1u) << "flood at node " << i;
          }
          for (const auto& m : n.gossip_seen) {
            EXPECT_EQ(m.author, source.id());
            EXPECT_EQ(m.message.topics, std::vector<std::string>{topic});
          }
        }
        // The publisher hears nothing of its own messages.
        EXPECT_TRUE(source.gossip_seen.empty());
        EXPECT_TRUE(source.flood_seen.empty());
      }(),
      90s);
  net.stop();  // here, so that a failed assertion above stops the network as well
  EXPECT_TRUE(test::runs_dry(io, 10s)) << "tasks were left running after stop";
}

TEST(PubsubNetwork, PublishWithoutSubscribersFailsForGossipButNotForFlood) {
  asio::io_context io;
  Network net(io, 2);
  test::run_until_done(io, [&]() -> asio::awaitable<void> {
    co_await net.connect();
    auto r = net.nodes[0]->gossip.publish("nobody", test::text_bytes("x"));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "InsufficientPeers");
    EXPECT_TRUE(net.nodes[0]->flood.publish("nobody", test::text_bytes("x")));
    EXPECT_FALSE(net.nodes[0]->gossip.subscribe("t") && net.nodes[0]->gossip.subscribe("t"));
    Bytes big((1 << 20) + 1);
    auto too_big = net.nodes[0]->gossip.publish("t", big);
    CO_ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(), "MessageTooLarge");
    EXPECT_FALSE(net.nodes[0]->flood.publish("t", big));
    net.stop();
  }());
}

// Writes a gossipsub frame built by hand, as a misbehaving peer would.
struct RawSender {
  static asio::awaitable<bool> send(net::ByteStream& s, const pubsub::Rpc& rpc) {
    Bytes frame;
    detail::append_frame(frame, pubsub::encode(rpc));
    auto w = co_await net::write_all(s, frame);
    co_return static_cast<bool>(w);
  }
};

// g++ 12 misreports the coroutine frame's own deallocation in this test.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
TEST(PubsubNetwork, OversizedMessagesBadSignaturesAndSubscriptionFloodsLeaveTheNodeWorking) {
  asio::io_context io;
  Network net(io, 2);
  auto& victim = *net.nodes[0];
  auto& honest = *net.nodes[1];
  // The attacker runs no routers of its own: it writes gossipsub frames by hand.
  Host attacker(io.get_executor(), HostConfig{});
  asio::co_spawn(io, NetNode::drain(attacker), asio::detached);
  const std::string topic = "t";
  test::run_until_done(io, [&]() -> asio::awaitable<void> {
    victim.gossip.subscribe(topic);
    honest.gossip.subscribe(topic);
    co_await net.connect();
    Multiaddr victim_addr = victim.host.current_listen_addrs().at(0);
    victim_addr.push_p2p(victim.id());
    auto dialled = co_await attacker.dial(victim_addr);
    CO_ASSERT_OK(dialled);
    std::string protocol(pubsub::kGossipsubV11);
    auto stream = co_await raw_streams::open(attacker, victim.id(), protocol);
    CO_ASSERT_OK(stream);

    // 1. A frame over the 1 MiB limit: skipped whole.
    pubsub::Rpc huge;
    huge.publish.push_back(
        pubsub::make_signed(attacker.keypair(), 1, {topic}, Bytes((1 << 20) + 100, 7)));
    CO_ASSERT_TRUE(co_await RawSender::send(**stream, huge));
    // 2. A flood of bad signatures.
    pubsub::Rpc forged;
    for (std::uint64_t i = 0; i < 500; ++i) {
      auto m =
          pubsub::make_signed(attacker.keypair(), 100 + i, {topic}, test::text_bytes("forged"));
      m.data.push_back('!');
      forged.publish.push_back(std::move(m));
    }
    CO_ASSERT_TRUE(co_await RawSender::send(**stream, forged));
    // 3. A flood of subscriptions, far beyond what is kept per peer.
    for (int batch = 0; batch < 20; ++batch) {
      pubsub::Rpc subs;
      for (int i = 0; i < 1000; ++i)
        subs.subscriptions.push_back(
            {true, "spam-" + std::to_string(batch) + "-" + std::to_string(i)});
      CO_ASSERT_TRUE(co_await RawSender::send(**stream, subs));
    }
    // 4. Then one good message on the same stream: it is still read and delivered.
    pubsub::Rpc good;
    good.publish.push_back(
        pubsub::make_signed(attacker.keypair(), 99999, {topic}, test::text_bytes("fine")));
    CO_ASSERT_TRUE(co_await RawSender::send(**stream, good));
    std::function<bool()> got_good = [&] {
      return count_data(victim.gossip_seen, test::text_bytes("fine")) == 1;
    };
    CO_ASSERT_TRUE(co_await test::eventually(got_good, 10s));
    EXPECT_EQ(count_data(victim.gossip_seen, test::text_bytes("forged!")), 0u);
    for (const auto& m : victim.gossip_seen) EXPECT_LT(m.message.data.size(), 1u << 20);
    auto peers = victim.gossip.topic_peers("spam-0-0");
    EXPECT_EQ(peers.size(), 1u);
    std::size_t attacker_topics = 0;
    for (int batch = 0; batch < 20; ++batch)
      for (int i = 0; i < 1000; i += 1)
        attacker_topics +=
            victim.gossip.topic_peers("spam-" + std::to_string(batch) + "-" + std::to_string(i))
                .size();
    EXPECT_LE(attacker_topics, 1024u);

    // The honest neighbour still gets through.
    auto id = honest.gossip.publish(topic, test::text_bytes("still here"));
    CO_ASSERT_OK(id);
    std::function<bool()> got_honest = [&] {
      return count_data(victim.gossip_seen, test::text_bytes("still here")) == 1;
    };
    EXPECT_TRUE(co_await test::eventually(got_honest, 10s));
    attacker.stop();
    net.stop();
  }());
}
#pragma GCC diagnostic pop

}  // namespace
}  // namespace zelk::p2p
