/*
 * Puts one input to several caps at once, round by round, and gathers their answers into a single
 * JSON reply. Each round spawns a detached coroutine per participant, which writes into an Outcome
 * it shares with the round, while the handler polls those outcomes until each is done or the time
 * limit has passed. Replies collected so far go into the input of the next round. A failed or late
 * call becomes the error of its own reply, so the others still count. The JSON codecs of the chat
 * and action bodies are defined here too.
 */
#include "cli/api/chat.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/p2p_facade.h"
#include "agent/remote_call.h"
#include "codec/codec.h"
#include "http/json_body.h"

namespace zelk::cli::api::chat {

using codec::field;

// A participant with neither peer nor peerId still decodes; call_participant turns it into an
// error reply instead of the whole request being refused.
ZELK_DEFINE_STRUCT(ChatInvokeParticipant, "ChatInvokeParticipant",
                   field("peer", &ChatInvokeParticipant::peer).or_default(),
                   field("peerId", &ChatInvokeParticipant::peer_id).or_default(),
                   field("capId", &ChatInvokeParticipant::cap_id).also("capability"));

ZELK_DEFINE_STRUCT(ChatInvokeReq, "ChatInvokeReq",
                   field("participants", &ChatInvokeReq::participants),
                   field("input", &ChatInvokeReq::input),
                   field("sessionId", &ChatInvokeReq::session_id).or_default(),
                   field("rounds", &ChatInvokeReq::rounds).or_default(),
                   field("timeoutSecs", &ChatInvokeReq::timeout_secs).or_default());

namespace asio = boost::asio;

// Types kept in coroutine frames of external linkage: not in the anonymous namespace.
namespace detail {

// One entry of the answer, also fed to later rounds. When error is set, text stays empty.
struct Reply {
  std::string peer_id;
  std::string cap_id;
  std::uint32_t round = 0;
  std::string text;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> error;
};

// One participant's call, as it ends (the time limit is watched by the round).
struct Outcome {
  bool done = false;
  // A placeholder until the call ends. Whether it has ended is told by done, not by this error.
  Result<agent::capability::ExecOutput> output = Error("not finished");
};

}  // namespace detail

namespace {

using detail::Outcome;
using detail::Reply;

// Reports through out on every path and returns nothing. The arguments are taken by value because
// a call abandoned at its limit can outlive the request that started it.
asio::awaitable<void> call_participant(state::AppState state, ChatInvokeParticipant who,
                                       nlohmann::json input, std::optional<std::string> session,
                                       std::shared_ptr<Outcome> out) {
  auto finish = [&](Result<agent::capability::ExecOutput> r) {
    out->output = std::move(r);
    out->done = true;
  };
  std::optional<p2p::PeerId> peer;
  if (who.peer_id) {
    auto parsed = p2p::PeerId::parse(*who.peer_id);
    if (!parsed) {
      finish(Error("invalid peerId: " + parsed.error().message()));
      co_return;
    }
    peer = *parsed;
  }
  if (who.peer) {
    auto addr = p2p::Multiaddr::parse(*who.peer);
    if (!addr) {
      finish(Error("invalid peer multiaddr: " + addr.error().message()));
      co_return;
    }
    // An explicit peerId wins over the one inside the multiaddr. The result of the dial is
    // dropped: the call is tried either way, and its own result is what the reply shows.
    if (!peer) peer = addr->peer_id();
    auto dialing = agent::p2p_facade::dial(*state.node_state, *addr);
    (void)co_await std::move(dialing);
  }
  if (!peer) {
    finish(Error("缺 peer (multiaddr) 或 peerId"));
    co_return;
  }
  auto calling = agent::remote_call::call_remote(state.node_state, *peer, who.cap_id,
                                                 std::move(input), std::move(session));
  auto result = co_await std::move(calling);
  finish(std::move(result));
}

// The label repeats what the request gave, in the order peerId, peer, "self"; an id found inside a
// multiaddr is not used.
Reply reply_of(const ChatInvokeParticipant& who, std::uint32_t round) {
  Reply r;
  r.peer_id = who.peer_id ? *who.peer_id : who.peer ? *who.peer : "self";
  r.cap_id = who.cap_id;
  r.round = round;
  return r;
}

// Prefers a string under "text", then a non-empty summary, then the whole result as JSON.
// {"text":"hi"} gives hi, while {"n":1} with an empty summary gives {"n":1}.
std::string answer_text(const agent::capability::ExecOutput& out) {
  if (out.result.is_object())
    if (auto t = out.result.find("text"); t != out.result.end() && t->is_string())
      return t->get<std::string>();
  if (!out.summary.empty()) return out.summary;
  return codec::to_json(out.result);
}

}  // namespace

boost::asio::awaitable<http::Response> chat_invoke(state::AppState state, http::Request req) {
  auto body = http::json_body<ChatInvokeReq>(req);
  if (!body) co_return std::move(body.refusal());
  const ChatInvokeReq& r = *body;
  const std::uint32_t asked_rounds = r.rounds.value_or(1);
  const std::uint64_t timeout_secs = r.timeout_secs.value_or(120);
  if (r.participants.empty()) co_return http::Response::text(400, "participants[] empty");
  if (asked_rounds == 0) co_return http::Response::text(400, "rounds must be >= 1");
  // Larger requests are cut, not refused: 20 rounds asked become 8, and the answer's "rounds" says
  // 8.
  const std::uint32_t rounds = std::min<std::uint32_t>(asked_rounds, 8);
  auto ex = co_await asio::this_coro::executor;
  std::vector<Reply> replies;
  for (std::uint32_t round = 1; round <= rounds; ++round) {
    // Starts again from the request's input each round, so prior_replies is never nested inside an
    // earlier one.
    nlohmann::json input = r.input;
    if (round > 1) {
      nlohmann::json prior = nlohmann::json::array();
      for (const auto& p : replies)
        prior.push_back({{"peerId", p.peer_id},
                         {"capId", p.cap_id},
                         {"round", p.round},
                         {"text", p.text},
                         {"error", p.error ? nlohmann::json(*p.error) : nlohmann::json(nullptr)}});
      // An object gets the extra key, replacing one of that name; anything else is wrapped, so
      // "hi" becomes {"input":"hi","prior_replies":[...]}.
      if (input.is_object())
        input["prior_replies"] = std::move(prior);
      else
        input = nlohmann::json{{"input", r.input}, {"prior_replies", std::move(prior)}};
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Outcome>> outcomes;
    for (const auto& who : r.participants) {
      // Shared by the round and the coroutine, so a call that ends after being abandoned still
      // writes to live memory.
      auto out = std::make_shared<Outcome>();
      outcomes.push_back(out);
      std::optional<std::string> session;
      // The round is not part of the name, so a participant keeps one session through all rounds:
      // session "s1", no peer and cap "c" give "s1-self-c".
      if (r.session_id)
        session = *r.session_id + "-" + reply_of(who, round).peer_id + "-" + who.cap_id;
      asio::co_spawn(ex, call_participant(state, who, input, std::move(session), out),
                     asio::detached);
    }
    // Each call has its own limit from the common start; a call still running at its limit
    // is abandoned.
    const auto limit = timeout_secs > 30ull * 365 * 24 * 3600
                           ? std::chrono::seconds(30ll * 365 * 24 * 3600)
                           : std::chrono::seconds(timeout_secs);
    // Milliseconds at which each call was seen to end; empty while it is still awaited. The loop
    // leaves only when all are set, which the dereference further down relies on.
    std::vector<std::optional<std::uint64_t>> ended(outcomes.size());
    asio::steady_timer timer(ex);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      bool waiting = false;
      for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (ended[i]) continue;
        // The time is taken when the poll notices the end, not when the call ended, so a latency
        // can come out about 10 ms or more too long.
        if (outcomes[i]->done || now - start >= limit)
          ended[i] = static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
        else
          waiting = true;
      }
      if (!waiting) break;
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      Reply rep = reply_of(r.participants[i], round);
      rep.latency_ms = *ended[i];
      if (!outcomes[i]->done)
        rep.error = "timeout after " + std::to_string(timeout_secs) + "s";
      else if (!outcomes[i]->output)
        rep.error = outcomes[i]->output.error().message();
      else
        rep.text = answer_text(*outcomes[i]->output);
      replies.push_back(std::move(rep));
    }
  }
  // Replies come out by round and, within a round, in the order of the participants, whichever
  // call ended first.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : replies) {
    nlohmann::ordered_json o;
    o["peerId"] = p.peer_id;
    o["capId"] = p.cap_id;
    o["round"] = p.round;
    o["text"] = p.text;
    o["latencyMs"] = p.latency_ms;
    if (p.error) o["error"] = *p.error;
    list.push_back(std::move(o));
  }
  nlohmann::ordered_json answer;
  answer["replies"] = std::move(list);
  answer["rounds"] = rounds;
  // Texts come from other peers and may hold invalid UTF-8; the replace handler substitutes it,
  // where the default one would throw.
  co_return http::Response::json(
      200, answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

ZELK_FIELDS(ActionSecret, field("value", &ActionSecret::value));
ZELK_FIELDS(ActionSignedAssertion, field("signature_b64", &ActionSignedAssertion::signature_b64),
            field("payload", &ActionSignedAssertion::payload));
// The "kind" value picks the alternative: {"kind":"secret","value":"x"} reads as ActionSecret, and
// "completed" carries no further fields.
ZELK_DEFINE_TAGGED(ActionResult, "ActionResult", "kind",
                   codec::unit_variant<ActionCompleted>("completed", "Completed"),
                   codec::variant<ActionSecret>("secret", "Secret", zelk_fields_ActionSecret),
                   codec::variant<ActionSignedAssertion>("signed-assertion", "SignedAssertion",
                                                         zelk_fields_ActionSignedAssertion));

}  // namespace zelk::cli::api::chat
