/*
 * Cuts an H.264 access unit into NAL units by its start codes, and on that basis looks for IDR
 * slices or rebuilds the unit with uniform start codes. The slices borrow the caller's bytes, so
 * they are valid only as long as those are.
 */
#include "stream/rtp/annexb.hpp"

namespace zarnu::stream::rtp {

namespace {

// The low five bits of the header byte: 0x65 gives 5. The slice must not be empty, which
// split_annexb ensures.
std::uint8_t nal_type(std::span<const std::uint8_t> nal) {
  return nal.front() & 0x1F;
}

}  // namespace

std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> unit) {
  std::vector<std::span<const std::uint8_t>> nals;
  if (unit.size() < 3) return nals;
  std::vector<std::size_t> codes;
  for (std::size_t j = 0; j + 3 <= unit.size();) {
    // A four-byte code matches at its second zero; the extra zero is trimmed below. In 00 00 00 01
    // 65 AA 00 00 00 01 41 the codes are at 1 and 7, giving 65 AA and 41.
    if (unit[j] == 0 && unit[j + 1] == 0 && unit[j + 2] == 1) {
      codes.push_back(j);
      j += 3;
    } else {
      ++j;
    }
  }
  for (std::size_t k = 0; k < codes.size(); ++k) {
    const std::size_t begin = codes[k] + 3;
    std::size_t end = unit.size();
    if (k + 1 < codes.size()) {
      end = codes[k + 1];
      while (end > begin && unit[end - 1] == 0) --end;
    }
    if (end > begin) nals.push_back(unit.subspan(begin, end - begin));
  }
  return nals;
}

bool has_keyframe(std::span<const std::uint8_t> unit) {
  for (const auto nal : split_annexb(unit))
    if (nal_type(nal) == NAL_IDR) return true;
  return false;
}

std::vector<std::uint8_t> normalize_annexb(std::span<const std::uint8_t> unit) {
  static constexpr std::uint8_t START[] = {0, 0, 0, 1};
  std::vector<std::uint8_t> out;
  // Only an estimate: each three-byte start code grows by one byte, so the vector may still
  // reallocate.
  out.reserve(unit.size());
  for (const auto nal : split_annexb(unit)) {
    if (nal_type(nal) == NAL_ACCESS_UNIT_DELIMITER) continue;
    out.insert(out.end(), std::begin(START), std::end(START));
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

}  // namespace zarnu::stream::rtp
