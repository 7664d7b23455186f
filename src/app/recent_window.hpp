// A window over the last 120 s of events that speaks up once: when five or more of them
// lie within it (the connection dropping five times within two minutes).
#pragma once

#include <chrono>

#include "logring/reports.hpp"

namespace zarnu::app {

class RecentWindow {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Records `now`, forgets instants more than 120 s before it, and answers true the
  // first time five or more remain; never again for this window.
  bool push(Instant now) { return window_.record(now); }

 private:
  logring::BurstWindow window_;
};

}  // namespace zarnu::app
