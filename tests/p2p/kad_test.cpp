// Kademlia: the routing table, the record store and its limits, the message codec, and
// networks of stacks on 127.0.0.1.
#include <gtest/gtest.h>

#include <set>

#include "net/stream_io.h"
#include "network_support.h"
#include "p2p/detail/frames.h"
#include "p2p/kad/message.h"
#include "p2p/kad/routing_table.h"
#include "p2p/raw_streams.h"

namespace zelk::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kad::Bytes;
using test::NetNode;

// A peer id whose key falls into bucket `index` of `table`.
PeerId peer_in_bucket(const kad::RoutingTable& table, std::size_t index) {
  // Draws random ids until one fits. Bucket 255 holds half of all keys, so about two draws are
  // enough, but each lower index halves the chance. With small indexes this loop would practically
  // not end.
  for (;;) {
    PeerId p = Keypair::generate().peer_id();
    if (kad::bucket_index(kad::distance(table.local_key(), kad::key_of(p))) == index) return p;
  }
}

TEST(KadRoutingTable, BucketsDistancesAndClosest) {
  // A distance is a 32-byte number with the most significant byte first, and its bucket is the
  // position of the highest set bit. A last byte of 1 gives bucket 0, a first byte of 80 gives
  // 255, and zero, the distance to oneself, has no bucket.
  kad::Key zero{};
  kad::Key one{};
  one[31] = 1;
  kad::Key top{};
  top[0] = 0x80;
  EXPECT_EQ(kad::bucket_index(zero), std::nullopt);
  EXPECT_EQ(kad::bucket_index(one), 0u);
  EXPECT_EQ(kad::bucket_index(top), 255u);
  kad::Key local = kad::key_of(Keypair::generate().peer_id());
  for (std::size_t idx : {0u, 7u, 100u, 255u})
    EXPECT_EQ(kad::bucket_index(kad::distance(local, kad::random_key_in_bucket(local, idx))), idx);

  PeerId me = Keypair::generate().peer_id();
  kad::RoutingTable table(me, 30);  // buckets large enough for every random peer below
  // The table's own id is turned away, so the size below counts just the thirty others.
  EXPECT_EQ(table.update(me, {}, true), kad::RoutingTable::Update::self);
  std::vector<PeerId> peers;
  for (int i = 0; i < 30; ++i) peers.push_back(Keypair::generate().peer_id());
  for (auto& p : peers) table.update(p, {}, true);
  EXPECT_EQ(table.size(), 30u);
  kad::Key target = kad::key_of(test::text_bytes("some key"));
  auto closest = table.closest(target, 5);
  ASSERT_EQ(closest.size(), 5u);
  // Works out the expected answer without the table: measure the distance of every peer, sort, and
  // compare the first five. Comparing distances also checks that closest() returns them in
  // ascending order.
  std::vector<kad::Key> all;
  for (auto& p : peers) all.push_back(kad::distance(target, kad::key_of(p)));
  std::sort(all.begin(), all.end());
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(kad::distance(target, kad::key_of(closest[i].peer)), all[i]);
}

