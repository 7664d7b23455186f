#include "audio/opus.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "audio/sample.hpp"

namespace zarnu::audio::opus {

namespace {

// The longest frame the library takes: 120 ms at 48 kHz.
constexpr std::size_t MAX_FRAME_PER_CHANNEL = 5760;

std::expected<void, OpusError> check(int result) {
  if (result < 0) return std::unexpected(OpusError::library(result));
  return {};
}

bool all_finite(std::span<const float> samples) {
  return std::all_of(samples.begin(), samples.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

std::string library_text(int32_t code) {
  return opus_strerror(code);
}

std::string OpusError::message() const {
  if (kind == Kind::PacketTooLarge)
    return fmt::format("opus packet larger than {} bytes", MAX_VOICE_PACKET);
  return "opus: " + library_text(code);
}

// ---- Encoder -----------------------------------------------------------------------

Encoder::Encoder(OpusEncoder* encoder, int channels)
    : encoder_(encoder),
      channels_(channels),
      scratch_(MAX_FRAME_PER_CHANNEL * static_cast<std::size_t>(channels)) {}

Encoder::Encoder(Encoder&& other) noexcept
    : encoder_(std::exchange(other.encoder_, nullptr)),
      channels_(other.channels_),
      scratch_(std::move(other.scratch_)),
      packet_buffer_(std::move(other.packet_buffer_)) {}

Encoder& Encoder::operator=(Encoder&& other) noexcept {
  if (this != &other) {
    if (encoder_) opus_encoder_destroy(encoder_);
    encoder_ = std::exchange(other.encoder_, nullptr);
    channels_ = other.channels_;
    scratch_ = std::move(other.scratch_);
    packet_buffer_ = std::move(other.packet_buffer_);
  }
  return *this;
}

Encoder::~Encoder() {
  if (encoder_) opus_encoder_destroy(encoder_);
}

std::expected<Encoder, OpusError> Encoder::create(int channels, int application) {
  int error = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(OPUS_SAMPLE_RATE, channels, application, &error);
  if (error != OPUS_OK) {
    if (encoder) opus_encoder_destroy(encoder);
    return std::unexpected(OpusError::library(error));
  }
  if (!encoder) return std::unexpected(OpusError::library(ALLOC_FAIL));
  return Encoder(encoder, channels);
}

std::expected<Encoder, OpusError> Encoder::voice(int32_t bitrate) {
  auto encoder = create(1, APPLICATION_VOIP);
  if (!encoder) return encoder;
  // A failed setting drops the half-made encoder with the error.
  if (auto r = encoder->set_bitrate(bitrate); !r) return std::unexpected(r.error());
  if (auto r = encoder->set_vbr(true); !r) return std::unexpected(r.error());
  if (auto r = encoder->set_inband_fec(true); !r) return std::unexpected(r.error());
  if (auto r = encoder->set_packet_loss(10); !r) return std::unexpected(r.error());
  return encoder;
}

std::expected<Encoder, OpusError> Encoder::voice_note(int32_t bitrate) {
  auto encoder = create(1, APPLICATION_VOIP);
  if (!encoder) return encoder;
  if (auto r = encoder->set_bitrate(bitrate); !r) return std::unexpected(r.error());
  if (auto r = encoder->set_vbr(true); !r) return std::unexpected(r.error());
  if (auto r = encoder->set_inband_fec(false); !r) return std::unexpected(r.error());
  return encoder;
}

std::expected<Encoder, std::string> Encoder::create() {
  auto encoder = create(2, APPLICATION_AUDIO);
  if (!encoder) return std::unexpected("opus encoder: " + library_text(encoder.error().code));
  if (auto r = encoder->set_bitrate(128000); !r)
    return std::unexpected("opus bitrate: " + library_text(r.error().code));
  if (auto r = encoder->set_vbr(true); !r)
    return std::unexpected("opus vbr: " + library_text(r.error().code));
  encoder->packet_buffer_.assign(GAME_PACKET_BUFFER, 0);
  return std::move(*encoder);
}

std::expected<void, OpusError> Encoder::set_bitrate(int32_t bits_per_second) {
  return check(opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bits_per_second)));
}

std::expected<void, OpusError> Encoder::set_vbr(bool on) {
  return check(opus_encoder_ctl(encoder_, OPUS_SET_VBR(on ? 1 : 0)));
}

std::expected<void, OpusError> Encoder::set_inband_fec(bool on) {
  return check(opus_encoder_ctl(encoder_, OPUS_SET_INBAND_FEC(on ? 1 : 0)));
}

std::expected<void, OpusError> Encoder::set_packet_loss(uint8_t percent) {
  const opus_int32 value = std::min<opus_int32>(percent, 100);
  return check(opus_encoder_ctl(encoder_, OPUS_SET_PACKET_LOSS_PERC(value)));
}

std::expected<uint32_t, OpusError> Encoder::lookahead() const {
  opus_int32 value = 0;
  if (auto r = check(opus_encoder_ctl(encoder_, OPUS_GET_LOOKAHEAD(&value))); !r)
    return std::unexpected(r.error());
  return value < 0 ? 0u : static_cast<uint32_t>(value);
}

std::expected<std::size_t, OpusError> Encoder::encode(std::span<const float> samples,
                                                      std::span<uint8_t> out) {
  const float* input = samples.data();
  if (!all_finite(samples)) {
    if (samples.size() > scratch_.size()) return std::unexpected(OpusError::library(OPUS_BAD_ARG));
    std::transform(samples.begin(), samples.end(), scratch_.begin(),
                   [](float x) { return sanitize(x); });
    input = scratch_.data();
  }
  const int frame = static_cast<int>(samples.size() / static_cast<std::size_t>(channels_));
  const auto max_bytes = static_cast<opus_int32>(
      std::min<std::size_t>(out.size(), std::numeric_limits<opus_int32>::max()));
  const opus_int32 length = opus_encode_float(encoder_, input, frame, out.data(), max_bytes);
  if (length < 0) return std::unexpected(OpusError::library(length));
  if (channels_ == 1 && static_cast<std::size_t>(length) > MAX_VOICE_PACKET)
    return std::unexpected(OpusError::packet_too_large());
  return static_cast<std::size_t>(length);
}

// ---- Decoder -----------------------------------------------------------------------

Decoder::Decoder(OpusDecoder* decoder, int channels) : decoder_(decoder), channels_(channels) {}

Decoder::Decoder(Decoder&& other) noexcept
    : decoder_(std::exchange(other.decoder_, nullptr)),
      channels_(other.channels_),
      rejected_(other.rejected_) {}

Decoder& Decoder::operator=(Decoder&& other) noexcept {
  if (this != &other) {
    if (decoder_) opus_decoder_destroy(decoder_);
    decoder_ = std::exchange(other.decoder_, nullptr);
    channels_ = other.channels_;
    rejected_ = other.rejected_;
  }
  return *this;
}

Decoder::~Decoder() {
  if (decoder_) opus_decoder_destroy(decoder_);
}

std::expected<Decoder, OpusError> Decoder::create(int channels) {
  int error = OPUS_OK;
  OpusDecoder* decoder = opus_decoder_create(OPUS_SAMPLE_RATE, channels, &error);
  if (error != OPUS_OK) {
    if (decoder) opus_decoder_destroy(decoder);
    return std::unexpected(OpusError::library(error));
  }
  if (!decoder) return std::unexpected(OpusError::library(ALLOC_FAIL));
  return Decoder(decoder, channels);
}

std::expected<std::size_t, OpusError> Decoder::run(std::span<const uint8_t> packet,
                                                   std::span<float> out, int fec) {
  const int frame = static_cast<int>(out.size() / static_cast<std::size_t>(channels_));
  const bool none = packet.empty();
  const auto length = static_cast<opus_int32>(
      std::min<std::size_t>(packet.size(), std::numeric_limits<opus_int32>::max()));
  const int samples = opus_decode_float(decoder_, none ? nullptr : packet.data(), none ? 0 : length,
                                        out.data(), frame, fec);
  if (samples < 0) return std::unexpected(OpusError::library(samples));
  // A damaged packet can decode far outside [-1, 1]; nothing downstream sees that.
  for (float& x :
       out.first(static_cast<std::size_t>(samples) * static_cast<std::size_t>(channels_)))
    x = std::clamp(sanitize(x), -1.0f, 1.0f);
  return static_cast<std::size_t>(samples);
}

std::expected<std::size_t, OpusError> Decoder::decode(std::span<const uint8_t> packet,
                                                      std::span<float> out) {
  return run(packet, out, 0);
}

std::expected<std::size_t, OpusError> Decoder::decode_fec(std::span<const uint8_t> packet,
                                                          std::span<float> out) {
  return run(packet, out, 1);
}

std::size_t Decoder::run_or_conceal(std::span<const uint8_t> packet, std::span<float> out,
                                    int fec) {
  const std::size_t frame = out.size() / static_cast<std::size_t>(channels_);
  // A packet of another frame length than the stream's is concealed like a refused one.
  if (auto samples = run(packet, out, fec); samples && *samples == frame) return *samples;
  if (!packet.empty()) ++rejected_;
  if (auto samples = run({}, out, 0)) return *samples;
  std::fill(out.begin(), out.end(), 0.0f);
  return out.size() / static_cast<std::size_t>(channels_);
}

std::size_t Decoder::decode_or_conceal(std::span<const uint8_t> packet, std::span<float> out) {
  return run_or_conceal(packet, out, 0);
}

std::size_t Decoder::decode_fec_or_conceal(std::span<const uint8_t> packet, std::span<float> out) {
  return run_or_conceal(packet, out, 1);
}

}  // namespace zarnu::audio::opus
