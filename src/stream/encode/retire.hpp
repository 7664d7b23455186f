// Retiring a hardware encoder: its transform is shut down on a short-lived thread of its own
// half a second after the encoder let go of it, and the process entry waits for those
// threads before it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <platform/video.hpp>

#include "stream/encode/encoder.hpp"

namespace zarnu::stream::encode {

// What a retire thread owns. Dropped while it still holds the transform, it shuts it down.
struct RetireHolder {
  std::unique_ptr<platform::video::AsyncTransform> transform;

  RetireHolder() = default;
  explicit RetireHolder(std::unique_ptr<platform::video::AsyncTransform> t)
      : transform(std::move(t)) {}
  RetireHolder(RetireHolder&&) = default;
  RetireHolder& operator=(RetireHolder&&) = delete;
  ~RetireHolder();
};

// Starts `body` on a thread that is not joined; an error text when no thread starts.
using ThreadStarter = std::function<std::expected<void, std::string>(std::function<void()> body)>;

// Threads named "zarnu-mft-retire".
ThreadStarter retire_thread_starter();

// Shuts the transform down (failures ignored) and releases it.
void shutdown_transform(RetireHolder& holder);

// The body of a retire thread: 500 ms, the shutdown, then the live count goes down.
void retire_thread(RetireHolder holder, Clock& clock);

// Retire threads that have not finished their shutdown.
std::uint32_t live_retire_count();

// Hands `holder` to a retire thread. With none, the transform is shut down at once here.
void hand_to_retire_thread(RetireHolder holder, Clock& clock, const ThreadStarter& start);

// True once no retire thread is live, false when `timeout` passed first; looks every 5 ms.
bool wait_for_retired(std::chrono::milliseconds timeout, Clock& clock);
bool wait_for_retired(std::chrono::milliseconds timeout);

}  // namespace zarnu::stream::encode
