/*
 * Tests BoundedQueue, a FIFO with a fixed capacity, a Close that refuses further pushes, and
 * several push and pop variants. The single-threaded cases cover the overflow rules: TryPush
 * refuses when full, and PushDropOldest evicts the front. They also check that closed queues still
 * hand out what they hold. The threaded cases check that blocking Push and Pop wait for each
 * other, and that Close releases a producer waiting for room. Under contention, the size never
 * exceeds capacity and every accepted item is popped.
 */
#include "core/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velmdoc::core {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueueTest, TryPushDropsTheNewestWhenFull) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  // TryPush does not wait for room, so 3 is refused and the queue still holds 1 then 2.
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueueTest, PushDropOldestKeepsTheNewest) {
  BoundedQueue<int> q(1);
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(q.PushDropOldest(i));
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_EQ(q.TryPop(), 5);

  BoundedQueue<int> three(3);
  // With capacity 3, pushing 4 evicts 1 and pushing 5 evicts 2, leaving 3, 4, 5 in order.
  for (int i = 1; i <= 5; ++i) three.PushDropOldest(i);
  EXPECT_EQ(three.TryPop(), 3);
  EXPECT_EQ(three.TryPop(), 4);
  EXPECT_EQ(three.TryPop(), 5);
}

TEST(BoundedQueueTest, CloseRefusesPushesAndDrainsWhatIsLeft) {
  BoundedQueue<int> q(4);
  q.TryPush(1);
  q.Close();
  EXPECT_FALSE(q.TryPush(2));
  EXPECT_FALSE(q.PushDropOldest(3));
  EXPECT_FALSE(q.IsDrained());
  // Items queued before Close stay poppable, and PopFor returns the item immediately rather than
  // waiting the hour.
  EXPECT_EQ(q.PopFor(1h), 1);
  EXPECT_TRUE(q.IsDrained());
  EXPECT_EQ(q.PopFor(1h), std::nullopt) << "a closed, drained queue returns at once";
}

// A producer that waits for room delivers every item in order through a queue of one.
TEST(BoundedQueueTest, PushWaitsForRoomAndLosesNothing) {
  BoundedQueue<int> q(1);
  std::thread producer([&] {
    // With capacity one, the producer blocks on almost every push until the consumer pops, so the
    // two threads alternate.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.Push(i));
    q.Close();
  });
  int expected = 0;
  while (auto item = q.Pop()) EXPECT_EQ(*item, expected++);
  producer.join();
  EXPECT_EQ(expected, 1000);
}

TEST(BoundedQueueTest, CloseReleasesAProducerWaitingForRoom) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  std::atomic<int> second = -1;
  // The queue is already full, so Push(2) can only fail once Close runs. Its result is stored as 0
  // for false; -1 would mean the thread never finished.
  std::thread producer([&] { second = q.Push(2) ? 1 : 0; });
  q.Close();
  producer.join();
  EXPECT_EQ(second, 0);
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueueTest, PopWaitsForAProducerWithinItsBound) {
  BoundedQueue<std::string> q(1);
  // On an empty, open queue, PopFor waits its full bound and then returns nullopt.
  EXPECT_EQ(q.PopFor(1ms), std::nullopt);
  std::thread producer([&] { q.TryPush("hello"); });
  EXPECT_EQ(q.PopFor(5s), "hello");
  producer.join();
}

TEST(BoundedQueueTest, ConcurrentProducersNeverExceedCapacityOrLoseAcceptedItems) {
  BoundedQueue<int> q(8);
  std::atomic<int> accepted = 0;
  std::atomic<bool> producing = true;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (q.TryPush(i)) ++accepted;
      }
    });
  }
  int popped = 0;
  std::thread consumer([&] {
    // The consumer keeps draining until producers are finished and the queue is empty. `producing`
    // is cleared only after all producers are joined, so no accepted item is left unpopped.
    while (producing || q.Size() > 0) {
      if (q.PopFor(1ms)) ++popped;
      EXPECT_LE(q.Size(), 8u);
    }
  });
  for (auto& t : producers) t.join();
  producing = false;
  consumer.join();
  EXPECT_EQ(popped, accepted.load());
}

}  // namespace
}  // namespace velmdoc::core
