// The pipe table: phases, eviction, sweeps and its settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "codec/codec.h"
#include "p2p/keys.h"
#include "support/scoped_env.h"
#include "transport/pipe_phase.h"

namespace zelk::transport::pipe_phase {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;

DateTime t0() {
  return *parse_rfc3339("2026-12-01T10:00:00Z");
}

std::vector<std::string> peers_of(const PipeTable& t) {
  std::vector<std::string> out;
  for (const auto& e : t.snapshot()) out.push_back(e.peer_id);
  return out;
}

TEST(PipeSettings, CapacityAndStallTimeFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::size_t cap;
    std::uint64_t stall;
  };
  for (const Case& c :
       {Case{std::nullopt, 256, 30}, Case{"8", 256, 8}, Case{"+100", 100, 100}, Case{"-5", 256, 30},
        Case{"", 256, 30}, Case{"16", 16, 16}, Case{"0", 256, 0}, Case{"+45", 45, 45},
        Case{"abc", 256, 30}, Case{"+", 256, 30}, Case{"99999999999999999999", 256, 30},
        Case{" 20", 256, 30}}) {
    ScopedEnv cap("ZELK_PIPE_TABLE_CAP", c.value);
    ScopedEnv stall("ZELK_PIPE_STALL_SECS", c.value);
    EXPECT_EQ(pipe_table_cap(), c.cap) << c.value.value_or("<unset>");
    EXPECT_EQ(pipe_stall_secs(), c.stall) << c.value.value_or("<unset>");
  }
}

TEST(PipeTable, PhasesAndCounters) {
  PipeTable t;
  const DateTime start = t0();
  t.on_response_at("ghost", start);  // no entry: nothing created
  t.on_failure_at("ghost", "boom", start);
  EXPECT_TRUE(t.snapshot().empty());

  t.set_phase_at("a", PipePhase::dialing, start);
  t.set_phase_at("a", PipePhase::connected, start + 1s);
  t.on_request_sent_at("a", "OutboundRequestId(1)", start + 2s);
  t.on_request_sent_at("a", "OutboundRequestId(18446744073709551615)", start + 2s);
  EXPECT_EQ(t.snapshot().at(0).request_id, "OutboundRequestId(18446744073709551615)");
  t.on_request_sent_at("a", "OutboundRequestId(2)", start + 3s);  // shorter than the last
  auto e = t.snapshot().at(0);
  EXPECT_EQ(e.phase, PipePhase::request_sent);
  EXPECT_EQ(e.request_id, "OutboundRequestId(2)");
  EXPECT_EQ(e.dialed_at, start);
  EXPECT_EQ(e.last_byte_at, start + 3s);
  t.on_response_at("a", start + 4s);
  t.on_response_at("a", start + 5s);
  e = t.snapshot().at(0);
  EXPECT_EQ(e.phase, PipePhase::response_streaming);
  EXPECT_EQ(e.bytes_in, 512u);
  EXPECT_EQ(e.bytes_out, 0u);

  t.on_failure_at("a", "agent outbound: Timeout", start + 6s);
  t.on_response_at("a", start + 7s);  // a dial-failed entry keeps its phase
  e = t.snapshot().at(0);
  EXPECT_EQ(e.phase, PipePhase::dial_failed);
  EXPECT_EQ(e.bytes_in, 768u);
  EXPECT_EQ(e.error, "agent outbound: Timeout");
  EXPECT_EQ(e.last_byte_at, start + 7s);

  t.on_request_sent_at("b", "OutboundRequestId(3)", start + 8s);  // inserted as request-sent
  EXPECT_EQ(peers_of(t), (std::vector<std::string>{"b", "a"}));   // newest dialed first
}

