#pragma once

// The program's only road to the Opus codec: owning encoder and decoder wrappers at
// 48 kHz over float samples, with ready-made encoder set-ups for call voice, voice
// messages and game sound.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

struct OpusEncoder;
struct OpusDecoder;

namespace zarnu::audio::opus {

inline constexpr int32_t OPUS_SAMPLE_RATE = 48000;
inline constexpr int APPLICATION_VOIP = 2048;
inline constexpr int APPLICATION_AUDIO = 2049;
inline constexpr int32_t ALLOC_FAIL = -7;
// An encoded voice frame must fit the data of one packet slot.
inline constexpr std::size_t MAX_VOICE_PACKET = 512;
inline constexpr std::size_t GAME_PACKET_BUFFER = 4000;

struct OpusError {
  enum class Kind : uint8_t { Library, PacketTooLarge };
  Kind kind = Kind::Library;
  int32_t code = 0;  // the library's negative code for `Library`

  static OpusError library(int32_t code) { return {Kind::Library, code}; }
  static OpusError packet_too_large() { return {Kind::PacketTooLarge, 0}; }

  // "opus: <library text>" or "opus packet larger than 512 bytes".
  std::string message() const;
  bool operator==(const OpusError&) const = default;
};

// The library's own text for a code.
std::string library_text(int32_t code);

class Encoder {
 public:
  Encoder(Encoder&& other) noexcept;
  Encoder& operator=(Encoder&& other) noexcept;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder();

  static std::expected<Encoder, OpusError> create(int channels, int application);
  // Call voice: mono VoIP, VBR, in-band FEC, 10 % expected loss.
  static std::expected<Encoder, OpusError> voice(int32_t bitrate);
  // Voice messages: mono VoIP, VBR, no FEC.
  static std::expected<Encoder, OpusError> voice_note(int32_t bitrate);
  // Game sound: stereo audio at 128 kbit/s VBR, with its own 4,000-byte packet buffer.
  static std::expected<Encoder, std::string> create();

  std::expected<void, OpusError> set_bitrate(int32_t bits_per_second);
  std::expected<void, OpusError> set_vbr(bool on);
  std::expected<void, OpusError> set_inband_fec(bool on);
  // Asks for min(percent, 100).
  std::expected<void, OpusError> set_packet_loss(uint8_t percent);
  // The encoder's delay in samples; a negative answer reads as 0.
  std::expected<uint32_t, OpusError> lookahead() const;

  // Encodes one frame of interleaved samples (frame size = samples / channels) into `out`
  // and returns the packet length. Non-finite samples are encoded as 0. A mono encoder's
  // packet longer than 512 bytes is the packet-too-large error.
  std::expected<std::size_t, OpusError> encode(std::span<const float> samples,
                                               std::span<uint8_t> out);

  int channels() const { return channels_; }
  // The game-sound encoder's packet buffer; empty for the others.
  std::span<uint8_t> packet_buffer() { return packet_buffer_; }

 private:
  Encoder(OpusEncoder* encoder, int channels);

  OpusEncoder* encoder_ = nullptr;
  int channels_ = 0;
  std::vector<float> scratch_;  // clean copy of input that held non-finite samples
  std::vector<uint8_t> packet_buffer_;
};

class Decoder {
 public:
  Decoder(Decoder&& other) noexcept;
  Decoder& operator=(Decoder&& other) noexcept;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder();

  static std::expected<Decoder, OpusError> create(int channels);

  // Decodes `packet` into `out` (frame size = out length / channels); an empty packet
  // conceals one lost frame. Returns samples per channel.
  std::expected<std::size_t, OpusError> decode(std::span<const uint8_t> packet,
                                               std::span<float> out);
  // Rebuilds the frame before `packet` from the redundancy carried inside it.
  std::expected<std::size_t, OpusError> decode_fec(std::span<const uint8_t> packet,
                                                   std::span<float> out);

  // Like decode and decode_fec, but a packet the library rejects is concealed instead
  // and counted in `rejected`; when even concealment fails the frame is silence.
  std::size_t decode_or_conceal(std::span<const uint8_t> packet, std::span<float> out);
  std::size_t decode_fec_or_conceal(std::span<const uint8_t> packet, std::span<float> out);
  uint64_t rejected() const { return rejected_; }

  int channels() const { return channels_; }

 private:
  Decoder(OpusDecoder* decoder, int channels);
  std::expected<std::size_t, OpusError> run(std::span<const uint8_t> packet, std::span<float> out,
                                            int fec);
  std::size_t run_or_conceal(std::span<const uint8_t> packet, std::span<float> out, int fec);

  OpusDecoder* decoder_ = nullptr;
  int channels_ = 0;
  uint64_t rejected_ = 0;
};

}  // namespace zarnu::audio::opus