TEST(KadRoutingTable, AFullBucketTakesANewcomerOnlyInPlaceOfADisconnectedEntry) {
  using Update = kad::RoutingTable::Update;
  PeerId me = Keypair::generate().peer_id();
  // At most three entries per bucket, and a newcomer waits 60 seconds for a place.
  kad::RoutingTable table(me, 3, 60s);
  std::vector<PeerId> in;
  // All the peers in this test go into the same bucket, since three entries fill it however large
  // the table is.
  for (int i = 0; i < 3; ++i) in.push_back(peer_in_bucket(table, 255));
  // Times are passed in explicitly, so the test can step past the 60 seconds without sleeping.
  auto t0 = kad::RoutingTable::Clock::now();
  for (auto& p : in) EXPECT_EQ(table.update(p, {}, true, t0), Update::inserted);
  PeerId newcomer = peer_in_bucket(table, 255);
  EXPECT_EQ(table.update(newcomer, {}, true, t0), Update::full);  // all connected

  // Now there is an entry that may be replaced. The newcomer is still not inserted but put on
  // hold, which gives the disconnected peer time to return.
  table.set_disconnected(in[1]);
  EXPECT_EQ(table.update(newcomer, {}, true, t0), Update::pending);
  EXPECT_TRUE(table.apply_pending(t0 + 59s).empty());  // still waiting
  // One second after the wait is over, the newcomer takes the place of the disconnected in[1], and
  // apply_pending reports who moved in.
  EXPECT_EQ(table.apply_pending(t0 + 61s), std::vector<PeerId>{newcomer});
  EXPECT_EQ(table.find(in[1]), nullptr);
  EXPECT_NE(table.find(newcomer), nullptr);

  // A disconnected entry that comes back before the wait is over keeps its place.
  PeerId other = peer_in_bucket(table, 255);
  table.set_disconnected(in[0]);
  EXPECT_EQ(table.update(other, {}, true, t0), Update::pending);
  // The update marks in[0] as connected again, so at 61 seconds there is no entry left to replace
  // and the waiting peer does not get in.
  table.update(in[0], {}, true, t0);
  EXPECT_TRUE(table.apply_pending(t0 + 61s).empty());
  EXPECT_NE(table.find(in[0]), nullptr);
  EXPECT_EQ(table.find(other), nullptr);
}

TEST(KadRecordStore, LimitsExpiryAndProviders) {
  PeerId me = Keypair::generate().peer_id();
  // Limits this small can be reached with a handful of entries; the value size limit keeps its
  // default.
  kad::StoreLimits limits;
  limits.max_records = 2;
  limits.max_providers_per_key = 2;
  limits.max_provided_keys = 1;
  kad::RecordStore store(me, limits);
  auto now = kad::RecordStore::Clock::now();
  // 66560 bytes, or 65 KiB, is the largest value accepted; the next record is one byte longer and
  // is refused.
  EXPECT_TRUE(store.put({test::text_bytes("a"), Bytes(66560, 1), std::nullopt, std::nullopt}));
  auto too_big = store.put({test::text_bytes("b"), Bytes(66561, 1), std::nullopt, std::nullopt});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "ValueTooLarge");
  // Takes the second and last slot, so "c" is refused below, while a new value for the existing
  // key "a" still fits because it needs no further slot. This is also the only record with an
  // expiry time.
  EXPECT_TRUE(store.put({test::text_bytes("b"), Bytes(1, 1), std::nullopt, now + 10s}));
  auto full = store.put({test::text_bytes("c"), Bytes(1, 1), std::nullopt, std::nullopt});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "MaxRecords");
  EXPECT_TRUE(
      store.put({test::text_bytes("a"), Bytes(2, 2), std::nullopt, std::nullopt}));  // replace
  EXPECT_NE(store.get(test::text_bytes("b"), now), nullptr);
  EXPECT_EQ(store.get(test::text_bytes("b"), now + 11s), nullptr);  // expired
  // Asking for the expired record also removed it, which leaves "a" alone in the store.
  EXPECT_EQ(store.record_count(), 1u);

  Bytes key = test::text_bytes("content");
  EXPECT_TRUE(store.add_provider({key, me, {}, now + 10s}));
  // This limit concerns the number of keys that the local peer itself provides, so a second key
  // from me is refused. The other peers added below do not count towards it.
  auto more = store.add_provider({test::text_bytes("other"), me, {}, now + 10s});
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().message(), "MaxProvidedKeys");
  // A full key keeps its closest providers.
  std::vector<PeerId> others;
  for (int i = 0; i < 6; ++i) others.push_back(Keypair::generate().peer_id());
  // Seven providers compete for two places, yet each add reports success: being too far away to be
  // kept is not an error.
  for (auto& p : others) EXPECT_TRUE(store.add_provider({key, p, {}, now + 10s}));
  auto kept = store.providers(key, now);
  EXPECT_EQ(kept.size(), 2u);
  kad::Key target = kad::key_of(key);
  // The local peer is ranked along with the others and has no reserved place, so it may be pushed
  // out as well.
  std::vector<PeerId> all = others;
  all.push_back(me);
  std::sort(all.begin(), all.end(), [&](const PeerId& a, const PeerId& b) {
    return kad::distance(target, kad::key_of(a)) < kad::distance(target, kad::key_of(b));
  });
  // Compared as sets, since the order in which the store returns its providers is not what is
  // being tested.
  std::set<PeerId> want(all.begin(), all.begin() + 2), got;
  for (auto& p : kept) got.insert(p.provider);
  EXPECT_EQ(got, want);
  // All the provider entries ran out at now + 10s, one second before this moment.
  store.expire(now + 11s);
  EXPECT_TRUE(store.providers(key, now + 11s).empty());
}