TEST(PipeTable, EvictionPrefersTerminalEntriesThenTheOldest) {
  ScopedEnv cap("ZELK_PIPE_TABLE_CAP", "16");
  const DateTime start = t0();
  PipeTable t;
  for (int i = 0; i < 16; ++i)
    t.set_phase_at("p" + std::to_string(i), i == 2 ? PipePhase::closed : PipePhase::connected,
                   start + std::chrono::seconds(i));
  t.set_phase_at("new1", PipePhase::dialing, start + 20s);  // the closed p2 goes
  auto peers = peers_of(t);
  EXPECT_EQ(peers.size(), 16u);
  EXPECT_EQ(std::count(peers.begin(), peers.end(), "p2"), 0);
  EXPECT_EQ(std::count(peers.begin(), peers.end(), "p0"), 1);
  t.set_phase_at("new2", PipePhase::dialing, start + 21s);  // no terminal entry: the front
  peers = peers_of(t);
  EXPECT_EQ(std::count(peers.begin(), peers.end(), "p0"), 0);
  EXPECT_EQ(peers.size(), 16u);
}

// The forms that take a peer id (the transport's) keep the entry they found last and go to it
// directly while the same peer comes back. They act as the text forms do at every step, also
// once that entry has moved or gone: eviction at the cap shifts the entries after the one
// evicted, and the age sweep removes finished ones (a kept entry then would be another peer's,
// or freed).
TEST(PipeTable, ThePeerIdFormsActAsTheTextFormsWhileEntriesMoveAndGo) {
  ScopedEnv cap("ZELK_PIPE_TABLE_CAP", "16");
  std::vector<p2p::PeerId> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(p2p::Keypair::generate().peer_id());
  PipeTable by_id;
  PipeTable by_text;
  const DateTime at = t0();
  // One step on both tables: by peer id on the first, by text (at a fixed time) on the second.
  struct Step {
    const char* name;
    std::function<void(PipeTable& t, const p2p::PeerId& peer)> by_id;
    std::function<void(PipeTable& t, const std::string& peer)> by_text;
  };
  auto phase = [&](PipePhase p) {
    return Step{"phase", [p](PipeTable& t, const p2p::PeerId& peer) { t.set_phase(peer, p); },
                [p, at](PipeTable& t, const std::string& peer) { t.set_phase_at(peer, p, at); }};
  };
  auto sent = [&](std::string id) {
    return Step{
        "sent", [id](PipeTable& t, const p2p::PeerId& peer) { t.on_request_sent(peer, id); },
        [id, at](PipeTable& t, const std::string& peer) { t.on_request_sent_at(peer, id, at); }};
  };
  const Step answered{"answered",
                      [](PipeTable& t, const p2p::PeerId& peer) { t.on_response(peer); },
                      [at](PipeTable& t, const std::string& peer) { t.on_response_at(peer, at); }};
  const Step failed{
      "failed", [](PipeTable& t, const p2p::PeerId& peer) { t.on_failure(peer, "boom"); },
      [at](PipeTable& t, const std::string& peer) { t.on_failure_at(peer, "boom", at); }};
  auto same = [&](const char* when) {
    SCOPED_TRACE(when);
    auto key = [](const PipeEntry& e) {
      return std::make_tuple(e.peer_id, e.request_id, e.error, e.bytes_in, e.phase);
    };
    std::vector<decltype(key(PipeEntry{}))> a, b;
    for (const auto& e : by_id.snapshot()) a.push_back(key(e));
    for (const auto& e : by_text.snapshot()) b.push_back(key(e));
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
  };
  auto step = [&](const Step& s, int peer) {
    s.by_id(by_id, ids[peer]);
    s.by_text(by_text, ids[peer].to_string());
  };
  step(answered, 0);  // no entry: nothing made
  step(failed, 0);
  step(sent("OutboundRequestId(1)"), 0);  // made as request-sent
  step(answered, 0);
  for (int i = 1; i < 16; ++i) step(phase(i == 3 ? PipePhase::closed : PipePhase::connected), i);
  same("filled to the cap");
  step(sent("OutboundRequestId(2)"), 1);  // kept: an entry before the terminal one
  // Made by text on both (the kept entry stays kept): evicts the closed entry, and the
  // entries on one side of it move (the deque moves the shorter side: here, the front).
  by_id.set_phase_at(ids[16].to_string(), PipePhase::dialing, at);
  by_text.set_phase_at(ids[16].to_string(), PipePhase::dialing, at);
  step(answered, 1);
  step(sent("OutboundRequestId(3)"), 1);
  same("after an eviction");
  step(phase(PipePhase::connected), 17);  // no terminal entry: the front goes
  step(answered, 0);                      // evicted: nothing made
  step(answered, 17);
  same("after the front went");
  step(failed, 9);  // kept, and finished
  by_id.remove_finished_at(now_utc() + std::chrono::seconds(kFinishedPipeAgeSecs + 1));
  by_text.remove_finished_at(at + std::chrono::seconds(kFinishedPipeAgeSecs + 1));
  step(answered, 9);  // removed: nothing made
  same("after the age sweep");
  step(sent("OutboundRequestId(4)"), 9);  // made again
  step(answered, 9);
  step(phase(PipePhase::closed), 10);
  same("at the end");
  EXPECT_EQ(by_id.snapshot().size(), 16u);
}

