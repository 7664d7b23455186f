#pragma once

// The stream engine's event queue still names this; every other hand-over makes its
// threads::channel where it is made.

#include <cstddef>
#include <utility>

#include "threads/channel.hpp"

namespace zarnu::stream::game_audio {

// Events from the engine to the window: a handful a second, taken at once.
inline constexpr std::size_t EVENT_QUEUE_SIZE = 4096;

template <class T>
struct Channel {
  using Sender = threads::Sender<T>;
  using Receiver = threads::Receiver<T>;
  static std::pair<Sender, Receiver> make() {
    return threads::channel<T>(EVENT_QUEUE_SIZE, threads::Full::Drop);
  }
};

}  // namespace zarnu::stream::game_audio
