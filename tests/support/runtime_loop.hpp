// For tests of the viewer's connection against real peer links: the peer connections'
// runtime with its workers beside a plain executor of the window's kind, and a patient wait.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <peerlink/runtime/async_runtime.hpp>

namespace zarnu::test_support {

// Polls `cond` until it holds; false after `patience` (a generous minute).
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::steady_clock::duration patience = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < give_up) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// The runtime's two workers are named `workers`; the plain executor runs on a thread of its
// own, as the window's does.
class RuntimeLoop {
 public:
  explicit RuntimeLoop(const std::string& workers)
      : runtime_(peerlink::runtime::AsyncRuntime::build().value()),
        work_(boost::asio::make_work_guard(io_)),
        thread_([this] { io_.run(); }) {
    EXPECT_TRUE(runtime_->start_workers(2, workers));
  }
  ~RuntimeLoop() {
    work_.reset();
    io_.stop();
    thread_.join();
    runtime_->shutdown();
  }
  // On the plain executor.
  template <class T>
  T wait(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }
  // On the runtime.
  template <class T>
  T wait_on_runtime(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_->io(), std::move(task), boost::asio::use_future).get();
  }
  const std::shared_ptr<peerlink::runtime::AsyncRuntime>& runtime() const { return runtime_; }

 private:
  std::shared_ptr<peerlink::runtime::AsyncRuntime> runtime_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace zarnu::test_support
