/*
 * Checks that waiting on a census succeeds once every started thread has reported its end, and
 * times out before that.
 */
#include "threads/census.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zarnu::threads {
namespace {

using namespace std::chrono_literals;

TEST(Census, TheWaitEndsWhenTheLastThreadEndsAndNotBefore) {
  Census census;
  EXPECT_TRUE(census.wait_for_none(0ms));
  census.started();
  census.started();
  EXPECT_FALSE(census.wait_for_none(0ms));
  std::thread first([&] { census.ended(); });
  first.join();
  EXPECT_FALSE(census.wait_for_none(0ms));
  std::thread last([&] { census.ended(); });
  // Either side may run first; the long limit only matters on failure.
  EXPECT_TRUE(census.wait_for_none(60s));
  last.join();
}

}  // namespace
}  // namespace zarnu::threads
