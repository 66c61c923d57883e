#pragma once
// The asynchronous runtime: a pool of worker threads for tasks (asynchronous commands, the pull
// cycle, the background task) and a pool for blocking work (the push cycle). Both are created
// on first use and grow when every thread is busy, so a long task never holds up a short one.
//
// A task's exceptions are caught at the pool's boundary and logged; the thread goes on.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace norvane::app {

class ThreadPool;

class TaskRuntime {
 public:
  // The process's runtime, created on its first use.
  static TaskRuntime& shared();

  TaskRuntime();
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs `task` on a worker thread. The handle is not kept: nobody waits for it.
  void spawn(std::function<void()> task);
  // Runs `task` on the pool for blocking work.
  void spawn_blocking(std::function<void()> task);

  // Waits until no task is queued or running (tests and shutdown); false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout);

  // Threads currently alive in each pool (tests).
  size_t worker_threads() const;
  size_t blocking_threads() const;

 private:
  std::unique_ptr<ThreadPool> workers_;
  std::unique_ptr<ThreadPool> blocking_;
};

}  // namespace norvane::app
