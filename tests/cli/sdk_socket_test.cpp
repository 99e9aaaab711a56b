// The SDK registration socket on a real server, driven by a WebSocket client.
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/api/caps.h"
#include "codec/codec.h"
#include "http/server.h"
#include "http/server_fixture.h"
#include "http/websocket_client.h"
#include "p2p/keys.h"
#include "protocol/sdk_frames.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::cli {
namespace {

// Awaits work and puts its value into *out, so the spawned coroutine itself returns nothing and T
// needs no default constructor. The pointer must stay valid until the coroutine ends. If work
// throws, *out stays empty and the exception goes to whoever waits for the coroutine.
template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> work, std::optional<T>* out) {
  out->emplace(co_await std::move(work));
}

// Runs one coroutine on the loop until it is done (at most 10 s).
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  std::optional<T> result;
  auto done =
      boost::asio::co_spawn(io, store_into(std::move(work), &result), boost::asio::use_future);
  // The steady clock is used so that a change of the system time can neither shorten nor stretch
  // the 10 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    // An io_context that has run out of work is stopped, and run_one_for would then return at once
    // without running anything; restart clears that state. The 20 ms slice brings control back
    // often enough to check the future and the deadline.
    io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw std::runtime_error("the socket operation did not finish within 10 s");
  // get() rethrows an exception from the coroutine. Past this line the emplace has happened, so
  // result holds a value and may be dereferenced.
  done.get();
  return std::move(*result);
}

// Each test gets a fresh node, state and server with one /register route. The client side lives on
// io, which moves only while a test pumps it through run_on or its own loop. Tests check both
// ends: the frames the client receives, and the node's registry read directly through node->caps.
class SdkSocket : public ::testing::Test {
 protected:
  SdkSocket() {
    auto built = api::state::AppState::create(state_io.get_executor(), node, nullptr, 1800);
    EXPECT_TRUE(built) << built.error().message();
    state = std::move(*built);
    http::Router router;
    // The handler holds its own copy of state, while the tests read state.admin_token and node
    // from the fixture. Both must refer to the same token and the same registry for the checks to
    // mean anything.
    router.get("/register", [s = state](http::Request req) {
      return api::caps::ws_register(s, std::move(req));
    });
    server = std::make_unique<http::test::TestServer>(std::move(router));
  }

