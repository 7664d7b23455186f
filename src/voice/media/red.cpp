/*
 * Packs earlier audio frames ahead of the current one in a RED payload, unpacks such payloads, and
 * decides from reported loss when a link carries copies. encode and decode share one layout: a
 * 4-byte header per copy, a 1-byte header for the primary, then the data in the same order.
 * SeenRing remembers recent frame numbers in a fixed circle. decide keeps its state in the
 * caller's LinkRed, and switch_link publishes its outcome through an atomic cell.
 */
#include "voice/media/red.hpp"

#include <string_view>

#include "log/log.hpp"

namespace zarnu::voice::media::red {
namespace {

constexpr std::string_view TARGET = "zarnu_client::voice::engine";
constexpr double RED_ON_LOSS = 0.05;
constexpr double RED_QUIET_LOSS = 0.03;
constexpr uint32_t QUIET_TICKS_TO_STOP = 10;

}  // namespace

void encode(uint8_t block_payload_type, std::span<const uint8_t> primary,
            std::span<const RedBlock> blocks, std::vector<uint8_t>& out) {
  out.clear();
  const uint8_t pt = block_payload_type & 0x7F;
  auto fits = [](const RedBlock& b) {
    return b.offset >= 1 && b.offset <= MAX_OFFSET && b.payload.size() <= MAX_BLOCK_LENGTH;
  };
  for (const RedBlock& b : blocks) {
    if (!fits(b)) continue;
    const auto length = static_cast<uint32_t>(b.payload.size());
    out.push_back(static_cast<uint8_t>(0x80 | pt));
    // Offset and length are packed as 14 + 10 bits over three bytes: offset 480 with length 300
    // gives 7, 129, 44.
    out.push_back(static_cast<uint8_t>(b.offset >> 6));
    out.push_back(static_cast<uint8_t>(((b.offset & 63) << 2) | (length >> 8)));
    out.push_back(static_cast<uint8_t>(length & 255));
  }
  out.push_back(pt);
  // Has to skip the same blocks as the header loop, or the lengths would no longer line up with
  // the data.
  for (const RedBlock& b : blocks)
    if (fits(b)) out.insert(out.end(), b.payload.begin(), b.payload.end());
  out.insert(out.end(), primary.begin(), primary.end());
}

std::optional<Decoded> decode(std::span<const uint8_t> payload) {
  if (payload.empty()) return std::nullopt;
  struct Header {
    uint32_t offset = 0;
    std::size_t length = 0;
  };
  // The newest two headers are kept; the bytes of the older blocks are only skipped.
  std::array<Header, MAX_COPIES> kept{};
  std::size_t headers = 0;
  std::size_t skipped_bytes = 0;
  std::size_t pos = 0;
  for (;;) {
    if (pos >= payload.size()) return std::nullopt;  // no byte for the primary's header
    if ((payload[pos] & 0x80) == 0) {
      ++pos;
      break;
    }
    if (payload.size() - pos < 4) return std::nullopt;
    Header h;
    h.offset = (uint32_t{payload[pos + 1]} << 6) | (payload[pos + 2] >> 2);
    h.length = (std::size_t{payload[pos + 2] & 3u} << 8) | payload[pos + 3];
    // With block lengths 10, 20 and 30, the third header pushes out the first: 10 bytes to skip,
    // 20 and 30 kept.
    if (headers >= MAX_COPIES) {
      skipped_bytes += kept[0].length;
      kept[0] = kept[1];
      kept[1] = h;
    } else {
      kept[headers] = h;
    }
    ++headers;
    pos += 4;
  }
  // pos is at most the payload size here, so the subtraction cannot wrap.
  if (payload.size() - pos < skipped_bytes) return std::nullopt;
  pos += skipped_bytes;
  Decoded out;
  const std::size_t n = headers < MAX_COPIES ? headers : MAX_COPIES;
  for (std::size_t i = 0; i < n; ++i) {
    if (payload.size() - pos < kept[i].length) return std::nullopt;
    out.blocks[out.count++] = {payload.subspan(pos, kept[i].length), kept[i].offset};
    pos += kept[i].length;
  }
  // The primary has no length field and takes whatever is left, possibly nothing. count is
  // therefore at least 1, which redundant() and primary() rely on.
  out.blocks[out.count++] = {payload.subspan(pos), 0};
  return out;
}

bool SeenRing::contains(uint16_t frame) const {
  // Without the used flag, an untouched slot would match frame 0.
  for (const Slot& s : slots_)
    if (s.used && s.frame == frame) return true;
  return false;
}

void SeenRing::record(uint16_t frame) {
  slots_[position_] = {true, frame};
  position_ = (position_ + 1) % slots_.size();
}

void SeenRing::clear() {
  slots_ = {};
  position_ = 0;
}

// Loss of 5 % or more switches the copies on at once; switching off takes ten ticks in a row below
// 3 %. A tick at 4 % keeps the level and restarts the run, so a link near the threshold does not
// flap.
std::optional<uint8_t> decide(LinkRed& link, double loss) {
  const uint8_t wanted = loss >= RED_ON_LOSS ? 2 : 0;
  if (link.level < wanted) {
    link.level = 2;
    link.quiet_ticks = 0;
    return link.level;
  }
  if (loss >= RED_QUIET_LOSS || link.level == 0) {
    link.quiet_ticks = 0;
    return std::nullopt;
  }
  if (++link.quiet_ticks < QUIET_TICKS_TO_STOP) return std::nullopt;
  link.level = 0;
  link.quiet_ticks = 0;
  return link.level;
}

bool switch_link(LinkRed& link, double loss, bool economy_on, std::atomic<uint8_t>& cell,
                 uint64_t user) {
  const auto changed = decide(link, loss);
  if (!changed) return false;
  // link.level still follows the loss while economy forces the cell to 0.
  cell.store(economy_on ? 0 : *changed, std::memory_order_relaxed);
  log::info(TARGET, "red",
            {{"user", user}, {"copies", unsigned{*changed}}, {"loss", loss * 100.0}});
  return true;
}

}  // namespace zarnu::voice::media::red
