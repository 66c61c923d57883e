// The task runtime: tasks leave the caller's thread, a long task never holds up others, and a
// failing task does not take its pool down.
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "norvane/app/task_runtime.hpp"

namespace norvane::app {
namespace {

TEST(TaskRuntimeTest, PoolsGrowSoBlockedTasksDoNotStarveNewOnes) {
  TaskRuntime rt;
  for (bool blocking : {false, true}) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0};
    constexpr int kTasks = 40;  // more than any fixed core of workers
    for (int i = 0; i < kTasks; ++i) {
      auto task = [&] {
        ++running;
        released.wait();
      };
      if (blocking)
        rt.spawn_blocking(task);
      else
        rt.spawn(task);
    }
    for (int i = 0; i < 2000 && running < kTasks; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(running.load(), kTasks) << (blocking ? "blocking pool" : "worker pool");
    release.set_value();
    EXPECT_TRUE(rt.wait_idle(std::chrono::seconds(10)));
  }
}

TEST(TaskRuntimeTest, AFailingTaskLeavesThePoolWorking) {
  TaskRuntime rt;
  rt.spawn([] { throw std::runtime_error("task failed"); });
  rt.spawn_blocking([] { throw 42; });
  std::promise<std::thread::id> ran;
  auto f = ran.get_future();
  rt.spawn([&] { ran.set_value(std::this_thread::get_id()); });
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
  EXPECT_TRUE(rt.wait_idle(std::chrono::seconds(10)));
}

TEST(TaskRuntimeTest, TheSharedRuntimeIsCreatedOnceOnFirstUse) {
  EXPECT_EQ(&TaskRuntime::shared(), &TaskRuntime::shared());
}

}  // namespace
}  // namespace norvane::app