  // Without a value the header is left out altogether, which is not the same as sending a wrong
  // one. A bad token does not fail the handshake: the refusal arrives as a frame after the hello.
  // Null comes back only when connecting fails, so callers assert on the pointer first.
  std::shared_ptr<http::WebSocket> connect(std::optional<std::string> header_token) {
    http::WebSocketOptions options;
    if (header_token) options.headers.set("X-Zelk-Admin-Token", *header_token);
    std::string url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/register";
    auto ws = run_on(io, http::connect_websocket(std::move(url), std::move(options)));
    EXPECT_TRUE(ws) << ws.error().message();
    return ws ? *ws : nullptr;
  }
  void send(http::WebSocket& ws, std::string text) {
    auto sent = run_on(io, ws.send_text(std::move(text)));
    EXPECT_TRUE(sent) << sent.error().message();
  }
  // The next text message, or "(closed)".
  std::string receive(http::WebSocket& ws) {
    // Every failed receive becomes "(closed)", but a server that just stays silent does not:
    // run_on then throws after 10 s. A test can therefore tell a closed socket from a missing
    // reply.
    auto msg = run_on(io, ws.receive());
    return msg ? msg->data : "(closed)";
  }
  // caps is pasted in as raw JSON, so it must be a complete array, and the token is not escaped,
  // so it must hold no quotes or backslashes. hello("[]") gives
  // {"type":"hello","version":1,"capabilities":[]}.
  std::string hello(const std::string& caps, std::optional<std::string> owner_token = {}) {
    std::string text = R"({"type":"hello","version":1,"capabilities":)" + caps;
    if (owner_token) text += R"(,"ownerToken":")" + *owner_token + "\"";
    return text + "}";
  }
  // Waits until the node's registry holds (or no longer holds) the id.
  bool cap_present(const std::string& id, bool wanted) {
    // Unregistering and closing bring no reply to wait for, so the registry is polled, for about 2
    // s at most (200 times 10 ms). The loop does not pump io; the change has to come from the
    // server's side.
    for (int i = 0; i < 200; ++i) {
      if ((node->caps.get(id) != nullptr) == wanted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The order of these members matters. home comes before env, which reads its path, and both
  // variables are set before node and state are built. Destruction runs backwards, so the server
  // goes before the state and node it serves, and the temporary HOME goes last.
  test::TempDir home;
  test::ScopedEnv env{"HOME", home.path().string()};
  test::ScopedEnv cleanup{"ZELK_APPROVAL_QUEUE_CLEANUP_SECS", "0"};
  boost::asio::io_context state_io;
  std::shared_ptr<agent::node::NodeState> node = agent::node::NodeState::create(
      agent::node::NodeSettings{}, p2p::Keypair::generate().peer_id(), std::nullopt);
  api::state::AppState state;
  std::unique_ptr<http::test::TestServer> server;
  boost::asio::io_context io;  // the client's
};

// One good and one bad entry in the same frame. The first names no kind and is registered as a
// tool; the second has a kind the server does not know and lands in the rejected list.
constexpr const char* kTwoCaps =
    R"([{"id":"sdk-echo","description":"Echoes","taskExamples":["say hi"]},)"
    R"({"id":"odd","kind":"service","description":"?"}])";

// Covers a missing header with no owner token, a missing header with a wrong owner token, and a
// wrong header. Each gets the same error frame.
TEST_F(SdkSocket, RefusedWithoutTheAdminToken) {
  for (std::optional<std::string> owner :
       {std::optional<std::string>(), std::optional<std::string>("wrong")}) {
    auto ws = connect(std::nullopt);
    ASSERT_TRUE(ws);
    send(*ws, hello(kTwoCaps, owner));
    EXPECT_EQ(receive(*ws), R"({"type":"error","message":"admin token required"})");
    EXPECT_EQ(receive(*ws), "(closed)");
  }
  auto ws = connect("not-the-token");
  ASSERT_TRUE(ws);
  send(*ws, hello(kTwoCaps));
  EXPECT_EQ(receive(*ws), R"({"type":"error","message":"admin token required"})");
  // The refused hellos carried a valid capability, so its absence shows that none of them reached
  // the registry.
  EXPECT_EQ(node->caps.get("sdk-echo"), nullptr);
}

TEST_F(SdkSocket, WrongFirstFramesAreRefused) {
  // A null answer means the reply is checked by its beginning only, because the JSON parser's own
  // message follows it.
  struct Case {
    const char* first;
    const char* answer;
  };
  for (const Case& c : {Case{R"({"type":"register","capabilities":[]})",
                             R"({"type":"error","message":"first frame must be 'hello'"})"},
                        Case{"{not json", nullptr}}) {
    auto ws = connect(state.admin_token);
    ASSERT_TRUE(ws);
    send(*ws, c.first);
    const std::string answer = receive(*ws);
    if (c.answer) {
      EXPECT_EQ(answer, c.answer);
    } else {
      EXPECT_EQ(answer.rfind(R"({"type":"error","message":"bad hello: )", 0), 0u) << answer;
    }
    EXPECT_EQ(receive(*ws), "(closed)");
  }
}

TEST_F(SdkSocket, BinaryFirstMessageGetsNoFrameAndEmptyHelloStaysOpen) {
  auto ws = connect(state.admin_token);
  ASSERT_TRUE(ws);
  // The two bytes go out as a binary message. The next receive already reports the close, so no
  // error frame came before it, unlike the refused text frames above.
  auto sent = run_on(io, ws->send_binary(std::string("\x01\x02")));
  ASSERT_TRUE(sent);
  EXPECT_EQ(receive(*ws), "(closed)");

  auto open = connect(state.admin_token);
  ASSERT_TRUE(open);
  send(*open, hello("[]"));
  EXPECT_EQ(receive(*open), R"({"type":"ready","registered":[],"rejected":[]})");
  // A second hello and a pong get no reply. The register after them acts as a marker: the next
  // frame received is its ready with empty lists, so nothing was sent for the two before it.
  send(*open, R"({"type":"hello","capabilities":[{"id":"ignored","description":"d"}]})");
  send(*open, R"({"type":"pong"})");
  send(*open, R"({"type":"register","capabilities":[]})");
  EXPECT_EQ(receive(*open), R"({"type":"ready","registered":[],"rejected":[]})");
  EXPECT_EQ(node->caps.get("ignored"), nullptr);
}

TEST_F(SdkSocket, RegistersServesCallsAndUnregistersOnClose) {
  auto ws = connect(state.admin_token);
  ASSERT_TRUE(ws);
  send(*ws, hello(kTwoCaps));
  EXPECT_EQ(
      receive(*ws),
      R"({"type":"ready","registered":["sdk-echo"],"rejected":[{"id":"odd","reason":"unknown kind: service"}]})");
  auto cap = node->caps.get("sdk-echo");
  ASSERT_TRUE(cap);
  // The hello gave no input schema, so the descriptor carries the default one, a plain object.
  EXPECT_EQ(codec::to_value(cap->descriptor())["inputSchema"],
            (nlohmann::json{{"type", "object"}}));
  EXPECT_EQ(cap->descriptor().short_description, "Echoes");
  EXPECT_EQ(cap->descriptor().type, protocol::CapabilityKind::tool);
  EXPECT_EQ(cap->descriptor().task_examples, std::vector<std::string>{"say hi"});

  // A call becomes a task frame; the agent's result completes it.
  auto call = boost::asio::co_spawn(io, cap->execute(nlohmann::json{{"text", "hi"}}),
                                    boost::asio::use_future);
  // The call was spawned on io, the loop that also drives this socket, so receive() moves both
  // forward. Calling call.get() here would block for good, since no one would be left to run io.
  auto task = codec::from_json<protocol::ServerFrame>(receive(*ws));
  ASSERT_TRUE(task);
  auto* frame = std::get_if<protocol::TaskFrame>(&*task);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->capability_id, "sdk-echo");
  EXPECT_EQ(frame->input, (nlohmann::json{{"text", "hi"}}));
  send(*ws, R"({"type":"result","taskId":"no-such-task","result":1})");  // ignored
  // The result must carry the task id from the frame; that id is what ties the answer to the
  // waiting call.
  send(*ws, R"({"type":"result","taskId":")" + frame->task_id +
                R"(","result":{"echo":"hi"},"summary":"said hi"})");
  // Pumps io until the call completes, for about 5 s at most (500 times 10 ms). The assertion
  // after the loop keeps get() from blocking when the time runs out.
  for (int i = 0; i < 500 && call.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
       ++i) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto outcome = call.get();
  auto* out = std::get_if<agent::capability::ExecOutput>(&outcome);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->summary, "said hi");
  EXPECT_EQ(out->result, (nlohmann::json{{"echo", "hi"}}));

  // An error reply fails the call with the agent's message.
  auto failing =
      boost::asio::co_spawn(io, cap->execute(nlohmann::json::object()), boost::asio::use_future);
  auto second = codec::from_json<protocol::ServerFrame>(receive(*ws));
  ASSERT_TRUE(second);
  const std::string id = std::get<protocol::TaskFrame>(*second).task_id;
  send(*ws,
       R"({"type":"error","taskId":")" + id + R"(","message":"no handler","code":"no-handler"})");
  for (int i = 0; i < 500 && failing.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
       ++i) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  auto failed = failing.get();
  ASSERT_TRUE(std::holds_alternative<agent::capability::ExecuteError>(failed));
  EXPECT_EQ(std::get<agent::capability::ExecuteError>(failed).text, "no handler");

  // More caps later; a binary message and a bad frame are dropped.
  send(*ws,
       R"({"type":"register","capabilities":[{"id":"later","kind":"agent","description":"d"}]})");
  EXPECT_EQ(receive(*ws), R"({"type":"ready","registered":["later"],"rejected":[]})");
  send(*ws, "{bad");
  // No ready frame answers an unregister, so the test watches the registry instead.
  send(*ws, R"({"type":"unregister","ids":["later"]})");
  EXPECT_TRUE(cap_present("later", false));
  // Drops the test's own reference to the capability before the connection goes away.
  cap.reset();

  auto closed = run_on(io, ws->close());
  (void)closed;
  EXPECT_TRUE(cap_present("sdk-echo", false));
}

