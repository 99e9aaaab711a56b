// The bounded channel under the command channel, the event channel and the replies.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "p2p/p2p_support.h"
#include "transport/detail/mailbox.h"
#include "transport/detail/reply.h"
#include "transport/detail/ring_queue.h"

namespace zelk::transport::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Box = Mailbox<std::unique_ptr<int>>;

TEST(Mailbox, SendersWaitWhileFullAndTheReceiverDrainsBeforeTheEnd) {
  asio::io_context io;
  auto box = std::make_shared<Box>(2);
  int accepted = 0;
  auto sender = [](std::shared_ptr<Box> b, int v, int* count) -> asio::awaitable<void> {
    auto item = std::make_unique<int>(v);
    if (co_await b->send(std::move(item))) ++*count;
  };
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, sender(box, i, &accepted), asio::detached);
  io.run_for(50ms);
  EXPECT_EQ(accepted, 2);  // the third waits for room
  EXPECT_EQ(box->size(), 2u);
  EXPECT_FALSE(box->try_send(std::make_unique<int>(9)));
  std::vector<int> got;
  p2p::test::run_until_done(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto v = co_await box->receive();
      CO_ASSERT_TRUE(v.has_value());
      got.push_back(**v);
    }
    box->release_sender();  // the last sender goes: the receiver sees the end
    auto end = co_await box->receive();
    EXPECT_FALSE(end.has_value());
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(accepted, 3);
}

TEST(Mailbox, ClosingDropsWhatIsQueuedAndFailsWaitingAndLaterSenders) {
  asio::io_context io;
  using TokenBox = Mailbox<std::shared_ptr<int>>;
  auto token = std::make_shared<int>(0);
  auto box = std::make_shared<TokenBox>(1);
  ASSERT_TRUE(box->try_send(token));
  std::optional<bool> waiting;
  auto send = [](std::shared_ptr<TokenBox> b, std::shared_ptr<int> t,
                 std::optional<bool>* out) -> asio::awaitable<void> {
    *out = co_await b->send(std::move(t));
  };
  asio::co_spawn(io, send(box, token, &waiting), asio::detached);
  io.run_for(20ms);
  EXPECT_FALSE(waiting.has_value());
  EXPECT_EQ(token.use_count(), 3);
  box->close();
  io.run_for(20ms);
  EXPECT_EQ(waiting, false);
  EXPECT_EQ(token.use_count(), 1);  // the queued copy and the waiting one are gone
  EXPECT_FALSE(box->try_send(token));
  EXPECT_EQ(token.use_count(), 1);
}

TEST(Mailbox, AWaitingReceiverGetsTheValueHandedOverAndNothingKeepsACopy) {
  asio::io_context io;
  using TokenBox = Mailbox<std::shared_ptr<int>>;
  auto token = std::make_shared<int>(7);
  auto box = std::make_shared<TokenBox>(0);
  std::optional<std::optional<std::shared_ptr<int>>> got;
  auto receive =
      [](std::shared_ptr<TokenBox> b,
         std::optional<std::optional<std::shared_ptr<int>>>* out) -> asio::awaitable<void> {
    out->emplace(co_await b->receive());
  };
  asio::co_spawn(io, receive(box, &got), asio::detached);
  io.run_for(20ms);
  EXPECT_FALSE(got.has_value());  // waiting: a box of capacity 0 holds nothing
  ASSERT_TRUE(box->try_send(token));
  EXPECT_EQ(token.use_count(), 2);  // on its way to the receiver, which has not run yet
  io.run_for(20ms);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, token);
  got.reset();
  EXPECT_EQ(token.use_count(), 1);  // the receiver's copy was the only one
}

