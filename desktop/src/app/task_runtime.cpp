#include "norvane/app/task_runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "norvane/shell/logging.hpp"

namespace norvane::app {

// A pool that keeps `core` threads and grows up to `max` when every thread is busy; threads
// beyond the core leave after `keep_alive` without work.
class ThreadPool {
 public:
  ThreadPool(std::string name, size_t core, size_t max, std::chrono::milliseconds keep_alive)
      : name_(std::move(name)), core_(core), max_(std::max<size_t>(max, 1)), keep_alive_(keep_alive) {}

  ~ThreadPool() {
    std::unique_lock<std::mutex> l(m_);
    stop_ = true;
    work_cv_.notify_all();
    gone_cv_.wait(l, [&] { return threads_ == 0; });
  }

  void submit(std::function<void()> task) {
    std::unique_lock<std::mutex> l(m_);
    queue_.push_back(std::move(task));
    if (idle_ < queue_.size() && threads_ < max_) {
      ++threads_;
      try {
        std::thread(&ThreadPool::worker, this).detach();
      } catch (const std::exception& e) {
        // No thread could be made: the queued task waits for a busy thread to come free.
        --threads_;
        shell::log_error(std::string("task runtime: cannot start a thread: ") + e.what());
      }
    }
    work_cv_.notify_one();
  }

  bool wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(m_);
    return idle_cv_.wait_for(l, timeout, [&] { return queue_.empty() && running_ == 0; });
  }

  size_t threads() const {
    std::lock_guard<std::mutex> l(m_);
    return threads_;
  }

 private:
  void worker() {
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      ++idle_;
      bool woke = work_cv_.wait_for(l, keep_alive_, [&] { return stop_ || !queue_.empty(); });
      --idle_;
      if (stop_) break;
      if (!woke) {
        if (threads_ > core_) break;  // spare thread without work: leave
        continue;
      }
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      l.unlock();
      run_task(task);
      task = nullptr;  // drop captures outside the lock
      l.lock();
      --running_;
      if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
    }
    --threads_;
    gone_cv_.notify_all();
  }

  static void run_task(std::function<void()>& task) {
    // A task's failure stays inside the task: the thread and the other tasks go on.
    try {
      task();
    } catch (const std::exception& e) {
      shell::log_error(std::string("task failed: ") + e.what());
    } catch (...) {
      shell::log_error("task failed: unknown exception");
    }
  }

  const std::string name_;
  const size_t core_;
  const size_t max_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex m_;
  std::condition_variable work_cv_, idle_cv_, gone_cv_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0, idle_ = 0, running_ = 0;
  bool stop_ = false;
};

namespace {
size_t worker_core() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp<size_t>(n == 0 ? 2 : n, 2, 16);
}
}  // namespace

TaskRuntime::TaskRuntime()
    : workers_(std::make_unique<ThreadPool>("nv-worker", worker_core(), 128, std::chrono::seconds(10))),
      blocking_(std::make_unique<ThreadPool>("nv-blocking", 0, 512, std::chrono::seconds(10))) {}

TaskRuntime::~TaskRuntime() = default;

TaskRuntime& TaskRuntime::shared() {
  // Never destroyed: detached tasks may still run while the process exits.
  static TaskRuntime* runtime = new TaskRuntime();
  return *runtime;
}

void TaskRuntime::spawn(std::function<void()> task) { workers_->submit(std::move(task)); }
void TaskRuntime::spawn_blocking(std::function<void()> task) { blocking_->submit(std::move(task)); }

bool TaskRuntime::wait_idle(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A worker task may hand work to the blocking pool and the other way round: wait until both
  // are quiet at once.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    if (!workers_->wait_idle(left)) return false;
    left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    if (!blocking_->wait_idle(left)) return false;
    if (workers_->wait_idle(std::chrono::milliseconds(0))) return true;
  }
}

size_t TaskRuntime::worker_threads() const { return workers_->threads(); }
size_t TaskRuntime::blocking_threads() const { return blocking_->threads(); }

}  // namespace norvane::app
