#pragma once

// Counts heap allocations made by the calling thread between start() and stop(). The test
// binary replaces the global operator new for this; outside a counting stretch nothing
// is counted.

#include <cstddef>

namespace zarnu::audio::testing {

struct AllocCounter {
  static void start();
  // Ends the counting stretch and returns the number of allocations made in it.
  static std::size_t stop();
};

}  // namespace zarnu::audio::testing
