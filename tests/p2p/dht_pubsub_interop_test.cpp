// Interoperability of Kademlia (under "/zelk/kad/1.0.0") and gossipsub with the JavaScript
// libp2p implementation (tests/p2p/js/dht_pubsub_peer.mjs).
#include <gtest/gtest.h>

#include "js_peer.h"
#include "network_support.h"

namespace zelk::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using test::NetNode;
using Bytes = std::vector<std::uint8_t>;

// Checks for the JavaScript peer's directory before each test, and fails the test when it is not
// there.
class DhtPubsubInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = test::js_peer_dir();
    ASSERT_TRUE(dir) << dir.error().message();  // no silent pass without the packages
  }
};

// Starts the JavaScript peer and hands it over only after it has reported "ready", so callers can
// use its address at once. A failed start or 30 s without that event comes back as an error.
asio::awaitable<Result<std::unique_ptr<test::JsPeer>>> start_js(asio::io_context& io) {
  std::vector<std::string> script{"dht_pubsub_peer.mjs"};
  auto js = test::JsPeer::start(io, std::move(script));
  if (!js) co_return std::move(js).error();
  const std::string ready_event = "ready";
  auto ready = co_await (*js)->next(ready_event, 30s);
  if (!ready) co_return std::move(ready).error();
  co_return std::move(*js);
}

// Three nodes take part: `us` and `late` both dial the JavaScript peer and never each other, so it
// is the link between them.
TEST_F(DhtPubsubInterop, KademliaPutAndGetBothWays) {
  asio::io_context io;
  NetNode us(io);
  NetNode late(io);
  // The lambda is called on the spot, and its closure lives until run_until_done returns. Keeping
  // the coroutine to run later would leave it with dangling captures.
  test::run_until_done(
      io,
      [&]() -> asio::awaitable<void> {
        auto js = co_await start_js(io);
        CO_ASSERT_OK(js);
        auto& peer = **js;
        Multiaddr js_addr = *Multiaddr::parse(peer.addr());
        co_await us.listen();
        auto dialled = co_await us.host.dial(js_addr);
        CO_ASSERT_OK(dialled);
        // The routing table fills some time after the dial returns. Waiting for the one expected
        // entry makes sure that the put has a peer to store the record at.
        std::function<bool()> linked = [&] { return us.kad.routing_table_size() == 1; };
        CO_ASSERT_TRUE(co_await test::eventually(linked, 10s));

        // Ours to theirs: a put here, a get there.
        Bytes ours_key = test::text_bytes("/zelk/from-zelk");
        Bytes ours_value = test::text_bytes("value from zelk");
        auto put = co_await us.kad.put_record(ours_key, ours_value);
        CO_ASSERT_OK(put);
        // Commands go out as JSON, and the answer is awaited as an event with the command's own
        // name.
        peer.send(json{{"cmd", "kad-get"}, {"key", "/zelk/from-zelk"}});
        const std::string kad_get = "kad-get";
        auto got = co_await peer.next(kad_get, 20s);
        CO_ASSERT_OK(got);
        EXPECT_EQ((*got)["value"], "value from zelk");

        // Theirs to ours: a put there reaches us, and a node of ours that joins later and
        // knows only the JavaScript peer finds it there.
        peer.send(json{{"cmd", "kad-put"}, {"key", "/zelk/from-js"}, {"value", "value from js"}});
        const std::string kad_put = "kad-put";
        auto stored = co_await peer.next(kad_put, 20s);
        CO_ASSERT_OK(stored);
        Bytes theirs_key = test::text_bytes("/zelk/from-js");
        Bytes theirs_value = test::text_bytes("value from js");
        // get_local looks in our own store without asking the network, so finding the value shows
        // that the JavaScript peer's put delivered it here.
        EXPECT_EQ(us.kad.get_local(theirs_key), theirs_value);
        auto late_dialled = co_await late.host.dial(js_addr);
        CO_ASSERT_OK(late_dialled);
        // Here one entry or more will do, as this node may also learn of `us` through the
        // JavaScript peer.
        std::function<bool()> late_linked = [&] { return late.kad.routing_table_size() >= 1; };
        CO_ASSERT_TRUE(co_await test::eventually(late_linked, 10s));
        auto fetched = co_await late.kad.get_record(theirs_key);
        CO_ASSERT_OK(fetched);
        EXPECT_EQ(*fetched, theirs_value);
        // The peer is asked to exit and given 10 s to confirm before our hosts stop. The result is
        // not checked, so a slow exit does not fail the test.
        peer.send(json{{"cmd", "exit"}});
        const std::string stopped = "stopped";
        co_await peer.next(stopped, 10s);
        us.host.stop();
        late.host.stop();
      }(),
      90s);
}

