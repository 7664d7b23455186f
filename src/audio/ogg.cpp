#include "audio/ogg.hpp"

#include <array>
#include <cstring>
#include <limits>

namespace zarnu::audio::ogg {
namespace {

constexpr std::array<uint8_t, 4> CAPTURE{'O', 'g', 'g', 'S'};
constexpr std::size_t HEADER = 27;

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int b = 0; b < 8; ++b) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
    t[i] = r;
  }
  return t;
}
constexpr auto TABLE = make_table();

void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint32_t crc_with_zero_field(std::span<const uint8_t> page) {
  uint32_t crc = 0;
  for (std::size_t i = 0; i < page.size(); ++i) {
    const uint8_t b = (i >= 22 && i < 26) ? 0 : page[i];
    crc = (crc << 8) ^ TABLE[((crc >> 24) ^ b) & 0xff];
  }
  return crc;
}

bool starts_with(std::span<const uint8_t> body, std::string_view magic) {
  return body.size() >= magic.size() && std::memcmp(body.data(), magic.data(), magic.size()) == 0;
}

}  // namespace

std::string_view message(OggError e) {
  switch (e) {
    case OggError::NotOgg:
      return "not an Ogg file";
    case OggError::NotOggOpus:
      return "not an Ogg Opus voice message";
    case OggError::Damaged:
      return "a page of the file is damaged";
    case OggError::CutShort:
      break;
  }
  return "the file is cut short";
}

uint32_t crc32(std::span<const uint8_t> bytes) {
  uint32_t crc = 0;
  for (uint8_t b : bytes) crc = (crc << 8) ^ TABLE[((crc >> 24) ^ b) & 0xff];
  return crc;
}

Writer::Writer(uint32_t serial, uint16_t pre_skip) : serial_(serial), granule_(pre_skip) {
  out_.reserve(16384);
  segments_.reserve(255);
  body_.reserve(8192);
  std::vector<uint8_t> head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1};
  put_le(head, pre_skip, 2);
  put_le(head, 48000, 4);
  put_le(head, 0, 2);
  head.push_back(0);
  const uint8_t head_len = static_cast<uint8_t>(head.size());
  write_page(FLAG_FIRST, 0, std::span<const uint8_t>(&head_len, 1), head);
  std::vector<uint8_t> tags{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  put_le(tags, 5, 4);
  for (char c : std::string_view("zarnu")) tags.push_back(static_cast<uint8_t>(c));
  put_le(tags, 0, 4);
  const uint8_t tags_len = static_cast<uint8_t>(tags.size());
  write_page(0, 0, std::span<const uint8_t>(&tags_len, 1), tags);
}

void Writer::write_page(uint8_t flags, uint64_t granule, std::span<const uint8_t> segments,
                        std::span<const uint8_t> body) {
  const std::size_t start = out_.size();
  out_.insert(out_.end(), CAPTURE.begin(), CAPTURE.end());
  out_.push_back(0);
  out_.push_back(flags);
  put_le(out_, granule, 8);
  put_le(out_, serial_, 4);
  put_le(out_, sequence_, 4);
  put_le(out_, 0, 4);
  out_.push_back(static_cast<uint8_t>(segments.size()));
  out_.insert(out_.end(), segments.begin(), segments.end());
  out_.insert(out_.end(), body.begin(), body.end());
  const uint32_t crc = crc32(std::span<const uint8_t>(out_).subspan(start));
  for (int i = 0; i < 4; ++i) out_[start + 22 + i] = static_cast<uint8_t>(crc >> (8 * i));
  ++sequence_;
}

void Writer::flush(uint8_t flags) {
  write_page(flags, granule_, segments_, body_);
  segments_.clear();
  body_.clear();
  packets_ = 0;
}

void Writer::write_packet(std::span<const uint8_t> packet, uint32_t samples) {
  const std::size_t lacing = packet.size() / 255 + 1;
  if (packets_ == MAX_PACKETS_PER_PAGE || segments_.size() + lacing > 255) flush(0);
  for (std::size_t i = 0; i + 1 < lacing; ++i) segments_.push_back(255);
  segments_.push_back(static_cast<uint8_t>(packet.size() % 255));
  body_.insert(body_.end(), packet.begin(), packet.end());
  granule_ += samples;
  ++packets_;
}

