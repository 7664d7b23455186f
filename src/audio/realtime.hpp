#pragma once

// Marks real-time sections (device callbacks, the pipeline tick) on the current thread.

#include <atomic>
#include <cstdint>

namespace zarnu::audio {

// Set while the thread runs real-time code.
bool& in_realtime();
// Allocations counted while a thread was in a real-time section; nothing increments it in
// the product, a test's allocation hook may.
std::atomic<uint64_t>& realtime_allocations();

class RealtimeSection {
 public:
  RealtimeSection() : previous_(in_realtime()) { in_realtime() = true; }
  ~RealtimeSection() { in_realtime() = previous_; }
  RealtimeSection(const RealtimeSection&) = delete;
  RealtimeSection& operator=(const RealtimeSection&) = delete;

 private:
  bool previous_;
};

}  // namespace zarnu::audio
