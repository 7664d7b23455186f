#pragma once

// The audio frame every stage works on: 10 ms of mono float samples at 48 kHz.

#include <array>

#include "audio/sample.hpp"

namespace zarnu::audio {

using Frame = std::array<float, FRAME_SAMPLES>;

}  // namespace zarnu::audio
