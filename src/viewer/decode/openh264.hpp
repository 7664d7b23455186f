// OpenH264's decoder: the CPU path for H.264.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "viewer/decode/rgba.hpp"

class ISVCDecoder;

namespace zarnu::viewer::decode {

class SoftwareH264 {
 public:
  // The decoder set up for the stream (no error concealment, one thread, quiet).
  static std::expected<std::unique_ptr<SoftwareH264>, std::string> create();
  ~SoftwareH264();
  SoftwareH264(const SoftwareH264&) = delete;
  SoftwareH264& operator=(const SoftwareH264&) = delete;

  // One Annex-B access unit: the picture it completes (valid until the next call), none, or
  // the decoder's state as an error text.
  std::expected<std::optional<I420View>, std::string> decode(std::span<const std::uint8_t> unit);

 private:
  explicit SoftwareH264(ISVCDecoder* decoder) : decoder_(decoder) {}
  ISVCDecoder* decoder_;
  bool initialised_ = false;
};

}  // namespace zarnu::viewer::decode
