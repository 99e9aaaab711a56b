// The commands of the transport handle on real nodes: publish/subscribe, the DHT, listening,
// addresses and peers, streams, and what every operation says once the task has ended; and the
// table the agent lane files its waiting slots in.
#include <sstream>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "net/stream_io.h"
#include "node_support.h"
#include "transport/detail/reply.h"
#include "transport/detail/task.h"
#include "transport/protocol_impl.h"

namespace zelk::transport::nodes {
namespace {

namespace ev = node::node_event;
namespace cmd = node::node_command;

// A and C each dial B and never each other, which makes B the link for both the published message
// and the stored record. The publish and DHT steps are retried because a fresh connection does not
// yet mean that subscriptions and routing are in place.
TEST(TransportCommands, GossipAndDhtAcrossThreeNodes) {
  with_nodes(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        NodeHandle a = co_await start_node();
        NodeHandle b = co_await start_node();
        NodeHandle c = co_await start_node();
        auto b_addr = co_await dial_addr(b);
        CO_ASSERT_OK(co_await a.dial(b_addr));
        CO_ASSERT_OK(co_await c.dial(b_addr));
        for (NodeHandle* n : {&a, &b, &c}) CO_ASSERT_OK(co_await n->subscribe("zelk-caps"));
        CO_ASSERT_OK(co_await a.subscribe("zelk-caps"));  // again: nothing changes

        // Publish until the subscriptions have spread and C hears A (through B).
        std::optional<ev::GossipMessage> heard;
        // The source is the node that published the message, so one that B passed on still matches
        // A's id.
        auto from_a = [&](const ev::GossipMessage& m) { return m.source == a.local_peer_id(); };
        // Only delivery is retried: each publish has to succeed even in a round where C hears
        // nothing. Forty waits of 300 ms come to 12 s at most, well under the 60 s given to
        // with_nodes.
        for (int i = 0; i < 40 && !heard; ++i) {
          auto data = bytes_of("announce");
          CO_ASSERT_OK(co_await a.publish("zelk-caps", data));
          heard = co_await next_event<ev::GossipMessage>(c.events(), 300ms, from_a);
        }
        CO_ASSERT_TRUE(heard.has_value());
        EXPECT_EQ(heard->topic, "zelk-caps");
        EXPECT_EQ(heard->data, bytes_of("announce"));
        std::vector<std::uint8_t> empty;
        CO_ASSERT_OK(co_await a.publish("zelk-caps", empty));  // an empty message is queued as well

        // DHT: A stores, C finds it through B.
        bool put = false;
        // A put that fails is tried again after 200 ms. With 50 tries the pauses add up to 10 s at
        // most, and the time of the calls themselves comes on top.
        for (int i = 0; i < 50 && !put; ++i) {
          auto value = bytes_of("cap-entry");
          auto op = a.dht_put_distributed("zelk/cap/echo", value);
          auto r = co_await std::move(op);
          put = r.has_value();
          if (!put) co_await pause(200ms);
        }
        CO_ASSERT_TRUE(put);
        std::optional<std::vector<std::uint8_t>> found;
        for (int i = 0; i < 50 && !found; ++i) {
          auto op = c.dht_get_distributed("zelk/cap/echo");
          auto r = co_await std::move(op);
          // Three layers: r is the result of the call, *r the optional value and **r the bytes. A
          // failed lookup and an empty one both lead to another try.
          if (r && *r) found = **r;
          if (!found) co_await pause(200ms);
        }
        CO_ASSERT_TRUE(found.has_value());
        EXPECT_EQ(*found, bytes_of("cap-entry"));
        auto miss_op = c.dht_get_distributed("zelk/cap/none");
        auto miss = co_await std::move(miss_op);
        // A key that nobody stored makes the distributed lookup fail. The local store treats the
        // same case differently: DhtGetLocal succeeds there with an empty optional.
        EXPECT_FALSE(miss);

        // Shutdown takes the handle by move, so none of the three may be used after its own line
        // here.
        co_await NodeHandle::shutdown(std::move(a));
        co_await NodeHandle::shutdown(std::move(b));
        co_await NodeHandle::shutdown(std::move(c));
      },
      60s);
}

// Sends a command that carries a reply and waits for the answer.
template <class T, class Cmd>
asio::awaitable<Result<T>> ask(const NodeHandle& h, Cmd command_without_reply) {
  // The reply travels inside the command while the box stays here to be awaited. Three outcomes
  // follow: the send fails and its error is returned, the reply is dropped unanswered, or the
  // answer comes back as it is, which may itself be an error.
  auto [reply, box] = node::detail::make_reply<T>();
  command_without_reply.reply = std::move(reply);
  // The reply has to be in place before this move, since the concrete command type is hidden
  // inside the variant afterwards.
  node::NodeCommand command = std::move(command_without_reply);
  auto op = h.send_command(std::move(command), "send test cmd");
  auto sent = co_await std::move(op);
  if (!sent) co_return std::move(sent).error();
  auto answer = co_await box->receive();
  // The box ends without a value once the last copy of the reply is gone unanswered. This check
  // keeps the dereference below from reading an empty optional.
  if (!answer) co_return Error("reply dropped");
  co_return std::move(*answer);
}

TEST(TransportCommands, ListeningAddressesPeersAndTheLocalStore) {
  with_nodes(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        NodeHandle a = co_await start_node();
        NodeHandle b = co_await start_node();
        auto before_op = a.get_listen_addrs();
        auto before = co_await std::move(before_op);
        CO_ASSERT_OK(before);
        // A started node already has one listener. This list is the baseline for both the search
        // for the new address and the count of two further down.
        CO_ASSERT_EQ(before->size(), 1u);

        // ListenOn: a second listener; an address no transport takes is refused with its text.
        auto listen_addr = *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
        auto c1 = cmd::ListenOn{listen_addr, {}};
        auto listened = co_await ask<void>(a, std::move(c1));
        CO_ASSERT_OK(listened);
        auto added =
            co_await next_event<ev::NewListenAddr>(a.events(), 2s, [&](const ev::NewListenAddr& e) {
              // The listen request used port 0, so the system picks the port and the final address
              // cannot be known beforehand. The new listener is recognised by not being in the
              // earlier list, which also rules out a leftover event of the first listener.
              return std::find(before->begin(), before->end(), e.addr) == before->end();
            });
        CO_ASSERT_TRUE(added.has_value());
        auto after_op = a.get_listen_addrs();
        auto after = co_await std::move(after_op);
        EXPECT_EQ(after->size(), 2u);
        auto bad = *p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/9/quic-v1");
        auto c2 = cmd::ListenOn{bad, {}};
        // The address parses without trouble, so the refusal comes from the listen call and not
        // from the parser.
        auto refused = co_await ask<void>(a, std::move(c2));
        CO_ASSERT_FALSE(refused);
        // rfind with position 0 looks only at the start of the text, so this is a prefix test. The
        // cause after the colon is left open and printed if the test fails.
        EXPECT_EQ(
            refused.error().message().rfind("listen_on /ip4/127.0.0.1/udp/9/quic-v1 failed: ", 0),
            0u)
            << refused.error().message();

        // Dial, connected peers, an external address that identify then announces.
        auto ext = *p2p::Multiaddr::parse("/ip4/203.0.113.7/tcp/4001");
        CO_ASSERT_OK(co_await a.add_external_address(ext));
        auto b_addr = co_await dial_addr(b);
        auto a_addr = co_await dial_addr(a);
        CO_ASSERT_OK(co_await b.dial(a_addr));
        // The checks below read A's view of the connection, so the test waits for A's own event.
        // B's dial having returned says nothing about what A has recorded.
        auto up = co_await next_event<ev::PeerConnected>(a.events(), 5s);
        CO_ASSERT_TRUE(up.has_value());
        auto peers_op = a.get_connected_peers();
        auto peers = co_await std::move(peers_op);
        CO_ASSERT_OK(peers);
        // Comparing with a one-element vector checks the count as well: B is listed once and
        // nobody else is.
        EXPECT_EQ(*peers, std::vector<p2p::PeerId>{b.local_peer_id()});
        EXPECT_TRUE(a.is_connected(b.local_peer_id()));
        EXPECT_FALSE(a.is_connected(a.local_peer_id()));
        CO_ASSERT_OK(co_await a.mark_sticky(b.local_peer_id()));
        auto relays_op = a.get_relay_status();
        auto relays = co_await std::move(relays_op);
        CO_ASSERT_OK(relays);
        // With no relay in use the query still succeeds, and the list is simply empty.
        EXPECT_TRUE(relays->empty());

        // The DHT's local store: put, get, and a value over the store's limit.
        auto c3 = cmd::DhtPutLocal{"k", bytes_of("v"), {}};
        auto put = co_await ask<void>(a, std::move(c3));
        CO_ASSERT_OK(put);
        auto c4 = cmd::DhtGetLocal{"k", {}};
        auto got = co_await ask<std::optional<std::vector<std::uint8_t>>>(a, std::move(c4));
        CO_ASSERT_OK(got);
        EXPECT_EQ(*got, bytes_of("v"));
        auto c5 = cmd::DhtGetLocal{"nope", {}};
        auto none = co_await ask<std::optional<std::vector<std::uint8_t>>>(a, std::move(c5));
        CO_ASSERT_OK(none);
        // An unknown key is no error for the local store: the outer result holds a value, and the
        // optional inside it is empty.
        EXPECT_FALSE(none->has_value());
        // 66'561 is 65 * 1024 + 1. The size has to stay above the store's limit, otherwise the put
        // succeeds and the refusal below is never reached.
        auto c6 = cmd::DhtPutLocal{"big", std::vector<std::uint8_t>(66'561, 1), {}};
        auto big = co_await ask<void>(a, std::move(c6));
        CO_ASSERT_FALSE(big);
        EXPECT_NE(big.error().message().find("ValueTooLarge"), std::string::npos)
            << big.error().message();
        (void)b_addr;

        co_await NodeHandle::shutdown(std::move(a));
        co_await NodeHandle::shutdown(std::move(b));
      },
      30s);
}

// The connected-peer check read without the command channel agrees with the task's own
// answer as the connection opens and closes.
TEST(TransportCommands, IsConnectedFollowsTheConnectionsOfThePeer) {
  with_nodes(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        NodeHandle a = co_await start_node();
        NodeHandle b = co_await start_node();
        // The id is copied out now because b is moved into shutdown halfway through, while the
        // checks after that still need it.
        const p2p::PeerId b_id = b.local_peer_id();
        // Asks the task itself through the command channel, as the counterpart to is_connected. A
        // query that fails counts as not listed. The closure reads a and b_id by reference, so it
        // has to stay alive until the awaitable it returned has finished, which the enclosing
        // coroutine ensures.
        auto listed = [&]() -> asio::awaitable<bool> {
          auto op = a.get_connected_peers();
          auto peers = co_await std::move(op);
          co_return peers.has_value() &&
              std::find(peers->begin(), peers->end(), b_id) != peers->end();
        };
        EXPECT_FALSE(a.is_connected(b_id));
        auto b_addr = co_await dial_addr(b);
        CO_ASSERT_OK(co_await a.dial(b_addr));
        // Both views are compared only after this event, since before it the connection may still
        // be on its way up.
        CO_ASSERT_TRUE((co_await next_event<ev::PeerConnected>(a.events(), 5s)).has_value());
        EXPECT_TRUE(a.is_connected(b_id));
        auto listed_up = listed();
        EXPECT_TRUE(co_await std::move(listed_up));

        co_await NodeHandle::shutdown(std::move(b));
        auto gone = [&](const ev::PeerDisconnected& e) { return e.peer == b_id; };
        // B's shutdown returning does not tell when A notices the loss, so A's own disconnect
        // event marks the moment from which both views must say no.
        CO_ASSERT_TRUE(
            (co_await next_event<ev::PeerDisconnected>(a.events(), 10s, gone)).has_value());
        EXPECT_FALSE(a.is_connected(b_id));
        auto listed_down = listed();
        EXPECT_FALSE(co_await std::move(listed_down));
        co_await NodeHandle::shutdown(std::move(a));
      },
      30s);
}

// Answers each incoming stream with the bytes it received, one stream after another, until no more
// streams come. A stream is read to its end before anything is written, so the other side must
// close its write direction first or it will wait for an echo that does not start.
asio::awaitable<void> echo_streams(node::IncomingStreams incoming) {
  for (;;) {
    auto in = co_await incoming.next();
    if (!in) co_return;
    // At most 1 MiB (1 << 20 bytes) is accepted for a stream. If the read fails, that stream is
    // given up and the loop goes on with the next one.
    auto data = co_await net::read_to_end(*in->stream, 1 << 20);
    if (!data) continue;
    (void)co_await net::write_all(*in->stream, *data);
    (void)co_await in->stream->shutdown_write();
  }
}

// Opens a stream to a node that accepts the protocol, once through the protocol layer's view of
// the handle, and then directly to one that does not accept it.
TEST(TransportCommands, StreamsOnTheStreamProtocol) {
  with_nodes(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        NodeHandle a = co_await start_node();
        NodeHandle b = co_await start_node();
        NodeHandle c = co_await start_node();  // accepts no streams
        // The protocol has to be accepted on B before A opens its stream, or B would refuse it
        // just as C does at the end.
        auto accept_op = b.streams().accept(std::string(node::kStreamProtocol));
        auto incoming = co_await std::move(accept_op);
        CO_ASSERT_OK(incoming);
        asio::co_spawn(io, echo_streams(std::move(*incoming)), asio::detached);
        auto b_addr = co_await dial_addr(b);
        auto c_addr = co_await dial_addr(c);
        CO_ASSERT_OK(co_await a.dial(b_addr));
        CO_ASSERT_OK(co_await a.dial(c_addr));
        // Two events are awaited, one for each dial. They are not told apart, because B and C may
        // come up in either order.
        co_await next_event<ev::PeerConnected>(a.events(), 5s);
        co_await next_event<ev::PeerConnected>(a.events(), 5s);

        // The empty deleter lets the view share a handle that really lives in this coroutine.
        // Neither the pointer nor the view owns it, so they must not be used once a has been moved
        // into shutdown.
        auto shared = std::shared_ptr<const NodeHandle>(&a, [](const NodeHandle*) {});
        auto view = protocol_impl::peer_transport(shared);
        auto sop = view->open_stream(b.local_peer_id());
        auto s = co_await std::move(sop);
        CO_ASSERT_OK(s);
        auto payload = bytes_of("frame bytes");
        CO_ASSERT_OK(co_await net::write_all(**s, payload));
        (void)co_await (*s)->shutdown_write();
        // This read ends only when the echo closes its write side, which in turn happens only
        // after our own shutdown_write above has ended its read. The limit of 1024 leaves ample
        // room for the 11 bytes sent.
        auto back = co_await net::read_to_end(**s, 1024);
        CO_ASSERT_OK(back);
        EXPECT_EQ(*back, payload);

        auto nop = a.open_stream(c.local_peer_id());
        auto refused = co_await std::move(nop);
        // A has dialled C as well, so what fails here is the protocol C never accepted and not the
        // lack of a connection.
        CO_ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message().rfind("open stream: ", 0), 0u)
            << refused.error().message();

        co_await NodeHandle::shutdown(std::move(a));
        co_await NodeHandle::shutdown(std::move(b));
        co_await NodeHandle::shutdown(std::move(c));
      },
      30s);
}

