#pragma once

// The audio engine's error with its fixed texts.

#include <string>
#include <variant>

#include "audio/opus.hpp"

namespace zarnu::audio::device {

struct AudioError {
  enum class Kind : uint8_t {
    NoInput,
    NoOutput,
    NoDeviceMatching,
    Device,
    Opus,
    Resampler,
    ThreadStopped
  };
  Kind kind = Kind::Device;
  std::string text;        // the wanted name, the device or resampler text
  opus::OpusError opus{};  // for `Opus`

  static AudioError no_input() { return {Kind::NoInput, {}, {}}; }
  static AudioError no_output() { return {Kind::NoOutput, {}, {}}; }
  static AudioError no_device_matching(std::string name) {
    return {Kind::NoDeviceMatching, std::move(name), {}};
  }
  static AudioError device(std::string text) { return {Kind::Device, std::move(text), {}}; }
  static AudioError from_opus(opus::OpusError e) { return {Kind::Opus, {}, e}; }
  static AudioError resampler(std::string text) { return {Kind::Resampler, std::move(text), {}}; }
  static AudioError thread_stopped() { return {Kind::ThreadStopped, {}, {}}; }

  std::string display() const;
  bool operator==(const AudioError&) const = default;
};

}  // namespace zarnu::audio::device