TEST(Mailbox, WaitsCanBeCancelledAndWorkAcrossThreads) {
  asio::io_context io;
  auto box = std::make_shared<Box>(0);
  p2p::test::run_until_done(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
    auto outcome = co_await (box->receive() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(outcome.index(), 1u);  // nothing came: the receive gave way to the timer
  }());

  asio::thread_pool pool(4);
  auto shared = std::make_shared<Box>(4, 8);
  std::vector<std::future<bool>> senders;
  for (int s = 0; s < 8; ++s) {
    auto one = [](std::shared_ptr<Box> b, int base) -> asio::awaitable<bool> {
      bool all = true;
      for (int i = 0; i < 100; ++i) {
        auto item = std::make_unique<int>(base + i);
        all &= co_await b->send(std::move(item));
      }
      b->release_sender();
      co_return all;
    };
    senders.push_back(asio::co_spawn(pool, one(shared, s * 1000), asio::use_future));
  }
  auto drain = [](std::shared_ptr<Box> b) -> asio::awaitable<int> {
    int n = 0;
    while (co_await b->receive()) ++n;
    co_return n;
  };
  auto received = asio::co_spawn(pool, drain(shared), asio::use_future);
  ASSERT_EQ(received.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(received.get(), 800);
  for (auto& f : senders) EXPECT_TRUE(f.get());
  pool.join();
}

// The receiver that handles values where they lie (the node's event loop): front, then
// pop_front or next, waiting with async_wait_ready only while nothing is queued.
using InPlaceBox = Mailbox<std::string, RingQueue<std::string>>;

asio::awaitable<bool> wait_ready(std::shared_ptr<InPlaceBox> box) {
  auto waiting = box->async_wait_ready(asio::use_awaitable);
  co_return co_await std::move(waiting);
}

TEST(Mailbox, AValueUsedInPlaceStaysPutCountsAgainstTheBoundAndGoesOnPop) {
  auto box = std::make_shared<InPlaceBox>(8);
  EXPECT_EQ(box->front(), nullptr);
  ASSERT_TRUE(box->try_send("v0"));
  std::string* head = box->front();
  ASSERT_NE(head, nullptr);
  // Filling the box past the queue's first block would move the values if it grew now.
  for (int i = 1; i < 8; ++i) ASSERT_TRUE(box->try_send("v" + std::to_string(i)));
  EXPECT_FALSE(box->try_send("late"));  // the value in hand still counts
  EXPECT_EQ(box->front(), head);
  EXPECT_EQ(*head, "v0");
  std::vector<std::string> got;
  for (std::string* v = head; v; v = box->next()) {  // next: pop, then the new head
    got.push_back(std::move(*v));
    if (got.size() == 2) {  // room again: v0 went
      EXPECT_TRUE(box->try_send("v8"));
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8"}));
  box->pop_front();  // nothing left: no effect
  EXPECT_EQ(box->size(), 0u);
}

// How a wait for a value ends: a send wakes it with true, the last sender going with nothing
// queued, a close or a cancellation with false; with values queued it ends with true at once,
// and once closed with false at once.
TEST(Mailbox, AWaitForAValueEndsAsAReceiveWould) {
  enum class Then { send, offer, send_waits, last_sender_gone, close, cancel, queued, closed };
  struct Case {
    const char* name;
    Then then;
    bool expected;
  };
  for (Case c :
       {Case{"send", Then::send, true}, Case{"offer", Then::offer, true},
        Case{"awaited send", Then::send_waits, true},
        Case{"last sender gone", Then::last_sender_gone, false}, Case{"close", Then::close, false},
        Case{"cancel", Then::cancel, false}, Case{"already queued", Then::queued, true},
        Case{"already closed", Then::closed, false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto box = std::make_shared<InPlaceBox>(2);
    if (c.then == Then::queued) {
      ASSERT_TRUE(box->try_send("q"));
    }
    if (c.then == Then::closed) box->close();
    std::optional<bool> woke;
    asio::cancellation_signal cancel;
    asio::co_spawn(
        io,
        [](std::shared_ptr<InPlaceBox> b, std::optional<bool>* out) -> asio::awaitable<void> {
          *out = co_await wait_ready(b);
        }(box, &woke),
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.run_for(20ms);
    if (c.then == Then::queued || c.then == Then::closed) {
      EXPECT_EQ(woke, c.expected);
      continue;
    }
    EXPECT_FALSE(woke.has_value());  // nothing queued yet: the wait holds
    bool sent = false;
    switch (c.then) {
      case Then::send:
        EXPECT_TRUE(box->try_send("s"));
        break;
      case Then::offer: {
        std::string v = "o";
        EXPECT_TRUE(box->offer(v));
        break;
      }
      case Then::send_waits:
        asio::co_spawn(
            io,
            [](std::shared_ptr<InPlaceBox> b, bool* out) -> asio::awaitable<void> {
              *out = co_await b->send("w");
            }(box, &sent),
            asio::detached);
        break;
      case Then::last_sender_gone:
        box->release_sender();
        break;
      case Then::close:
        box->close();
        break;
      case Then::cancel:
        cancel.emit(asio::cancellation_type::terminal);
        break;
      default:
        break;
    }
    io.restart();
    io.run_for(20ms);
    EXPECT_EQ(woke, c.expected);
    if (c.expected) {
      ASSERT_NE(box->front(), nullptr);  // the value waits in the queue, not in the waiter
      EXPECT_EQ(box->size(), 1u);
    }
    if (c.then == Then::send_waits) {
      EXPECT_TRUE(sent);
    }
  }
}

TEST(Mailbox, ValuesTakenInPlaceWhileOthersSendFromManyThreadsArriveOnceAndInOrder) {
  asio::thread_pool pool(4);
  constexpr int kSenders = 8;
  constexpr int kEach = 200;
  auto box = std::make_shared<InPlaceBox>(4, kSenders);  // small: senders wait for room
  std::vector<std::future<bool>> senders;
  for (int s = 0; s < kSenders; ++s) {
    auto one = [](std::shared_ptr<InPlaceBox> b, int sender) -> asio::awaitable<bool> {
      bool all = true;
      for (int i = 0; i < kEach; ++i) {
        std::string v = std::to_string(sender) + ":" + std::to_string(i);
        all &= co_await b->send(std::move(v));
      }
      b->release_sender();
      co_return all;
    };
    senders.push_back(asio::co_spawn(pool, one(box, s), asio::use_future));
  }
  auto drain = [](std::shared_ptr<InPlaceBox> b) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    std::string* v = b->front();
    for (;;) {
      if (!v) {
        bool queued = co_await wait_ready(b);
        if (!queued) break;
        v = b->front();
        continue;
      }
      got.push_back(*v);
      // Both ways on: pop and wait again, or pop and take the next head at once.
      if (got.size() % 3 == 0) {
        b->pop_front();
        v = nullptr;
      } else {
        v = b->next();
      }
    }
    co_return got;
  };
  auto received = asio::co_spawn(pool, drain(box), asio::use_future);
  ASSERT_EQ(received.wait_for(20s), std::future_status::ready);
  std::vector<std::string> got = received.get();
  for (auto& f : senders) EXPECT_TRUE(f.get());
  pool.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kSenders * kEach));
  std::vector<int> next(kSenders, 0);  // each sender's values in the order it sent them
  for (const auto& v : got) {
    const auto colon = v.find(':');
    const int sender = std::stoi(v.substr(0, colon));
    EXPECT_EQ(std::stoi(v.substr(colon + 1)), next[sender]) << v;
    ++next[sender];
  }
  EXPECT_EQ(next, std::vector<int>(kSenders, kEach));
}

// A value offered to take at once: a receiver waiting for an empty box on the loop the
// offering thread runs now takes it inside the offer; a receiver on another thread, on a
// strand the offer is not inside, one busy with earlier values, or one that said no gets it
// as an ordinary offer would, later, and never before the values queued ahead of it.
TEST(Mailbox, AnOfferTakenAtOnceOnlyByAReceiverWaitingOnTheOfferingThreadAndInOrder) {
  enum class From { loop, other_thread, outside_strand, behind_queued, declined };
  struct Case {
    const char* name;
    From from;
    bool inside;
  };
  for (Case c : {Case{"the receiver's loop", From::loop, true},
                 Case{"another thread", From::other_thread, false},
                 Case{"outside the receiver's strand", From::outside_strand, false},
                 Case{"behind a queued value", From::behind_queued, false},
                 Case{"the receiver said no", From::declined, false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto box = std::make_shared<InPlaceBox>(4);
    // What the receiver took, in order, each with whether the offer was still running.
    std::vector<std::pair<std::string, bool>> got;
    bool offering = false;
    auto receive = [](std::shared_ptr<InPlaceBox> b, std::vector<std::pair<std::string, bool>>* out,
                      const bool* in_offer) -> asio::awaitable<void> {
      for (;;) {
        auto waiting = wait_ready(b);
        bool queued = co_await std::move(waiting);
        if (!queued) co_return;
        for (std::string* v = b->front(); v; v = b->next()) out->emplace_back(*v, *in_offer);
      }
    };
    if (c.from == From::outside_strand)
      asio::co_spawn(strand, receive(box, &got, &offering), asio::detached);
    else
      asio::co_spawn(io, receive(box, &got, &offering), asio::detached);
    io.run_for(20ms);
    ASSERT_TRUE(got.empty());
    if (c.from == From::declined) box->take_at_once(false);
    auto offer = [&] {
      if (c.from == From::behind_queued) {
        // An earlier value is queued, its receiver's wake not run yet.
        ASSERT_TRUE(box->try_send("earlier"));
      }
      std::string v = "offered";
      offering = true;
      EXPECT_TRUE(box->offer_resuming_here(v));
      offering = false;
    };
    if (c.from == From::other_thread) {
      std::thread t(offer);
      t.join();
    } else {
      asio::post(io, offer);
    }
    io.restart();
    io.run_for(20ms);
    std::vector<std::pair<std::string, bool>> expected;
    if (c.from == From::behind_queued) expected.emplace_back("earlier", false);
    expected.emplace_back("offered", c.inside);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(box->size(), 0u);
  }
}

// A full or closed box refuses the value and leaves it with the offerer; a receiver that
// takes the value inside the offer may close the box and let it go meanwhile: the offer
// still ends well, and the value it handed over is gone with the box.
TEST(Mailbox, AnOfferTakenAtOnceRefusesWhatAnOfferWouldAndSurvivesTheReceiversEnd) {
  {
    auto full = std::make_shared<InPlaceBox>(1);
    ASSERT_TRUE(full->try_send("first"));
    std::string v = "second";
    EXPECT_FALSE(full->offer_resuming_here(v));
    EXPECT_EQ(v, "second");
    full->close();
    EXPECT_FALSE(full->offer_resuming_here(v));
    EXPECT_EQ(v, "second");
  }
  asio::io_context io;
  using TokenBox = Mailbox<std::shared_ptr<int>, RingQueue<std::shared_ptr<int>>>;
  auto box = std::make_shared<TokenBox>(4);
  auto token = std::make_shared<int>(0);
  int seen = 0;
  auto receive = [](std::shared_ptr<TokenBox> b, int* count) -> asio::awaitable<void> {
    auto waiting = b->async_wait_ready(asio::use_awaitable);
    bool queued = co_await std::move(waiting);
    if (queued && b->front()) ++*count;
    b->close();  // the node stops while it handles the value
  };
  asio::co_spawn(io, receive(box, &seen), asio::detached);
  io.run_for(20ms);
  std::weak_ptr<TokenBox> weak = box;
  asio::post(io, [&, b = std::move(box)]() mutable {
    std::shared_ptr<int> v = token;
    EXPECT_TRUE(b->offer_resuming_here(v));
    EXPECT_EQ(seen, 1);  // handled inside the offer
    EXPECT_TRUE(b->is_closed());
    EXPECT_FALSE(b->offer_resuming_here(v));
    b.reset();
  });
  io.restart();
  io.run_for(20ms);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(token.use_count(), 1);
}

TEST(Mailbox, TheEndComesAfterWhatIsQueuedAndAClosedBoxDropsWhatWasLeft) {
  asio::io_context io;
  using TokenBox = Mailbox<std::shared_ptr<int>, RingQueue<std::shared_ptr<int>>>;
  auto token = std::make_shared<int>(0);
  auto box = std::make_shared<TokenBox>(4);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(box->try_send(token));
  box->release_sender();  // the last sender is gone; three values are left
  int taken = 0;
  p2p::test::run_until_done(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto waiting = box->async_wait_ready(asio::use_awaitable);
      bool queued = co_await std::move(waiting);
      if (!queued) break;
      CO_ASSERT_TRUE(box->front() != nullptr);
      ++taken;
      box->pop_front();
    }
  }());
  EXPECT_EQ(taken, 3);
  EXPECT_EQ(token.use_count(), 1);

  auto other = std::make_shared<TokenBox>(4);
  ASSERT_TRUE(other->try_send(token));
  ASSERT_TRUE(other->try_send(token));
  ASSERT_NE(other->front(), nullptr);
  other->close();  // the receiving side goes with two values queued, one of them in hand
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(other->front(), nullptr);
  other->pop_front();  // nothing: no effect
  EXPECT_FALSE(other->try_send(token));
}

// A command's reply: every copy counts as a sender of its box. The answer of any copy reaches
// the waiter; without one, the wait ends only when the last copy is gone, in whatever order
// the copies go (copied, assigned over, moved from).
TEST(Reply, EveryCopyIsASenderAndTheLastOneGoneUnansweredEndsTheWait) {
  enum class Step { copy_then_drop_both, assign_over_then_drop, move_then_drop };
  for (Step step : {Step::copy_then_drop_both, Step::assign_over_then_drop, Step::move_then_drop}) {
    SCOPED_TRACE(static_cast<int>(step));
    asio::io_context io;
    auto [reply, box] = node::detail::make_reply<int>();
    std::optional<node::Reply<int>> first(std::move(reply));
    std::optional<node::Reply<int>> second;
    switch (step) {
      case Step::copy_then_drop_both:
        second.emplace(*first);
        break;
      case Step::assign_over_then_drop: {
        second.emplace();
        *second = *first;
        auto [other, other_box] = node::detail::make_reply<int>();
        *second = other;  // the first box loses this sender, the other one gains it
        *second = *first;
        break;
      }
      case Step::move_then_drop:
        second.emplace(std::move(*first));
        break;
    }
    first.reset();
    bool ended = false;
    std::optional<Result<int>> got;
    auto wait = [&]() -> asio::awaitable<void> {
      auto v = co_await box->receive();
      if (v) got = std::move(*v);
      ended = true;
    };
    asio::co_spawn(io, wait(), asio::detached);
    io.run_for(20ms);
    EXPECT_FALSE(ended);  // a copy is left
    second.reset();
    io.run_for(20ms);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(got.has_value());
  }
}

TEST(Reply, TheAnswerOfAnyCopyArrivesAndTheBoxEndsWithTheLastCopy) {
  asio::io_context io;
  auto [reply, box] = node::detail::make_reply<int>();
  node::Reply<int> copy = reply;
  copy.send(7);
  EXPECT_FALSE(copy);
  copy.send(8);  // spent: nothing more goes
  std::optional<std::optional<Result<int>>> got;
  auto wait = [&]() -> asio::awaitable<void> { got.emplace(co_await box->receive()); };
  asio::co_spawn(io, wait(), asio::detached);
  io.run_for(20ms);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  ASSERT_TRUE(got->value().has_value());
  EXPECT_EQ(*got->value(), 7);
  // The other copy still counts: the box ends only once it is gone.
  std::optional<std::optional<Result<int>>> after;
  auto wait_again = [&]() -> asio::awaitable<void> { after.emplace(co_await box->receive()); };
  asio::co_spawn(io, wait_again(), asio::detached);
  io.restart();
  io.run_for(20ms);
  EXPECT_FALSE(after.has_value());
  reply = node::Reply<int>();
  io.run_for(20ms);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

// The box a single waiter awaits once (an agent request's answer): what a Reply into it does,
// in each order of answer, wait and copies going.
using node::detail::AnswerBox;

std::optional<Result<int>> answer_of(std::shared_ptr<AnswerBox<int>> box) {
  return box->take([] { return Error("none"); });
}

// Waits for the answer, then takes it; or (`takes`) waits with start_take, whose handler is
// called with the answer itself.
asio::awaitable<void> await_answer(std::shared_ptr<AnswerBox<int>> box,
                                   std::optional<Result<int>>* got, bool takes = false) {
  if (!takes) {
    co_await box->async_wait(asio::use_awaitable);
    *got = answer_of(box);
    co_return;
  }
  auto start = [box](auto handler) {
    box->start_take(
        std::move(handler), +[]() -> Result<int> { return Error("none"); });
  };
  auto taking = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<int>)>(
      std::move(start), asio::use_awaitable);
  *got = co_await std::move(taking);
}

TEST(AnswerBox, TheWaiterGetsTheFirstAnswerOrNoneOnceTheLastCopyIsGone) {
  enum class Order {
    answer_then_wait,
    wait_then_answer,
    copies_gone_then_wait,
    wait_then_copies_gone
  };
  struct Case {
    Order order;
    bool answered;
    bool takes;
  };
  std::vector<Case> cases;
  for (bool takes : {false, true})
    for (Case c :
         {Case{Order::answer_then_wait, true}, Case{Order::wait_then_answer, true},
          Case{Order::copies_gone_then_wait, false}, Case{Order::wait_then_copies_gone, false}})
      cases.push_back(Case{c.order, c.answered, takes});
  for (Case c : cases) {
    SCOPED_TRACE(static_cast<int>(c.order));
    SCOPED_TRACE(c.takes ? "take" : "wait, then take");
    asio::io_context io;
    auto [reply, box] = node::detail::make_answer<int>();
    std::optional<node::Reply<int>> copy(reply);
    std::optional<Result<int>> got;
    auto start_wait = [&] {
      asio::co_spawn(io, await_answer(box, &got, c.takes), asio::detached);
      io.restart();
      io.run_for(20ms);
    };
    auto finish = [&] {
      if (c.answered) {
        copy->send(7);
        EXPECT_FALSE(*copy);
        reply.send(8);  // a second answer is dropped
      }
      copy.reset();
      reply = node::Reply<int>();
    };
    if (c.order == Order::answer_then_wait || c.order == Order::copies_gone_then_wait) {
      finish();
      start_wait();
    } else {
      start_wait();
      EXPECT_FALSE(got.has_value());  // nothing yet: the wait holds
      finish();
      io.restart();
      io.run_for(20ms);
    }
    ASSERT_TRUE(got.has_value());
    if (c.answered) {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, 7);
    } else {
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error().message(), "none");
    }
  }
}

// How often the answer is moved on its way: a wait, then a take, with the answer sent from
// outside the loop (into the send, into the box, out as the result, into the waiter's place);
// a taking wait answered on the waiter's own thread, where the answer goes to the waiter
// without a stop in the box (into the send, into the awaited result, out of it, into its place).
TEST(AnswerBox, AnAnswerIsMovedInOnceAndTakenOutOnce) {
  struct Counted {
    explicit Counted(int* m) : moves(m) {}
    Counted(Counted&& o) noexcept : moves(o.moves) { ++*moves; }
    Counted& operator=(Counted&& o) noexcept {
      moves = o.moves;
      ++*moves;
      return *this;
    }
    int* moves;
  };
  struct Case {
    const char* name;
    bool takes;
    int most_moves;
  };
  for (Case c :
       {Case{"wait, then take", false, 4}, Case{"taken on the waiter's thread", true, 4}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    int moves = 0;
    auto [reply, box] = node::detail::make_answer<Counted>();
    Result<Counted> answer{Counted(&moves)};
    std::optional<Result<Counted>> got;
    auto wait = [&, box = box]() -> asio::awaitable<void> {
      co_await box->async_wait(asio::use_awaitable);
      got.emplace(box->take([] { return Error("none"); }));
    };
    auto take = [&, box = box]() -> asio::awaitable<void> {
      auto start = [box](auto handler) {
        box->start_take(
            std::move(handler), +[]() -> Result<Counted> { return Error("none"); });
      };
      auto taking = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Counted>)>(
          std::move(start), asio::use_awaitable);
      got.emplace(co_await std::move(taking));
    };
    asio::co_spawn(io, c.takes ? take() : wait(), asio::detached);
    io.run_for(20ms);
    ASSERT_FALSE(got.has_value());  // waiting
    moves = 0;
    if (c.takes) {
      asio::post(io, [&, r = std::move(reply)]() mutable { r.send(std::move(answer)); });
    } else {
      reply.send(std::move(answer));
    }
    io.restart();
    io.run_for(20ms);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_LE(moves, c.most_moves);
  }
}

TEST(AnswerBox, ACancelledWaitEndsWithNoneAndALaterAnswerIsDropped) {
  for (bool takes : {false, true}) {
    SCOPED_TRACE(takes ? "take" : "wait, then take");
    asio::io_context io;
    auto [reply, box] = node::detail::make_answer<int>();
    std::optional<Result<int>> got;
    p2p::test::run_until_done(io, [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
      auto waiting = await_answer(box, &got, takes);
      auto outcome =
          co_await (std::move(waiting) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
      EXPECT_EQ(outcome.index(), 1u);  // nothing came: the wait gave way to the timer
    }());
    if (takes) {  // the cancelled take ended with none
      ASSERT_TRUE(got.has_value());
      EXPECT_FALSE(got->has_value());
    }
    reply.send(5);
    got = answer_of(box);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
  }
}

// Copies of the reply let go on several threads at once, one of them maybe answering first:
// the waiter wakes once, with the answer when there was one, else with none once the last copy
// is gone (the count of copies is kept apart from the box's lock).
TEST(AnswerBox, CopiesGoneOnManyThreadsAtOnceWakeTheWaiterOnce) {
  constexpr int kCopies = 16;
  constexpr int kRounds = 40;
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "one copy answers" : "no answer");
    asio::thread_pool pool(4);
    for (int round = 0; round < kRounds; ++round) {
      asio::io_context io;
      auto [reply, box] = node::detail::make_answer<int>();
      std::optional<Result<int>> got;
      asio::co_spawn(io, await_answer(box, &got, round % 2 == 0), asio::detached);
      io.run_for(5ms);
      ASSERT_FALSE(got.has_value());
      std::vector<node::Reply<int>> copies(kCopies, reply);
      reply = node::Reply<int>();
      std::vector<std::future<void>> gone;
      for (int i = 0; i < kCopies; ++i) {
        auto letting_go = [copy = std::move(copies[i]), answers = answered && i == 7]() mutable {
          if (answers) copy.send(7);
          copy = node::Reply<int>();
        };
        gone.push_back(asio::post(pool, asio::use_future(std::move(letting_go))));
      }
      for (auto& f : gone) f.get();
      io.restart();
      io.run_for(20ms);
      ASSERT_TRUE(got.has_value());
      if (answered) {
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ(**got, 7);
      } else {
        ASSERT_FALSE(got->has_value());
        EXPECT_EQ(got->error().message(), "none");
      }
    }
    pool.join();
  }
}