// A dial that settles returns when the connection is up or the dial failed, not at its limit
// (the limits here are far beyond the test's own bound), and at once for a connected peer.
TEST(TransportCommands, DialAndSettleEndsWithTheDialNotAtTheLimit) {
  with_nodes(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        NodeHandle a = co_await start_node();
        NodeHandle b = co_await start_node();
        NodeHandle gone = co_await start_node();
        auto accept_op = b.streams().accept(std::string(node::kStreamProtocol));
        auto incoming = co_await std::move(accept_op);
        CO_ASSERT_OK(incoming);
        asio::co_spawn(io, echo_streams(std::move(*incoming)), asio::detached);
        auto b_addr = co_await dial_addr(b);
        // The address has to be asked for while the node still runs. After the shutdown below it
        // names a port on which this node no longer listens.
        auto gone_addr = co_await dial_addr(gone);
        co_await NodeHandle::shutdown(std::move(gone));

        CO_ASSERT_OK(co_await a.dial_and_settle(b_addr, 10min));
        CO_ASSERT_OK(co_await a.dial_and_settle(b_addr, 10min));  // connected: at once
        // The stream is opened with no wait for a PeerConnected event in between: a settled dial
        // has to mean that the connection is ready for use.
        auto sop = a.open_stream(b.local_peer_id());
        auto s = co_await std::move(sop);
        CO_ASSERT_OK(s);
        auto payload = bytes_of("after the dial");
        CO_ASSERT_OK(co_await net::write_all(**s, payload));
        (void)co_await (*s)->shutdown_write();
        auto back = co_await net::read_to_end(**s, 1024);
        CO_ASSERT_OK(back);
        EXPECT_EQ(*back, payload);

        // Nobody listens there any more: the failed dial ends the wait, and is not an error.
        CO_ASSERT_OK(co_await a.dial_and_settle(gone_addr, 10min));
        // A limit shorter than any dial ends the wait as well.
        CO_ASSERT_OK(co_await a.dial_and_settle(gone_addr, 0ms));

        co_await NodeHandle::shutdown(std::move(a));
        co_await NodeHandle::shutdown(std::move(b));
      },
      30s);
}

