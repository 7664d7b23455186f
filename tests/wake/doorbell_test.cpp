// The doorbell: rings kept until the wait, a ring from another thread, a stop that ends the wait,
// and a ring from a signal handler.
#include "wake/doorbell.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <future>
#include <stop_token>
#include <thread>

namespace zarnu::wake {
namespace {

TEST(Doorbell, ARingBeforeTheWaitIsKept) {
  Doorbell bell;
  bell.ring();
  bell.ring();
  std::stop_source stop;
  EXPECT_TRUE(bell.wait(stop.get_token()));
}

TEST(Doorbell, ARingFromAnotherThreadWakesTheWait) {
  Doorbell bell;
  std::stop_source stop;
  auto woke = std::async(std::launch::async, [&] { return bell.wait(stop.get_token()); });
  bell.ring();
  EXPECT_TRUE(woke.get());
}

TEST(Doorbell, AStopEndsAWaitAtOnce) {
  Doorbell bell;
  std::stop_source stop;
  auto woke = std::async(std::launch::async, [&] { return bell.wait(stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(woke.get());
  EXPECT_FALSE(bell.wait(stop.get_token())) << "a stopped token does not wait";
}

Doorbell* g_bell = nullptr;

TEST(Doorbell, ASignalHandlerRingsIt) {
  Doorbell bell;
  g_bell = &bell;
  struct sigaction action {};
  struct sigaction old {};
  action.sa_handler = [](int) { g_bell->ring(); };
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR2, &action, &old), 0);
  errno = 0;
  ::raise(SIGUSR2);
  EXPECT_EQ(errno, 0);
  std::stop_source stop;
  EXPECT_TRUE(bell.wait(stop.get_token()));
  ::sigaction(SIGUSR2, &old, nullptr);
  g_bell = nullptr;
}

}  // namespace
}  // namespace zarnu::wake