std::vector<uint8_t> Writer::finish() && {
  flush(FLAG_LAST);
  return std::move(out_);
}

std::expected<std::vector<Page>, OggError> read_pages(std::span<const uint8_t> file) {
  if (file.empty()) return std::unexpected(OggError::CutShort);
  std::vector<Page> pages;
  std::size_t at = 0;
  while (at < file.size()) {
    const std::span<const uint8_t> rest = file.subspan(at);
    if (rest.size() < 4)
      return std::unexpected(std::memcmp(rest.data(), CAPTURE.data(), rest.size()) == 0
                                 ? OggError::CutShort
                                 : OggError::NotOgg);
    if (std::memcmp(rest.data(), CAPTURE.data(), 4) != 0) return std::unexpected(OggError::NotOgg);
    if (rest.size() < HEADER) return std::unexpected(OggError::CutShort);
    if (rest[4] != 0) return std::unexpected(OggError::NotOgg);
    const std::size_t count = rest[26];
    if (rest.size() < HEADER + count) return std::unexpected(OggError::CutShort);
    std::size_t body = 0;
    for (std::size_t i = 0; i < count; ++i) body += rest[HEADER + i];
    const std::size_t length = HEADER + count + body;
    if (rest.size() < length) return std::unexpected(OggError::CutShort);
    const std::span<const uint8_t> page = rest.first(length);
    if (crc_with_zero_field(page) != static_cast<uint32_t>(get_le(page.data() + 22, 4)))
      return std::unexpected(OggError::Damaged);
    pages.push_back(Page{page[5], get_le(page.data() + 6, 8),
                         static_cast<uint32_t>(get_le(page.data() + 14, 4)),
                         static_cast<uint32_t>(get_le(page.data() + 18, 4)),
                         page.subspan(HEADER, count), page.subspan(HEADER + count)});
    at += length;
  }
  return pages;
}

std::expected<VoiceMessage, OggError> read_voice_message(std::span<const uint8_t> file) {
  auto pages = read_pages(file);
  if (!pages) return std::unexpected(pages.error());
  const Page& head = pages->front();
  const auto& hb = head.body;
  if (!(head.flags & FLAG_FIRST) || hb.size() < 19 || !starts_with(hb, "OpusHead") || hb[8] != 1 ||
      hb[18] != 0 || (hb[9] != 1 && hb[9] != 2))
    return std::unexpected(OggError::NotOggOpus);
  if (pages->size() < 2) return std::unexpected(OggError::CutShort);
  if (!starts_with((*pages)[1].body, "OpusTags")) return std::unexpected(OggError::NotOggOpus);
  if (!(pages->back().flags & FLAG_LAST)) return std::unexpected(OggError::CutShort);

  VoiceMessage m;
  m.pre_skip = static_cast<uint16_t>(get_le(hb.data() + 10, 2));
  m.channels = hb[9];
  for (std::size_t i = 2; i < pages->size(); ++i) {
    const Page& p = (*pages)[i];
    if (p.serial != head.serial || (p.flags & FLAG_CONTINUED))
      return std::unexpected(OggError::NotOggOpus);
    if (!p.segments.empty() && p.segments.back() == 255)
      return std::unexpected(OggError::NotOggOpus);
    std::size_t offset = 0, run = 0;
    for (uint8_t lace : p.segments) {
      run += lace;
      if (lace < 255) {
        m.packets.push_back(p.body.subspan(offset, run));
        offset += run;
        run = 0;
      }
    }
  }
  const auto last = static_cast<int64_t>(pages->back().granule);
  const auto skip = static_cast<int64_t>(m.pre_skip);
  if (last < skip)
    m.samples = 0;
  else
    m.samples = static_cast<uint64_t>(last - skip);
  return m;
}

}  // namespace zarnu::audio::ogg
