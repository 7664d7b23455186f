// A VA-API display on one render node, for the enumeration.
#pragma once

#include <fcntl.h>
#include <unistd.h>
#include <va/va.h>
#include <va/va_drm.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::video {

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

  std::vector<VAEntrypoint> entrypoints(VAProfile profile) const {
    std::vector<VAEntrypoint> points(static_cast<std::size_t>(vaMaxNumEntrypoints(display_)));
    int count = 0;
    if (vaQueryConfigEntrypoints(display_, profile, points.data(), &count) != VA_STATUS_SUCCESS)
      return {};
    points.resize(static_cast<std::size_t>(count));
    return points;
  }

  bool can_encode(VAProfile profile) const {
    for (VAEntrypoint e : entrypoints(profile))
      if (e == VAEntrypointEncSlice || e == VAEntrypointEncSliceLP) return true;
    return false;
  }

  bool has_video_processing() const {
    for (VAEntrypoint e : entrypoints(VAProfileNone))
      if (e == VAEntrypointVideoProc) return true;
    return false;
  }

 private:
  int fd_ = -1;
  VADisplay display_ = nullptr;
  bool initialised_ = false;
};

}  // namespace platform::video