TEST(PipeTable, StallAndAgeSweeps) {
  const DateTime start = t0();
  PipeTable t;
  t.set_phase_at("connected", PipePhase::connected, start);
  t.on_request_sent_at("sent", "OutboundRequestId(1)", start);
  t.set_phase_at("streaming", PipePhase::connected, start);
  t.on_response_at("streaming", start);
  t.set_phase_at("dialing", PipePhase::dialing, start);
  t.set_phase_at("closed", PipePhase::closed, start);
  t.set_phase_at("future", PipePhase::connected, start + 100s);  // clock stepped back: age 0

  EXPECT_EQ(t.sweep_stalled_at(30, start + 29s), 0u);
  EXPECT_EQ(t.sweep_stalled_at(30, start + 30s), 3u);  // exactly the threshold stalls
  EXPECT_EQ(t.sweep_stalled_at(0, start + 30s), 1u);   // 0 stalls every active entry
  for (const auto& e : t.snapshot()) {
    if (e.peer_id == "dialing") {
      EXPECT_EQ(e.phase, PipePhase::dialing);
    }
    if (e.peer_id == "closed") {
      EXPECT_EQ(e.phase, PipePhase::closed);
    }
  }
  t.remove_finished_at(start + 299s);
  EXPECT_EQ(t.snapshot().size(), 6u);
  t.remove_finished_at(start + 300s);
  auto peers = peers_of(t);
  EXPECT_EQ(peers.size(), 5u);
  EXPECT_EQ(std::count(peers.begin(), peers.end(), "closed"), 0);
  t.remove_finished_at(start + 10000s);  // stalled entries of any age stay
  EXPECT_EQ(t.snapshot().size(), 5u);
}

TEST(PipeTable, ListingJson) {
  PipeTable t;
  const DateTime start = t0();
  t.on_request_sent_at("12D3peer", "OutboundRequestId(7)", start);
  t.on_response_at("12D3peer", start + 1500ms);
  t.set_phase_at("other", PipePhase::closed, start);
  t.on_failure_at("other", "Connection refused", start);
  auto list = t.snapshot();
  EXPECT_EQ(
      codec::to_json(list[0]),
      R"j({"peerId":"12D3peer","requestId":"OutboundRequestId(7)","phase":"response-streaming",)j"
      R"j("dialedAt":"2026-12-01T10:00:00Z","lastByteAt":"2026-12-01T10:00:01.500Z",)j"
      R"j("bytesIn":256,"bytesOut":0})j");
  EXPECT_EQ(codec::to_json(list[1]),
            R"j({"peerId":"other","phase":"dial-failed","dialedAt":"2026-12-01T10:00:00Z",)j"
            R"j("lastByteAt":"2026-12-01T10:00:00Z","bytesIn":0,"bytesOut":0,)j"
            R"j("error":"Connection refused"})j");
  auto back = codec::from_json<PipeEntry>(R"j({"peerId":"x","phase":"reservation-denied",)j"
                                          R"j("dialedAt":"2026-12-01T10:00:00Z",)j"
                                          R"j("lastByteAt":"2026-12-01T10:00:00Z",)j"
                                          R"j("bytesIn":0,"bytesOut":0})j");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->phase, PipePhase::reservation_denied);
  EXPECT_EQ(codec::to_json(PipePhase::idle), "\"idle\"");
}

}  // namespace
}  // namespace zelk::transport::pipe_phase
