// VA-API displays: what a render node's driver offers.
#pragma once

#include <fcntl.h>
#include <unistd.h>
#include <va/va.h>
#include <va/va_drm.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::video {

inline std::vector<VAEntrypoint> va_entrypoints(VADisplay display, VAProfile profile) {
  std::vector<VAEntrypoint> points(static_cast<std::size_t>(vaMaxNumEntrypoints(display)));
  int count = 0;
  if (vaQueryConfigEntrypoints(display, profile, points.data(), &count) != VA_STATUS_SUCCESS)
    return {};
  points.resize(static_cast<std::size_t>(count));
  return points;
}

// An H.264 encoder for `profile` on the display.
inline bool va_can_encode(VADisplay display, VAProfile profile) {
  for (VAEntrypoint e : va_entrypoints(display, profile))
    if (e == VAEntrypointEncSlice || e == VAEntrypointEncSliceLP) return true;
  return false;
}

// VA's video processing: the BGRA to NV12 conversion.
inline bool va_has_video_processing(VADisplay display) {
  for (VAEntrypoint e : va_entrypoints(display, VAProfileNone))
    if (e == VAEntrypointVideoProc) return true;
  return false;
}

// A display of its own on one render node, for the enumeration.
class VaDisplay {
 public:
  explicit VaDisplay(const std::string& node) {
    fd_ = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    display_ = vaGetDisplayDRM(fd_);
    int major = 0;
    int minor = 0;
    if (display_ != nullptr && vaInitialize(display_, &major, &minor) == VA_STATUS_SUCCESS)
      initialised_ = true;
  }
  ~VaDisplay() {
    if (initialised_) vaTerminate(display_);
    if (fd_ >= 0) ::close(fd_);
  }
  VaDisplay(const VaDisplay&) = delete;
  VaDisplay& operator=(const VaDisplay&) = delete;

  bool ok() const { return initialised_; }
  VADisplay get() const { return display_; }

 private:
  int fd_ = -1;
  VADisplay display_ = nullptr;
  bool initialised_ = false;
};

}  // namespace platform::video
