// What the PulseAudio layers share: the threaded main loop's lock and the context's error.
#pragma once

#include <pulse/pulseaudio.h>

#include <string>

namespace platform::pulse {

class Lock {
 public:
  explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Lock() { pa_threaded_mainloop_unlock(loop_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

inline std::string error_text(pa_context* context) {
  return pa_strerror(pa_context_errno(context));
}

}  // namespace platform::pulse
