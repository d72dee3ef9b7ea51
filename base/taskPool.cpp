#include "base/taskPool.h"

#include <utility>

namespace maptree {

TaskPool::TaskPool(int workers) {
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([this] { work(); });
  }
}

TaskPool::~TaskPool() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  for (std::thread& t : threads) {
    t.join();
  }
}

std::future<void> TaskPool::submit(std::function<void()> job) {
  std::packaged_task<void()> task(std::move(job));
  std::future<void> done = task.get_future();
  if (threads.empty()) {
    task();
    return done;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(std::move(task));
  }
  wake.notify_one();
  return done;
}

void TaskPool::work() {
  for (;;) {
    std::packaged_task<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [this] { return stopping || !queue.empty(); });
      if (queue.empty()) {
        return;  // stopping, and every queued job has run
      }
      task = std::move(queue.front());
      queue.pop_front();
    }
    task();
  }
}

int TaskPool::hardwareThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

int poolWorkersFor(int threads) {
  if (threads <= 0) {
    threads = TaskPool::hardwareThreads();
  }
  return threads == 1 ? 0 : threads;
}

}  // namespace maptree