// The answer, sent by a handler of the waiter's own loop, resumes the waiter before the send
// returns (no turn of the loop in between); the last copy going without an answer wakes it
// only through a post, never inside the code that let the copy go.
TEST(AnswerBox, AnAnswerOnTheWaitersThreadResumesItAtOnceOtherWakesArePosted) {
  struct Case {
    const char* name;
    bool answered;
    bool takes;
  };
  for (Case c : {Case{"answered", true, false}, Case{"last copy gone", false, false},
                 Case{"answered, taken", true, true}, Case{"last copy gone, taken", false, true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [reply, box] = node::detail::make_answer<int>();
    std::optional<Result<int>> got;
    asio::co_spawn(io, await_answer(box, &got, c.takes), asio::detached);
    io.run_for(20ms);
    ASSERT_FALSE(got.has_value());  // waiting
    bool resumed_inside = false;
    asio::post(io, [&, r = std::move(reply)]() mutable {
      if (c.answered)
        r.send(3);
      else
        r = node::Reply<int>();
      resumed_inside = got.has_value();
    });
    io.restart();
    io.run_for(20ms);
    EXPECT_EQ(resumed_inside, c.answered);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->has_value(), c.answered);
    if (c.answered) {
      EXPECT_EQ(**got, 3);
    }
  }
}

// A waiter on a strand (as a caller on the transport task's strand waits): an answer sent
// inside that strand resumes it before the send returns; one sent by the same loop's thread
// outside the strand, or inside another strand of that loop, resumes it only by entering its
// strand (at once, as the strand is free). Either way the waiter runs inside its own strand.
TEST(AnswerBox, OnAStrandOnlyAnAnswerFromInsideItResumesTheWaiterAtOnce) {
  enum class From { same_strand, plain_loop, other_strand };
  struct Case {
    const char* name;
    From from;
    bool takes;
  };
  for (Case c : {Case{"same strand", From::same_strand, false},
                 Case{"same strand, taken", From::same_strand, true},
                 Case{"loop outside the strand", From::plain_loop, false},
                 Case{"loop outside the strand, taken", From::plain_loop, true},
                 Case{"another strand", From::other_strand, true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto other = asio::make_strand(io);
    auto [reply, box] = node::detail::make_answer<int>();
    std::optional<Result<int>> got;
    bool resumed_in_strand = false;
    auto wait = [&, strand, box = box]() -> asio::awaitable<void> {
      co_await await_answer(box, &got, c.takes);
      resumed_in_strand = strand.running_in_this_thread();
    };
    asio::co_spawn(strand, wait(), asio::detached);
    io.run_for(20ms);
    ASSERT_FALSE(got.has_value());  // waiting
    bool resumed_inside = false;
    auto answer = [&, r = std::move(reply)]() mutable {
      r.send(4);
      resumed_inside = got.has_value();
    };
    switch (c.from) {
      case From::same_strand:
        asio::post(strand, std::move(answer));
        break;
      case From::plain_loop:
        asio::post(io, std::move(answer));
        break;
      case From::other_strand:
        asio::post(other, std::move(answer));
        break;
    }
    io.restart();
    io.run_for(20ms);
    if (c.from == From::same_strand) {
      EXPECT_TRUE(resumed_inside);
    }
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, 4);
    EXPECT_TRUE(resumed_in_strand);
  }
}

// A wait keeps its loop running (run() does not return) until the answer, sent later from
// another thread, has reached its handler; a wait started without holding the work leaves the
// loop's work to what will answer it (here a timer of the same loop). The handler is a plain
// callback of the loop, which (unlike a spawned coroutine) holds no work of its own.
TEST(AnswerBox, AWaitHoldsItsLoopsWorkUnlessTheAnsweringWorkDoes) {
  for (bool hold_work : {true, false}) {
    SCOPED_TRACE(hold_work ? "held by the wait" : "held by the answering timer");
    asio::io_context io;
    auto [reply, box] = node::detail::make_answer<int>();
    std::optional<Result<int>> got;
    box->start_take(
        asio::bind_executor(io.get_executor(), [&got](Result<int> r) { got = std::move(r); }),
        +[]() -> Result<int> { return Error("none"); }, hold_work);
    std::thread answering;
    std::optional<asio::steady_timer> timer;
    if (hold_work) {
      answering = std::thread([r = std::move(reply)]() mutable {
        std::this_thread::sleep_for(30ms);
        r.send(7);
      });
    } else {
      timer.emplace(io, 30ms);
      timer->async_wait([r = std::move(reply)](boost::system::error_code) mutable { r.send(7); });
    }
    io.run();  // returns once nothing is left to run
    if (answering.joinable()) answering.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, 7);
  }
}

TEST(AnswerBox, AnAnswerFromAnotherThreadWakesTheWaiterOnItsOwnThread) {
  asio::io_context io;
  asio::thread_pool pool(2);
  for (int round = 0; round < 200; ++round) {
    auto [reply, box] = node::detail::make_answer<int>();
    std::optional<Result<int>> got;
    std::thread::id woke_on;
    auto wait = [&, box = box]() -> asio::awaitable<void> {
      co_await box->async_wait(asio::use_awaitable);
      woke_on = std::this_thread::get_id();
      got = answer_of(box);
    };
    auto done = asio::co_spawn(io, wait(), asio::use_future);
    asio::post(pool, [r = std::move(reply), round]() mutable { r.send(round); });
    io.restart();
    while (done.wait_for(0s) != std::future_status::ready) io.run_one_for(1s);
    done.get();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, round);
    EXPECT_EQ(woke_on, std::this_thread::get_id());
  }
  pool.join();
}

}  // namespace
}  // namespace zelk::transport::detail