TEST(TransportCommands, EveryOperationFailsWithItsSendTextOnceTheTaskHasEnded) {
  with_nodes(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        NodeHandle a = co_await start_node();
        NodeHandle b = co_await start_node();
        // The event channel is taken out before the handle moves on, because its end is the signal
        // used below to tell that the task is gone.
        auto events = a.take_events();
        auto shared = std::make_shared<NodeHandle>(std::move(a));
        // Shutdown through a second handle to the same task is not possible (handles are not
        // copied); send the command itself, as the handle's shutdown does.
        node::NodeCommand stop = cmd::Shutdown{};
        CO_ASSERT_OK(co_await shared->send_command(std::move(stop), "send shutdown cmd"));
        // Draining until recv yields nothing is what makes the rest deterministic. Without it a
        // command could still slip into the channel before the task closes it, and would then fail
        // in some other way.
        while (co_await events.recv()) {
        }  // the task ended: its events end

        auto peer = b.local_peer_id();
        auto addr = co_await dial_addr(b);
        // The clock starts after B has been asked for its address, so it measures only the calls
        // on the ended task.
        auto started = std::chrono::steady_clock::now();
        auto dial = co_await shared->dial(addr);
        // The text is the label of the operation followed by the cause. The labels follow no
        // common pattern (compare the one for get_listen_addrs below), and each is matched in
        // full, so rewording one in the handle means changing it here too.
        EXPECT_EQ(dial.error().message(), "send dial cmd: channel closed");
        // The failure is that of the dial it sends first. The ten-minute limit must not come into
        // play, which the time check at the end confirms.
        auto settled = co_await shared->dial_and_settle(addr, 10min);
        EXPECT_EQ(settled.error().message(), "send dial cmd: channel closed");
        auto sticky = co_await shared->mark_sticky(peer);
        EXPECT_EQ(sticky.error().message(), "send mark_sticky cmd: channel closed");
        auto ext = co_await shared->add_external_address(addr);
        EXPECT_EQ(ext.error().message(), "send add_external_address: channel closed");
        auto listen = co_await shared->get_listen_addrs();
        EXPECT_EQ(listen.error().message(), "send getlistenaddrs: channel closed");
        auto relay = co_await shared->get_relay_status();
        EXPECT_EQ(relay.error().message(), "send getrelaystatus: channel closed");
        auto peers = co_await shared->get_connected_peers();
        EXPECT_EQ(peers.error().message(), "send getconnectedpeers: channel closed");
        // This check does not use the command channel and has no error to report, so for an ended
        // task it answers false.
        EXPECT_FALSE(shared->is_connected(peer));
        auto sub = co_await shared->subscribe("t");
        EXPECT_EQ(sub.error().message(), "send subscribe cmd: channel closed");
        std::vector<std::uint8_t> nothing;
        std::string key = "k";
        auto pub = co_await shared->publish("t", nothing);
        EXPECT_EQ(pub.error().message(), "send publish cmd: channel closed");
        auto get = co_await shared->dht_get_distributed(key);
        EXPECT_EQ(get.error().message(), "send dht get distributed: channel closed");
        auto put = co_await shared->dht_put_distributed(key, nothing);
        EXPECT_EQ(put.error().message(), "send dht put distributed: channel closed");
        protocol::AgentRequest req = protocol::TaskStatusRequest{};
        auto agent = co_await shared->send_agent_request(peer, req);
        EXPECT_EQ(agent.error().message(), "send agent request: channel closed");
        protocol::AgentResponse resp = protocol::TaskCompleted{};
        // This call returns its result directly, without co_await, unlike the other responses. The
        // request id 1 belongs to no received request, which does not matter because the send
        // fails first.
        auto agent_resp = shared->send_agent_response(1, resp);
        EXPECT_EQ(agent_resp.error().message(), "send agent response: channel closed");
        protocol::FileRequest freq{"f", "t"};
        auto file = co_await shared->send_file_request(peer, freq);
        EXPECT_EQ(file.error().message(), "send file request: channel closed");
        protocol::FileResponse fresp = protocol::FileNotFound{"x"};
        auto file_resp = co_await shared->send_file_response(1, fresp);
        EXPECT_EQ(file_resp.error().message(), "send file response: channel closed");
        protocol::PexRequest preq{3};
        auto pex = co_await shared->send_pex_request(peer, preq);
        EXPECT_EQ(pex.error().message(), "send pex request: channel closed");
        std::vector<protocol::PexPeer> none;
        auto pex_resp = co_await shared->send_pex_response(1, none);
        EXPECT_EQ(pex_resp.error().message(), "send pex response: channel closed");
        auto view = protocol_impl::peer_transport(shared);
        protocol::CapListRequest creq;
        // The capability list request goes through the protocol layer's view, and the handle's
        // send error has to pass through it unchanged.
        auto caps = co_await view->request_cap_list(peer, creq);
        EXPECT_EQ(caps.error().message(), "send cap_list request: channel closed");
        protocol::CapListReply crep;
        auto caps_resp = co_await shared->send_cap_list_response(1, crep);
        EXPECT_EQ(caps_resp.error().message(), "send cap_list response: channel closed");
        auto stream = co_await view->open_stream(peer);
        // Opening a stream has its own error prefix, the same as for a refused stream, and only
        // that prefix is fixed here.
        EXPECT_EQ(stream.error().message().rfind("open stream: ", 0), 0u);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);  // none of them waits
        co_await NodeHandle::shutdown(std::move(b));
      },
      20s);
}

