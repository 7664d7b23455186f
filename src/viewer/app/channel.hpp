// The hand-overs between the viewer's threads, and their bounds.
#pragma once

#include <cstddef>

#include "threads/channel.hpp"

namespace zarnu::viewer::app {

template <class T>
using Channel = threads::Channel<T>;

// Never reached in use: each is taken as it comes (lines from the main client, connection
// events, decoder notes, 50 sound packets a second); past it a value is dropped and counted.
inline constexpr std::size_t INBOX_SIZE = 4096;
inline constexpr std::size_t EVENTS_SIZE = 4096;
inline constexpr std::size_t NOTES_SIZE = 4096;
inline constexpr std::size_t SOUNDS_SIZE = 1024;

}  // namespace zarnu::viewer::app
