#include "audio/audio_error.hpp"

#include <fmt/format.h>

namespace zarnu::audio::device {
namespace {

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string AudioError::display() const {
  switch (kind) {
    case Kind::NoInput:
      return "no input device (microphone) found";
    case Kind::NoOutput:
      return "no output device (speakers) found";
    case Kind::NoDeviceMatching:
      return "no device matching " + quoted(text);
    case Kind::Device:
      return "audio device error: " + text;
    case Kind::Opus:
      return opus.message();
    case Kind::Resampler:
      return "resampler: " + text;
    case Kind::ThreadStopped:
      break;
  }
  return "audio thread stopped unexpectedly";
}

}  // namespace zarnu::audio::device
