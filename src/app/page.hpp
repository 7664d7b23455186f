// The page a session shows.
#pragma once

#include <cstdint>

namespace zarnu::app {

// The page a session shows; Profile shows `Session::profile_user`.
enum class Page : std::uint8_t { Chat, Feedback, WhatsNew, Settings, SharePicker, Profile };

}  // namespace zarnu::app
