// Running coroutines from tests: a runtime with its own worker threads, and a wait
// for a future spawned on it.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <peerlink/runtime/async_runtime.hpp>
#include <peerlink/runtime/task.hpp>

namespace peerlink::runtime::testing {

// A runtime with worker threads, shut down when the owner goes.
class RuntimeOwner {
 public:
  explicit RuntimeOwner(std::shared_ptr<AsyncRuntime> rt) : rt_(std::move(rt)) {}
  RuntimeOwner(const RuntimeOwner&) = delete;
  RuntimeOwner& operator=(const RuntimeOwner&) = delete;
  ~RuntimeOwner() { rt_->shutdown(); }
  AsyncRuntime& operator*() const { return *rt_; }
  AsyncRuntime* operator->() const { return rt_.get(); }
  const std::shared_ptr<AsyncRuntime>& get() const { return rt_; }

 private:
  std::shared_ptr<AsyncRuntime> rt_;
};

inline RuntimeOwner make_runtime(std::size_t workers = 1, std::string name = "test-rt") {
  auto rt = AsyncRuntime::build().value();
  (void)rt->start_workers(workers, std::move(name));
  return RuntimeOwner(std::move(rt));
}

// Runs `make()`'s coroutine as a task of `rt` and waits for it on this thread.
template <class Make>
void run(AsyncRuntime& rt, Make make) {
  std::promise<void> done;
  auto finished = done.get_future();
  auto body = [](Make m, std::promise<void> p) -> Future {
    co_await m();
    p.set_value();
  };
  auto handle = detail::spawn_task(rt, body(std::move(make), std::move(done)));
  finished.get();
}

// Busy-waits (with short sleeps) for `cond`; false after ten seconds.
inline bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 10'000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace peerlink::runtime::testing

// Assertions inside coroutines (gtest's ASSERT_* return, which a coroutine cannot).
#define CO_ASSERT_TRUE(c)                     \
  if (!(c)) {                                 \
    ADD_FAILURE() << "assertion failed: " #c; \
    co_return;                                \
  }
#define CO_ASSERT_EQ(a, b) \
  EXPECT_EQ(a, b);         \
  if (!((a) == (b))) co_return
#define CO_ASSERT_GT(a, b) \
  EXPECT_GT(a, b);         \
  if (!((a) > (b))) co_return