// Runs the nodes' callers on a pool of four threads instead of a single loop, so commands and
// their replies cross threads.
TEST(TransportCommands, UsableFromOtherThreads) {
  asio::thread_pool pool(4);
  auto body = [&]() -> asio::awaitable<void> {
    NodeHandle a = co_await start_node();
    NodeHandle b = co_await start_node();
    // B's events are taken before the dial, so the PeerConnected event can wait in this channel
    // while the calls below run and is read only afterwards.
    auto b_events = b.take_events();
    auto b_addr = co_await dial_addr(b);
    CO_ASSERT_OK(co_await a.dial(b_addr));
    // Many callers on the pool's threads at once, each with its own reply.
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < 40; ++i) {
      auto call = [&a, &b]() -> asio::awaitable<bool> {
        auto op = a.get_connected_peers();
        auto peers = co_await std::move(op);
        auto listen = co_await b.get_listen_addrs();
        co_return peers.has_value() && listen.has_value();
      };
      calls.push_back(asio::co_spawn(pool, call(), asio::use_future));
    }
    // get() blocks the pool thread this coroutine runs on, so the calls depend on the pool's other
    // threads to finish. A pool of one thread would hang here.
    for (auto& f : calls) EXPECT_TRUE(f.get());
    auto seen = co_await next_event<ev::PeerConnected>(b_events, 5s);
    EXPECT_TRUE(seen.has_value());
    co_await NodeHandle::shutdown(std::move(a));
    co_await NodeHandle::shutdown(std::move(b));
  };
  auto done = asio::co_spawn(pool, body(), asio::use_future);
  // The wait is bounded so that a lost reply shows up as a failed assertion. get() then rethrows
  // whatever exception the body ended with.
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  done.get();
  pool.join();
}

