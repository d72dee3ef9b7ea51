#include "base/taskPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace maptree {
namespace {

// With its one worker held by a long job, a caller waiting for a job runs
// it on its own thread, and runs only jobs of submit: a background job is
// left for the worker.
TEST(TaskPoolTest, AWaitingCallerRunsTheWaitingJobsOfSubmitItself) {
  TaskPool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  std::future<void> busy = pool.submit([&] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();  // the worker is inside the long job

  std::thread::id background, first, second;
  std::shared_future<void> later = pool.submitBackground([&] { background = std::this_thread::get_id(); }).share();
  std::future<void> a = pool.submit([&] { first = std::this_thread::get_id(); });
  std::shared_future<void> b = pool.submit([&] { second = std::this_thread::get_id(); }).share();
  pool.waitHelping(b);
  EXPECT_EQ(first, std::this_thread::get_id());  // the older job first
  EXPECT_EQ(second, std::this_thread::get_id());
  EXPECT_EQ(later.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  release.set_value();
  pool.waitHelping(later);
  EXPECT_NE(background, std::this_thread::get_id());
  busy.wait();
  a.wait();
}

}  // namespace
}  // namespace maptree
