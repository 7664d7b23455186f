// Stored completions of suspended operations: an Asio handler kept as a plain
// callable, resumed on its own executor (never inside the caller), with per-operation
// cancellation passed on to whoever holds it.
//
// The handler is deferred, not posted: completed from a thread that runs the handler's
// own I/O context, it runs there once the completing handler returns, instead of being
// queued for (and waking) another thread. From any other thread it is queued as a post.
#pragma once

#include <functional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/system_executor.hpp>

namespace peerlink::runtime::detail {

template <class... Args>
using Completion = std::move_only_function<void(Args...)>;

// The handler deferred to its associated executor with the arguments of the call.
template <class... Args, class Handler>
Completion<Args...> make_completion(Handler handler) {
  return [h = std::move(handler)](Args... args) mutable {
    auto ex = boost::asio::get_associated_executor(h, boost::asio::system_executor());
    boost::asio::defer(ex, [h = std::move(h), ... a = std::move(args)]() mutable {
      std::move(h)(std::move(a)...);
    });
  };
}

// Installs `on_cancel` on the handler's cancellation slot, when it has one.
template <class Handler, class F>
void on_cancel(const Handler& handler, F on_cancel) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected())
    slot.assign([f = std::move(on_cancel)](boost::asio::cancellation_type) mutable { f(); });
}

}  // namespace peerlink::runtime::detail