TEST(KadMessage, RoundTrips) {
  kad::KadMessage m;
  m.type = kad::MessageType::get_value;
  m.key = test::text_bytes("/zelk/key");
  m.record = kad::WireRecord{m.key, test::text_bytes("value"), "2026-01-01T00:00:00Z",
                             Keypair::generate().peer_id().bytes(), 3600};
  m.closer_peers.push_back(
      {Keypair::generate().peer_id(), {*Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")}});
  // A peer without addresses must come back as exactly that, and not be dropped from the list.
  m.provider_peers.push_back({Keypair::generate().peer_id(), {}});
  auto back = kad::decode(kad::encode(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
  // A message with nothing but its type set, so the type has to survive without help from other
  // fields.
  kad::KadMessage put;
  put.type = kad::MessageType::put_value;
  EXPECT_EQ(kad::decode(kad::encode(put))->type, kad::MessageType::put_value);
  EXPECT_FALSE(kad::decode(Bytes{0x08, 0x09}));  // unknown type
}

// Links nodes into a chain: node i dials node i-1.
asio::awaitable<std::vector<Multiaddr>> chain(std::vector<std::unique_ptr<NetNode>>& nodes) {
  std::vector<Multiaddr> addrs;
  // All nodes listen before the first one dials, so addrs[i - 1] is filled in when node i needs
  // it.
  for (auto& n : nodes) addrs.push_back(co_await n->listen());
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    auto r = co_await nodes[i]->host.dial(addrs[i - 1]);
    EXPECT_TRUE(r) << r.error().message();
  }
  co_return addrs;
}

// Node 0 stores the record, and the late node connects to node 4 at the other end of the chain. It
// can get the value only from a node that received a copy, and the checks on connected peers
// confirm that it did not fetch it from node 0.
TEST(KadNetwork, APutIsFoundByANodeNeverConnectedToThePutter) {
  asio::io_context io;
  std::vector<std::unique_ptr<NetNode>> nodes;
  for (int i = 0; i < 5; ++i) nodes.push_back(std::make_unique<NetNode>(io));
  // The late joiner knows only the far end of the chain and never bootstraps by itself.
  kad::Config lone = test::quick_kad();
  lone.automatic_bootstrap_throttle = 0ms;
  lone.bootstrap_interval = 0ms;
  NetNode late(io, lone);
  std::set<PeerId> late_met;
  test::run_until_done(
      io,
      [&]() -> asio::awaitable<void> {
        auto addrs = co_await chain(nodes);
        // Every node knows its neighbours in the chain before the put walks along it.
        std::function<bool()> tables_filled = [&] {
          // The two ends of the chain have one neighbour and the nodes between them have two. The
          // tables fill some time after the dials return, and a put made too early would find
          // nobody to walk to.
          for (std::size_t i = 0; i < nodes.size(); ++i) {
            std::size_t neighbours = (i == 0 || i + 1 == nodes.size()) ? 1 : 2;
            if (nodes[i]->kad.routing_table_size() < neighbours) return false;
          }
          return true;
        };
        CO_ASSERT_TRUE(co_await test::eventually(tables_filled, 5s));
        Bytes key = test::text_bytes("zelk:cap:unknown:peer:echo");
        Bytes value = test::text_bytes("announcement bytes");
        auto put = co_await nodes[0]->kad.put_record(key, value);
        CO_ASSERT_OK(put);
        // The node that puts a record keeps a copy of its own.
        EXPECT_EQ(nodes[0]->kad.get_local(key), value);

        // A node of the chain that did not take part finds it too.
        co_await late.listen();
        auto dialled = co_await late.host.dial(addrs.back());
        CO_ASSERT_OK(dialled);
        // Exactly one entry, the far end of the chain, so the lookup has to start from there.
        std::function<bool()> knows_one = [&] { return late.kad.routing_table_size() == 1; };
        CO_ASSERT_TRUE(co_await test::eventually(knows_one, 5s));
        // Rules out that a copy had already reached the late node; the value read next must come
        // over the network.
        EXPECT_FALSE(late.kad.get_local(key));
        auto got = co_await late.kad.get_record(key);
        CO_ASSERT_OK(got);
        EXPECT_EQ(*got, value);
        for (const auto& p : co_await late.host.connected_peers()) late_met.insert(p);
        EXPECT_FALSE(late_met.contains(nodes[0]->id())) << "the getter talked to the putter";
        // Checks the same separation from the putter's side, in case the connection was opened
        // from there.
        for (const auto& p : co_await nodes[0]->host.connected_peers()) EXPECT_NE(p, late.id());

        Bytes no_such_key = test::text_bytes("no such key");
        auto missing = co_await late.kad.get_record(no_such_key);
        CO_ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message(), "NotFound");

        // Providers and closest peers.
        Bytes content = test::text_bytes("content id");
        auto providing = co_await nodes[1]->kad.start_providing(content);
        CO_ASSERT_OK(providing);
        // Node 4 is not a neighbour of node 1 in the chain, so the provider entry has to be found
        // through other nodes.
        auto providers = co_await nodes[4]->kad.get_providers(content);
        CO_ASSERT_OK(providers);
        EXPECT_EQ(*providers, std::vector<PeerId>{nodes[1]->id()});
        auto closest = co_await nodes[2]->kad.get_closest_peers(key);
        CO_ASSERT_OK(closest);
        // The network has six nodes, which leaves five others for node 2 to find. The bound
        // tolerates one that the lookup missed.
        EXPECT_GE(closest->size(), 4u);
        // Every host has to be stopped, or its pending work would keep the io_context busy and
        // fail the check for leftover tasks.
        for (auto& n : nodes) n->host.stop();
        late.host.stop();
      }(),
      60s);
  EXPECT_TRUE(test::runs_dry(io, 15s)) << "tasks were left running after stop";
}

// A client uses the network without serving it: it learns of the server and can store a record
// there, but the server neither lists the client nor can open a Kademlia stream to it.
TEST(KadNetwork, ClientModeAsksButIsNeverAsked) {
  asio::io_context io;
  NetNode server(io);
  kad::Config cc = test::quick_kad();
  cc.mode = kad::Mode::client;
  NetNode client(io, cc);
  test::run_until_done(io, [&]() -> asio::awaitable<void> {
    Multiaddr server_addr = co_await server.listen();
    co_await client.listen();
    auto dialled = co_await client.host.dial(server_addr);
    CO_ASSERT_OK(dialled);
    std::function<bool()> client_knows = [&] { return client.kad.routing_table_size() == 1; };
    CO_ASSERT_TRUE(co_await test::eventually(client_knows, 5s));
    // The next check is for something that must not happen. Right after the dial the table would
    // be empty in any case, so the server first gets time to add the client.
    co_await test::pause(300ms);
    EXPECT_EQ(server.kad.routing_table_size(), 0u);  // the client does not answer
    Bytes k = test::text_bytes("k"), v = test::text_bytes("v");
    auto put = co_await client.kad.put_record(k, v);
    CO_ASSERT_OK(put);
    EXPECT_EQ(server.kad.get_local(k), v);
    std::string protocol(kad::kProtocol);
    // Tries the protocol directly, past the routing table, to show that the client really does not
    // accept it.
    auto r = co_await raw_streams::open(server.host, client.id(), protocol);
    EXPECT_FALSE(r);
    server.host.stop();
    client.host.stop();
  }());
}

// Goes through three refusals in turn: by the local store, by the remote peer because of the
// message size, and by the remote peer because of the content. An ordinary put at the end shows
// that none of them broke the connection.
TEST(KadNetwork, RecordsOverTheLimitsAreRefused) {
  asio::io_context io;
  NetNode a(io);
  NetNode b(io);
  test::run_until_done(io, [&]() -> asio::awaitable<void> {
    Multiaddr addr = co_await a.listen();
    auto dialled = co_await b.host.dial(addr);
    CO_ASSERT_OK(dialled);
    std::function<bool()> linked = [&] { return b.kad.routing_table_size() == 1; };
    CO_ASSERT_TRUE(co_await test::eventually(linked, 5s));

    // Over the store's value limit: refused locally, nothing sent.
    Bytes big_key = test::text_bytes("big"), big_value(66561, 1);
    // 66561 bytes is one more than the store accepts, and the error is the store's own, not one
    // about the network.
    auto local = co_await b.kad.put_record(big_key, big_value);
    CO_ASSERT_FALSE(local);
    EXPECT_EQ(local.error().message(), "ValueTooLarge");
    EXPECT_FALSE(b.kad.put_local(test::text_bytes("big"), Bytes(66561, 1)));
    // Within the store's limit but over the 16 KiB message limit: the peer refuses it.
    Bytes wide_key = test::text_bytes("wide"), wide_value(20000, 1);
    // 20000 bytes fit the store's 66560 but not a message of 16384. Node a is the only peer there
    // is, so its refusal leaves the put without any acceptance, which shows up as QuorumFailed.
    auto remote = co_await b.kad.put_record(wide_key, wide_value);
    CO_ASSERT_FALSE(remote);
    EXPECT_EQ(remote.error().message(), "QuorumFailed");
    EXPECT_FALSE(a.kad.get_local(test::text_bytes("wide")));

    // A PUT whose record names another key is refused, and the stream is reset.
    std::string protocol(kad::kProtocol);
    // A raw stream lets the test write a message of its own making, with a key that differs from
    // the key in its record.
    auto s = co_await raw_streams::open(b.host, a.id(), protocol);
    CO_ASSERT_OK(s);
    kad::KadMessage bad;
    bad.type = kad::MessageType::put_value;
    bad.key = test::text_bytes("k1");
    bad.record = kad::WireRecord{test::text_bytes("k2"), test::text_bytes("v"), "", {}, {}};
    Bytes frame;
    detail::append_frame(frame, kad::encode(bad));
    auto written = co_await net::write_all(**s, frame);
    CO_ASSERT_TRUE(written);
    // A reset may show up as a read error or as a stream that ends without data. Both mean that no
    // reply was sent, and a test that insisted on one of them would depend on timing.
    auto answer = co_await net::read_to_end(**s, 1 << 16);
    EXPECT_TRUE(!answer || answer->empty());
    // Neither name may have been stored, whichever of the two keys the receiver looked at.
    EXPECT_FALSE(a.kad.get_local(test::text_bytes("k1")));
    EXPECT_FALSE(a.kad.get_local(test::text_bytes("k2")));

    // The node still answers afterwards.
    Bytes small_key = test::text_bytes("small"), small_value = test::text_bytes("ok");
    // The reset concerned a single stream, so the same connection must still carry a normal put,
    // and node a must still store it.
    auto small = co_await b.kad.put_record(small_key, small_value);
    CO_ASSERT_OK(small);
    EXPECT_EQ(a.kad.get_local(test::text_bytes("small")), test::text_bytes("ok"));
    a.host.stop();
    b.host.stop();
  }());
}

}  // namespace
}  // namespace zelk::p2p