// The table of parked agent slots: every slot filed comes out once, under its own id, however
// the ids share places in the array (several ids of one place, one held while thousands of
// later ids come and go around it, the array growing while slots wait aside). A case is a
// script: "+5" files id 5, "-5" takes it, "+1..9" and "-9..1" run through ids in that order.
TEST(ParkedSlots, EverySlotComesOutOnceUnderItsOwnId) {
  struct Op {
    bool park;
    std::uint64_t id;
  };
  // Turns a script into single operations. For "-300..1" the dots are at index 4, so from is 300
  // and to is 1, giving 300 takes in falling order.
  auto script = [](std::string_view text) {
    std::vector<Op> ops;
    std::istringstream words{std::string(text)};
    for (std::string w; words >> w;) {
      const bool park = w[0] == '+';
      const std::size_t dots = w.find("..");
      // For a single id there are no dots, and npos - 1 as a length just means the rest of the
      // word: "+5" gives 5.
      const std::uint64_t from = std::stoull(w.substr(1, dots - 1));
      const std::uint64_t to = dots == std::string::npos ? from : std::stoull(w.substr(dots + 2));
      // The loop ends by equality after the push, so the last id is included in either direction.
      // An ordering test on the unsigned id could not end a run down to 0.
      for (std::uint64_t id = from;; from <= to ? ++id : --id) {
        ops.push_back({park, id});
        if (id == to) break;
      }
    }
    return ops;
  };
  // Id 1 is filed first and taken last, while the 2998 ids from 2 to 2999 are each filed and taken
  // at once. No more than two slots are ever waiting, however far the ids advance.
  std::string held_while_others_pass = "+1";
  for (int id = 2; id < 3000; ++id)
    held_while_others_pass += " +" + std::to_string(id) + " -" + std::to_string(id);
  held_while_others_pass += " -1";
  // Every script has to take each id it files, since the table must be empty at the end. The ids
  // 1, 65, 129 and 193 lie 64 apart so that they meet in one place; if the way the table places
  // ids changes, that spacing has to be chosen anew.
  const std::pair<std::string_view, std::string> cases[] = {
      {"taken in order as the array grows", "+1..300 -1..300"},
      {"taken in reverse", "+1..300 -300..1"},
      {"sharing one place", "+1 +65 +129 +2 +193 -65 -1..2 -193 -129"},
      {"waiting aside as the array grows",
       "+1 +65 +129 +2..64 -129 +66..128 -65 +130..200 -200..130 -128..66 -1..64"},
      {"one held while later ones come and go", held_while_others_pass},
      {"interleaved, out of order", "+1..6 -3 +7..12 -1..2 -12..4"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(std::string(name));
    // Each slot holds its own id as its value, so a slot handed out under the wrong id is noticed.
    // The move-only type also shows that the table never needs to copy.
    node::detail::ParkedSlots<std::unique_ptr<std::uint64_t>> slots;
    std::size_t parked = 0;
    for (const Op& op : script(text)) {
      if (op.park) {
        slots.park(op.id, std::make_unique<std::uint64_t>(op.id));
        ++parked;
      } else {
        std::unique_ptr<std::uint64_t> out;
        ASSERT_TRUE(slots.take(op.id, out)) << op.id;
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, op.id);
        // The same id is asked for again at once, so an entry left behind after a take is caught
        // before another slot can cover it up.
        EXPECT_FALSE(slots.take(op.id, out)) << op.id << " taken twice";
        --parked;
      }
      // The size is compared after each step and not just at the end, so a wrong count is pinned
      // to the operation that caused it.
      ASSERT_EQ(slots.size(), parked);
    }
    EXPECT_EQ(slots.size(), 0u);
  }
}

