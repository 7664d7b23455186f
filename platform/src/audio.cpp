#include "platform/audio.hpp"

namespace platform::audio {

std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32:
      return "f32";
    case SampleFormat::I16:
      return "i16";
    case SampleFormat::I32:
      return "i32";
    case SampleFormat::U8:
      return "u8";
    case SampleFormat::U16:
      return "u16";
    case SampleFormat::Unknown:
      break;
  }
  return "unknown";
}

std::string_view kind_name(StreamErrorKind kind) {
  switch (kind) {
    case StreamErrorKind::Xrun:
      return "xrun";
    case StreamErrorKind::DeviceChanged:
      return "device changed";
    case StreamErrorKind::PriorityRefused:
      return "priority refused";
    case StreamErrorKind::Other:
      break;
  }
  return "other";
}

}  // namespace platform::audio