TEST_F(SdkSocket, OwnerTokenInHelloAndCloseRemovesOnlyOwnCaps) {
  auto first = connect(std::nullopt);
  ASSERT_TRUE(first);
  // This connection sent no header; the token in the hello is enough by itself.
  send(*first, hello(R"([{"id":"shared","description":"a"},{"id":"mine","description":"a"}])",
                     state.admin_token));
  EXPECT_EQ(receive(*first), R"({"type":"ready","registered":["shared","mine"],"rejected":[]})");

  auto second = connect(state.admin_token);
  ASSERT_TRUE(second);
  // The same id from another connection is accepted and replaces the earlier entry, as the
  // description "b" shows.
  send(*second, hello(R"([{"id":"shared","description":"b"}])"));
  EXPECT_EQ(receive(*second), R"({"type":"ready","registered":["shared"],"rejected":[]})");
  ASSERT_TRUE(node->caps.get("shared"));
  EXPECT_EQ(node->caps.get("shared")->descriptor().description, "b");

  auto closed = run_on(io, first->close());
  (void)closed;
  // Waiting for "mine" to vanish shows that the cleanup after the first close has reached the
  // registry. Checking "shared" before that could pass merely because nothing had been removed
  // yet.
  EXPECT_TRUE(cap_present("mine", false));
  // "shared" belongs to the second connection now and stays.
  ASSERT_TRUE(node->caps.get("shared"));
  EXPECT_EQ(node->caps.get("shared")->descriptor().description, "b");

  closed = run_on(io, second->close());
  EXPECT_TRUE(cap_present("shared", false));
}

}  // namespace
}  // namespace zelk::cli
