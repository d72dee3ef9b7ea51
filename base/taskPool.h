// A fixed set of worker threads that run independent jobs, for the pixel
// work (JPEG encoding and decoding, averaging) that the ingest and publish
// pipelines hand out. The pool only computes: every job touches only what it
// owns or what stays unchanged until its result is waited for, and the
// caller takes the results in its own fixed order, so results never depend
// on which thread ran a job or when.
//
// A pool of 0 workers runs each job inside submit, on the caller's thread:
// that is the single-threaded mode (--threads 1).
#ifndef MAPTREE_BASE_TASKPOOL_H
#define MAPTREE_BASE_TASKPOOL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace maptree {

class TaskPool final {
 public:
  // Starts workers threads (0: jobs run in submit). State a job needs (a
  // codec, say) is the job's own or borrowed from its submitter.
  explicit TaskPool(int workers);
  // Runs the jobs still queued, then joins the workers.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues job; the future becomes ready when it has run. The job must not
  // throw (an exception ends the program through std::terminate).
  std::future<void> submit(std::function<void()> job);
  // Queues job behind every job of submit, queued before or after it: a
  // worker takes one only when no job of submit is waiting. Jobs of each
  // kind start in the order they were queued, so a job may wait for one of
  // either kind queued before it, except that a job of submit must never
  // wait for a background job (one queued before it may not have started).
  std::future<void> submitBackground(std::function<void()> job);

  // Returns once done is ready, running jobs of submit that are waiting
  // meanwhile on the calling thread, the oldest first, so that a caller
  // waiting for a job does not also wait for a worker to take it while the
  // workers are busy with longer ones. Background jobs are left to the
  // workers. The jobs keep their order: each one taken is the oldest that
  // no worker took, so what it may wait for has started.
  void waitHelping(const std::shared_future<void>& done);

  int workerCount() const { return static_cast<int>(threads.size()); }

  // The number of threads of the machine (at least 1).
  static int hardwareThreads();

 private:
  void work();
  // Runs the oldest waiting job of submit on this thread; false when none
  // is waiting.
  bool runWaitingJob();
  std::future<void> queueJob(std::function<void()> job, bool background);

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::packaged_task<void()>> queue;
  std::deque<std::packaged_task<void()>> later;  // submitBackground's
  bool stopping = false;
  int sleeping = 0;  // workers waiting on wake
  std::vector<std::thread> threads;
};

// Runs job(i) once for every i in [0, count), on the calling thread and,
// side by side, on as many of the pool's workers as there are indices
// beyond the first: each thread takes the next index not yet taken. For
// jobs that mostly wait (file syncs), on a pool kept for many such calls.
// Returns once every job has returned; the job must not throw.
void forEachIndex(TaskPool& helpers, size_t count, const std::function<void(size_t)>& job);

// The worker count for a command line's thread count: none for 1 (every job
// on the calling thread), else one worker per thread, the calling thread
// mostly waiting for results; 0 or less stands for every core.
int poolWorkersFor(int threads);

}  // namespace maptree

#endif
