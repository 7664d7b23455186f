#include "viewer/awake/awake.hpp"

#include <cstdlib>

namespace zarnu::viewer::awake {

void KeepAwake::set(bool on) {
  if (off_ || on == active_) return;
  active_ = on;
}

bool disabled() {
  return std::getenv("ZARNU_NO_KEEP_AWAKE") != nullptr;
}

}  // namespace zarnu::viewer::awake
