// The hardware encoders of the PC, the choice of one for a stream, and the open ladder:
// hardware AV1, hardware H.264, then the CPU encoder.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/video.hpp>

#include "stream/encode/encoder.hpp"
#include "stream/encode/vaapi_encoder.hpp"

namespace zarnu::stream::encode {

// A GPU's identity: its render node's device number in two halves.
struct AdapterId {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  friend bool operator==(const AdapterId&, const AdapterId&) = default;
};
AdapterId adapter_id_of(std::uint64_t rdev);

struct EncoderEntry {
  std::string name;
  std::string vendor = "software";  // "VEN_" and the PCI vendor id, as "VEN_8086"
  std::optional<AdapterId> adapter;
  bool accepts_argb = false;
  bool hardware = true;
  Codec codec = Codec::H264;
  std::string node;  // the render node the encoder sits on
};

struct EncoderChoice {
  enum class Kind : std::uint8_t { Hardware, Cpu, None };
  Kind kind = Kind::None;
  std::size_t index = 0;  // into the entry list, for Hardware
  friend bool operator==(const EncoderChoice&, const EncoderChoice&) = default;
};

struct EncoderTexts {
  std::string h264;
  std::optional<std::string> av1;
};

// Where the encoders come from: the platform's GPUs, hardware encoders and the CPU encoder;
// tests put scripted ones in.
struct EncoderBackend {
  std::function<std::vector<platform::video::RenderNode>()> render_nodes;
  std::function<std::expected<std::vector<platform::video::HardwareEncoder>, std::string>()>
      hardware_encoders;
  std::function<std::expected<std::unique_ptr<platform::video::AsyncTransform>,
                              platform::video::Failure>(const platform::video::HardwareEncoder&)>
      activate;
  std::function<std::expected<std::unique_ptr<StreamEncoder>, std::string>(const EncoderSettings&)>
      open_cpu;
  EncoderRuntime runtime;
};

// VA-API on the render nodes and OpenH264.
EncoderBackend system_backend();

// The vendor id after "VEN_": hexadecimal digits only, an optional "+", 32 bits.
std::optional<std::uint32_t> vendor_id(std::string_view vendor);

// "NVIDIA", "AMD", "Intel" for exactly VEN_10DE, VEN_1002, VEN_8086; else the text upper-cased.
std::string vendor_name(std::string_view vendor);

std::expected<std::vector<EncoderEntry>, std::string> enumerate_encoders(
    const EncoderBackend& backend);
std::expected<std::vector<EncoderEntry>, std::string> enumerate_encoders();

EncoderChoice choose_encoder(const std::vector<EncoderEntry>& list, AdapterId adapter, Codec codec);
bool has_av1_on_adapter(const std::vector<EncoderEntry>& list, AdapterId adapter);
std::string describe_choice(const EncoderChoice& choice, const std::vector<EncoderEntry>& list);

// The settings page's encoder names; never fails.
EncoderTexts list_encoders(const EncoderBackend& backend);
EncoderTexts list_encoders();

// One step of the ladder: the chosen encoder; a hardware H.264 failure falls to the CPU.
std::expected<std::unique_ptr<StreamEncoder>, std::string> open_hardware(
    const EncoderChoice& choice, const std::vector<EncoderEntry>& list,
    const EncoderSettings& settings, const EncoderBackend& backend);

// The whole ladder for `settings`.
std::expected<std::unique_ptr<StreamEncoder>, std::string> open_encoder(
    const std::vector<EncoderEntry>& list, AdapterId adapter, const EncoderSettings& settings,
    const EncoderBackend& backend);

// What the encode loop reopens its encoder with.
class EncoderFactory {
 public:
  EncoderFactory(std::vector<EncoderEntry> list, AdapterId adapter, EncoderBackend backend)
      : list_(std::move(list)), adapter_(adapter), backend_(std::move(backend)) {}

  std::expected<std::unique_ptr<StreamEncoder>, std::string> open(
      const EncoderSettings& settings) const {
    return open_encoder(list_, adapter_, settings, backend_);
  }

  // After `encode` failed on `failed`, an H.264 encoder: a hardware one gives way to the CPU
  // encoder; the error when the failed one was the CPU encoder or the CPU encoder does not
  // open, which ends the stream.
  std::expected<std::unique_ptr<StreamEncoder>, std::string> cpu_after_encode_error(
      const StreamEncoder& failed, const EncoderSettings& settings, const std::string& error) const;

 private:
  std::vector<EncoderEntry> list_;
  AdapterId adapter_;
  EncoderBackend backend_;
};

}  // namespace zarnu::stream::encode
