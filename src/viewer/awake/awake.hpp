// The request that keeps the machine and the display awake during a call. The system
// request itself comes with the viewer; until then the request only keeps its state.
#pragma once

#include <string>

namespace zarnu::viewer::awake {

class KeepAwake {
 public:
  // `off`: keep-awake is switched off for the whole run.
  KeepAwake(std::string reason, bool off) : reason_(std::move(reason)), off_(off) {}

  // Asks for the machine to stay awake, or releases that; acts only on a change.
  void set(bool on);
  bool active() const { return active_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
  bool off_ = false;
  bool active_ = false;
};

// ZARNU_NO_KEEP_AWAKE is set (any value): keep-awake is off for the whole run.
bool disabled();

}  // namespace zarnu::viewer::awake
