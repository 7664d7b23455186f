/*
 * Parks coroutines in a list of completions and resumes them all on a notification or singly on
 * cancellation. Both paths take entries out under the mutex, so one completion is never run by
 * both. Nothing is remembered between calls: a notification that finds no waiter is lost.
 */
#include <peerlink/runtime/primitives.hpp>

namespace peerlink::runtime::primitives {

void Notify::notify_waiters() {
  // Swapping empties the list in one step and lets completions run unlocked. A waiter that
  // registers afterwards stays for the next notification.
  std::list<std::pair<std::uint64_t, Completion<error_code>>> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiters_);
  }
  for (auto& [id, c] : woken) c({});
}

std::size_t Notify::waiters() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

// An id that was already woken is no longer listed, so a late cancellation does nothing.
void Notify::cancel(std::uint64_t id) {
  std::optional<Completion<error_code>> c;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
      if (it->first == id) {
        c.emplace(std::move(it->second));
        waiters_.erase(it);
        break;
      }
  }
  if (c) (*c)(boost::asio::error::operation_aborted);
}

boost::asio::awaitable<void> Notify::notified() {
  auto keep = shared_from_this();
  // The initiation holds no owning pointer: g++ 12 may destroy a temporary of an
  // awaiting expression twice.
  Notify* self = this;
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(error_code)>(
      [self](auto handler) {
        std::lock_guard lock(self->mutex_);
        const std::uint64_t id = ++self->seq_;
        // Installed before the handler is moved away below. A cancellation from another thread
        // blocks on the mutex until the entry is listed.
        detail::on_cancel(handler, [weak = self->weak_from_this(), id] {
          if (auto n = weak.lock()) n->cancel(id);
        });
        self->waiters_.emplace_back(id, make_completion<error_code>(std::move(handler)));
      },
      boost::asio::use_awaitable);
}

}  // namespace peerlink::runtime::primitives
