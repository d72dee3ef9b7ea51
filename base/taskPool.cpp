#include "base/taskPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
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

std::future<void> TaskPool::submit(std::function<void()> job) { return queueJob(std::move(job), false); }

std::future<void> TaskPool::submitBackground(std::function<void()> job) { return queueJob(std::move(job), true); }

std::future<void> TaskPool::queueJob(std::function<void()> job, bool background) {
  std::packaged_task<void()> task(std::move(job));
  std::future<void> done = task.get_future();
  if (threads.empty()) {
    task();
    return done;
  }
  bool wakeOne = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    (background ? later : queue).push_back(std::move(task));
    // Waking a thread costs the waker far more than queueing a job (on a
    // virtual machine, an interrupt to a halted core), and the submitter
    // is the pipeline's one serial thread. So it wakes one sleeper only
    // when the queue was empty; each worker that takes a job wakes the
    // next ones for what is left (work()), so the jobs of a burst reach
    // every worker all the same.
    wakeOne = sleeping > 0 && queue.size() + later.size() == 1;
  }
  if (wakeOne) {
    wake.notify_one();
  }
  return done;
}

bool TaskPool::runWaitingJob() {
  std::packaged_task<void()> task;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (queue.empty()) {
      return false;
    }
    task = std::move(queue.front());
    queue.pop_front();
  }
  task();
  return true;
}

void TaskPool::waitHelping(const std::shared_future<void>& done) {
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready && runWaitingJob()) {
  }
  done.wait();
}

void TaskPool::work() {
  for (;;) {
    std::packaged_task<void()> task;
    int wakeMore = 0;
    {
      std::unique_lock<std::mutex> lock(mutex);
      ++sleeping;
      wake.wait(lock, [this] { return stopping || !queue.empty() || !later.empty(); });
      --sleeping;
      if (queue.empty() && later.empty()) {
        return;  // stopping, and every queued job has run
      }
      std::deque<std::packaged_task<void()>>& from = queue.empty() ? later : queue;
      task = std::move(from.front());
      from.pop_front();
      // Two at a time: a burst reaches every worker in a few rounds.
      wakeMore = static_cast<int>(
          std::min<size_t>({queue.size() + later.size(), static_cast<size_t>(sleeping), 2}));
    }
    for (int i = 0; i < wakeMore; ++i) {
      wake.notify_one();
    }
    task();
  }
}

void forEachIndex(TaskPool& helpers, size_t count, const std::function<void(size_t)>& job) {
  std::atomic<size_t> next{0};
  const auto take = [&] {
    for (size_t i = next++; i < count; i = next++) {
      job(i);
    }
  };
  // A helper that starts after the indices are all taken ends at once.
  const size_t helping = count > 1 ? std::min<size_t>(static_cast<size_t>(helpers.workerCount()), count - 1) : 0;
  std::vector<std::future<void>> helped;
  for (size_t w = 0; w < helping; ++w) {
    helped.push_back(helpers.submit(take));
  }
  take();
  for (std::future<void>& done : helped) {
    done.wait();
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
