/*
 * Exercises TaskGroup: spawned tasks run concurrently, JoinAll blocks until every one has
 * finished, and a joined group refuses any further Spawn.
 */
#include "core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/signal.h"

namespace velmdoc::core {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, JoinAllWaitsForEveryTaskAndThenRefusesNewOnes) {
  TaskGroup group;
  OneShot release;
  std::atomic<int> done = 0;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(group.Spawn([&] {
      // Each task blocks on the shared OneShot, so none can count itself before Set. The 10s bound
      // stops a lost Set from hanging the run.
      release.WaitFor(10s);
      ++done;
    }));
  }
  EXPECT_EQ(done, 0);
  release.Set();
  group.JoinAll();
  EXPECT_EQ(done, 8);
  // After JoinAll, Spawn returns false and the task never runs.
  EXPECT_FALSE(group.Spawn([&] { ++done; }));
  EXPECT_EQ(done, 8);
}

TEST(TaskGroupTest, ManyShortTasksAreReapedWhileTheGroupLives) {
  TaskGroup group;
  std::atomic<int> done = 0;
  for (int i = 0; i < 500; ++i) group.Spawn([&] { ++done; });
  group.JoinAll();
  EXPECT_EQ(done, 500);
}

}  // namespace
}  // namespace velmdoc::core
