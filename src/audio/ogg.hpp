#pragma once

// Ogg Opus voice messages: one logical stream, OpusHead and OpusTags pages, then audio
// pages in which no packet spans a page boundary. The reader accepts that subset only.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace zarnu::audio::ogg {

inline constexpr uint8_t FLAG_CONTINUED = 0x01;
inline constexpr uint8_t FLAG_FIRST = 0x02;
inline constexpr uint8_t FLAG_LAST = 0x04;
inline constexpr std::size_t MAX_PACKETS_PER_PAGE = 50;

enum class OggError : uint8_t { NotOgg, NotOggOpus, Damaged, CutShort };
std::string_view message(OggError e);

uint32_t crc32(std::span<const uint8_t> bytes);

class Writer {
 public:
  // Writes pages 0 and 1 at once.
  Writer(uint32_t serial, uint16_t pre_skip);

  void write_packet(std::span<const uint8_t> packet, uint32_t samples);
  // The last page (even without packets) and the file's bytes.
  std::vector<uint8_t> finish() &&;
  void write_page(uint8_t flags, uint64_t granule, std::span<const uint8_t> segments,
                  std::span<const uint8_t> body);

 private:
  void flush(uint8_t flags);

  std::vector<uint8_t> out_;
  std::vector<uint8_t> segments_;
  std::vector<uint8_t> body_;
  uint32_t serial_;
  uint32_t sequence_ = 0;
  uint64_t granule_;
  std::size_t packets_ = 0;
};

struct Page {
  uint8_t flags = 0;
  uint64_t granule = 0;
  uint32_t serial = 0;
  uint32_t sequence = 0;
  std::span<const uint8_t> segments;
  std::span<const uint8_t> body;
};

struct VoiceMessage {
  std::vector<std::span<const uint8_t>> packets;  // views into the file's bytes
  uint64_t samples = 0;
  uint16_t pre_skip = 0;
  uint8_t channels = 1;
};

std::expected<std::vector<Page>, OggError> read_pages(std::span<const uint8_t> file);
std::expected<VoiceMessage, OggError> read_voice_message(std::span<const uint8_t> file);

}  // namespace zarnu::audio::ogg