// Both sides subscribe before they connect, then each publishes once and the other must receive
// the text with the right author.
TEST_F(DhtPubsubInterop, GossipsubPublishBothWays) {
  asio::io_context io;
  NetNode us(io);
  const std::string topic = "/zelk/capability/1.0.0";
  test::run_until_done(
      io,
      [&]() -> asio::awaitable<void> {
        auto js = co_await start_js(io);
        CO_ASSERT_OK(js);
        auto& peer = **js;
        us.gossip.subscribe(topic);
        peer.send(json{{"cmd", "subscribe"}, {"topic", topic}});
        const std::string subscribed = "subscribed";
        auto sub = co_await peer.next(subscribed);
        CO_ASSERT_OK(sub);
        Multiaddr js_addr = *Multiaddr::parse(peer.addr());
        auto dialled = co_await us.host.dial(js_addr);
        CO_ASSERT_OK(dialled);
        const std::string peer_subscription = "peer-subscription";
        // The JavaScript peer reports whose subscription it saw, which shows that our announcement
        // was decoded with the right peer id and topic.
        auto seen = co_await peer.next(peer_subscription, 15s);
        CO_ASSERT_OK(seen);
        EXPECT_EQ((*seen)["peer"], us.id().to_string());
        EXPECT_EQ((*seen)["topic"], topic);
        PeerId js_id = *PeerId::parse(peer.peer_id());
        // Being connected and subscribed is not yet being in the mesh, which gossipsub builds on
        // its own schedule. Publishing waits until the peer is in ours.
        std::function<bool()> meshed = [&] {
          auto m = us.gossip.mesh_peers(topic);
          return std::find(m.begin(), m.end(), js_id) != m.end();
        };
        CO_ASSERT_TRUE(co_await test::eventually(meshed, 10s));

        peer.send(json{{"cmd", "publish"}, {"topic", topic}, {"data", "hello from js"}});
        const std::string published = "published";
        auto pub = co_await peer.next(published);
        CO_ASSERT_OK(pub);
        // "published" confirms the sending side alone; the message reaches our log later, so its
        // arrival is polled for.
        std::function<bool()> arrived = [&] { return !us.gossip_seen.empty(); };
        CO_ASSERT_TRUE(co_await test::eventually(arrived, 10s));
        EXPECT_EQ(us.gossip_seen[0].message.data, test::text_bytes("hello from js"));
        EXPECT_EQ(us.gossip_seen[0].author, js_id);

        // A returned id means that the publish was accepted locally. Delivery is proved by the
        // "message" event on the other side, whose sender must be our peer id.
        auto id = us.gossip.publish(topic, test::text_bytes("hello from zelk"));
        CO_ASSERT_OK(id);
        const std::string message = "message";
        auto msg = co_await peer.next(message, 15s);
        CO_ASSERT_OK(msg);
        EXPECT_EQ((*msg)["data"], "hello from zelk");
        EXPECT_EQ((*msg)["from"], us.id().to_string());
        EXPECT_EQ((*msg)["topic"], topic);
        peer.send(json{{"cmd", "exit"}});
        const std::string stopped = "stopped";
        co_await peer.next(stopped, 10s);
        us.host.stop();
      }(),
      60s);
}

}  // namespace
}  // namespace zelk::p2p