// Ids the table never filed find nothing; a slot filed again under its id drops the older
// one; clearing drops every slot.
TEST(ParkedSlots, UnknownIdsFindNothingAndAnIdFiledAgainDropsItsOlderSlot) {
  node::detail::ParkedSlots<std::shared_ptr<int>> slots;
  std::shared_ptr<int> out;
  EXPECT_FALSE(slots.take(1, out));
  auto older = std::make_shared<int>(1);
  auto newer = std::make_shared<int>(2);
  // The weak pointer watches the older slot without keeping it alive. As older is moved into the
  // table, the table is then its only owner.
  std::weak_ptr<int> older_seen = older;
  slots.park(5, std::move(older));
  slots.park(5, newer);
  EXPECT_TRUE(older_seen.expired());
  EXPECT_EQ(slots.size(), 1u);
  // These are tried while 5 is still filed: zero, both neighbours, and 21, which is 5 + 16 and so
  // equals 5 modulo 16. A lookup that compared places and not whole ids could mistake it for 5.
  for (std::uint64_t unknown : {0, 4, 6, 21}) EXPECT_FALSE(slots.take(unknown, out)) << unknown;
  ASSERT_TRUE(slots.take(5, out));
  EXPECT_EQ(out, newer);
  slots.park(7, newer);
  slots.clear();
  EXPECT_EQ(slots.size(), 0u);
  // The table held a third reference from filing 7. A clear that only reset the count and left the
  // slot in the array would still show 3 here.
  EXPECT_EQ(newer.use_count(), 2);  // `newer` and `out`
  EXPECT_FALSE(slots.take(7, out));
}

}  // namespace
}  // namespace zelk::transport::nodes
