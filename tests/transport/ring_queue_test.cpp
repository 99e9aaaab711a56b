// The queue in one kept block under the event channel.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/detail/mailbox.h"
#include "transport/detail/ring_queue.h"

namespace zelk::transport::detail {
namespace {

// Counts the values alive, so a value left undestroyed or destroyed twice shows.
struct Counted {
  explicit Counted(int v, int* alive) : value(std::to_string(v)), alive(alive) { ++*alive; }
  // The source still counts until its own destructor runs, so a block that moves its values out
  // must also destroy what it leaves behind.
  Counted(Counted&& o) noexcept : value(std::move(o.value)), alive(o.alive) { ++*alive; }
  Counted& operator=(Counted&&) = delete;
  ~Counted() { --*alive; }
  std::string value;
  int* alive;
};

// Each step pushes `push` values, then pops `pop`; the queue must give what a deque gives.
struct Step {
  int push;
  int pop;
};
struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(RingQueue, GivesValuesInOrderAcrossWrapsAndGrowthAndDestroysEachOnce) {
  // With a first block of four, "grows while wrapped" leaves value 2 in the third slot, then 3, 4
  // and 5 fill the last slot and the first two. The next push must grow with the front in
  // mid-block, and a plain copy of the slots would break the order.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one in one out", {{1, 1}}},
      {"fills the first block exactly", {{4, 0}, {0, 4}}},
      {"grows from a full block", {{5, 0}, {0, 5}}},
      {"grows while wrapped", {{3, 2}, {3, 0}, {2, 0}, {0, 6}}},
      {"wraps many times in a kept block", {{3, 3}, {3, 3}, {3, 3}, {3, 2}, {2, 3}}},
      {"grows twice while wrapped", {{4, 3}, {6, 1}, {9, 0}, {0, 15}}},
      {"left full at the end", {{2, 1}, {7, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int alive = 0;
    {
      RingQueue<Counted> q;
      std::deque<int> model;
      int next = 0;
      for (const auto& s : c.steps) {
        for (int i = 0; i < s.push; ++i) {
          q.emplace_back(next, &alive);
          model.push_back(next++);
        }
        for (int i = 0; i < s.pop; ++i) {
          ASSERT_FALSE(q.empty());
          EXPECT_EQ(q.front().value, std::to_string(model.front()));
          q.pop_front();
          model.pop_front();
        }
        // Equal sizes are asserted first, so a model with values means the front read below is on
        // a queue that has some.
        ASSERT_EQ(q.size(), model.size());
        // An exact match means a popped value is destroyed by the pop itself, not when its slot is
        // reused.
        EXPECT_EQ(alive, static_cast<int>(model.size()));
        if (!model.empty()) {
          EXPECT_EQ(q.front().value, std::to_string(model.front()));
        }
      }
      // Values still queued are destroyed with the queue.
    }
    EXPECT_EQ(alive, 0);
  }
}

TEST(RingQueue, KeepsItsBlockOnceGrownAndSwapTakesTheValues) {
  // Declared before the queues, because their destructors still count down through this pointer
  // when the test ends.
  int alive = 0;
  RingQueue<Counted> q;
  for (int i = 0; i < 6; ++i) q.emplace_back(i, &alive);
  const std::size_t grown = q.capacity();
  EXPECT_GE(grown, 6u);
  // Popping first keeps the depth between five and six, so growth is never needed.
  for (int round = 0; round < 20; ++round) {
    q.pop_front();
    q.emplace_back(100 + round, &alive);
  }
  EXPECT_EQ(q.capacity(), grown);  // no new block for a steady depth
  RingQueue<Counted> taken;
  taken.swap(q);
  EXPECT_TRUE(q.empty());
  ASSERT_EQ(taken.size(), 6u);
  // The rounds push 100 to 119, and the last six remain, so 114 is the oldest.
  EXPECT_EQ(taken.front().value, "114");
  RingQueue<Counted> moved(std::move(taken));
  EXPECT_EQ(moved.size(), 6u);
  moved.clear();
  EXPECT_EQ(alive, 0);
  moved.emplace_back(7, &alive);
  EXPECT_EQ(moved.front().value, "7");
}

TEST(RingQueue, UnderAMailboxKeepsTheBoundAndDropsWhatIsQueuedOnClose) {
  auto token = std::make_shared<int>(0);
  using Box = Mailbox<std::shared_ptr<int>, RingQueue<std::shared_ptr<int>>>;
  auto box = std::make_shared<Box>(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(box->try_send(token));
  EXPECT_FALSE(box->try_send(token));  // full
  auto got = box->try_receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, token);
  got.reset();
  EXPECT_TRUE(box->try_send(token));
  // One here and three in the box: the refused send and the received value left no copy behind.
  EXPECT_EQ(token.use_count(), 4);
  box->close();
  // The box is still alive, so close itself must destroy the queued values.
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(box->try_receive().has_value());
}

}  // namespace
}  // namespace zelk::transport::detail
