#pragma once
// Async jobs: an Asio coroutine run on the worker pool; its result becomes a message.

#include <toolkit/task.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <utility>

namespace toolkit {
namespace core {

template <class Msg, class T, class F>
class AsyncFn final : public AsyncJob {
 public:
  AsyncFn(boost::asio::awaitable<T> work, F to_msg)
      : work_(std::move(work)), to_msg_(std::move(to_msg)) {}
  void start(boost::asio::thread_pool& pool, std::shared_ptr<Delivery> delivery) override {
    boost::asio::co_spawn(pool.get_executor(), std::move(work_),
                          [delivery, f = std::move(to_msg_)](std::exception_ptr e, T value) {
                            if (e) return delivery->deliver(nullptr);
                            delivery->deliver(box<Msg>(Msg(f(std::move(value)))));
                          });
  }

 private:
  boost::asio::awaitable<T> work_;
  F to_msg_;
};

}  // namespace core

// `to_msg(result)` makes the message once the coroutine has finished. A coroutine that
// throws delivers nothing.
template <class Msg, class T, class F>
Task<Msg> perform(boost::asio::awaitable<T> work, F to_msg) {
  return Task<Msg>::async(
      std::make_shared<core::AsyncFn<Msg, T, std::decay_t<F>>>(std::move(work), std::move(to_msg)));
}

}  // namespace toolkit
