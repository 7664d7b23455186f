#include <platform/video.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "vaapi_display.hpp"

namespace platform::video {

std::expected<std::vector<HardwareEncoder>, std::string> hardware_h264_encoders() {
  std::vector<HardwareEncoder> found;
  if (avcodec_find_encoder_by_name("h264_vaapi") == nullptr) return found;
  for (const RenderNode& node : render_nodes()) {
    VaDisplay display(node.path);
    if (!display.ok()) continue;
    if (!va_can_encode(display.get(), VAProfileH264ConstrainedBaseline) &&
        !va_can_encode(display.get(), VAProfileH264Main) &&
        !va_can_encode(display.get(), VAProfileH264High))
      continue;
    const char* vendor = vaQueryVendorString(display.get());
    found.push_back({.name = vendor != nullptr ? vendor : "",
                     .vendor = node.vendor,
                     .node = node.path,
                     .accepts_bgra = va_has_video_processing(display.get())});
  }
  return found;
}

}  // namespace platform::video
