// Picture sizes out of an AV1 temporal unit without decoding it: the sequence header's
// maximum frame size, and the size of the intra frame the unit starts. Whatever cannot be
// read gives no size rather than an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zarnu::viewer::media {

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// Most significant bit first; a read past the end fails and leaves the position where it
// stopped.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}

  // n from 0 to 32.
  std::optional<std::uint32_t> read_bits(unsigned n);
  // One uvlc() value; fails on 32 zeros without a one.
  bool skip_uvlc();
  std::size_t position() const { return position_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t position_ = 0;  // in bits
};

enum class SequenceHeaderRead : std::uint8_t { Complete, SizesOnly, Failed };

inline constexpr std::uint8_t SELECT_SCREEN_CONTENT_TOOLS = 2;
inline constexpr std::uint8_t SELECT_INTEGER_MV = 2;

struct SequenceHeader {
  std::uint32_t max_frame_width = 0;
  std::uint32_t max_frame_height = 0;
  std::uint32_t frame_width_bits = 0;
  std::uint32_t frame_height_bits = 0;
  std::uint32_t frame_id_length = 0;  // 0 without frame id numbers
  std::uint32_t order_hint_bits = 0;  // 0 without order hints
  std::uint32_t frame_presentation_time_length = 0;
  std::uint8_t force_screen_content_tools = SELECT_SCREEN_CONTENT_TOOLS;
  std::uint8_t force_integer_mv = SELECT_INTEGER_MV;
  bool reduced_still_picture_header = false;
  bool frame_id_numbers_present = false;
  bool enable_order_hint = false;
  bool decoder_model_info_present = false;
  bool equal_picture_interval = false;
  SequenceHeaderRead read = SequenceHeaderRead::Failed;
};

// The payload of a sequence header OBU, read through the fields the frame size needs.
SequenceHeader read_sequence_header(std::span<const std::uint8_t> payload);

// The maximum frame size of the unit's first sequence header.
std::optional<PictureSize> av1_sequence_size(std::span<const std::uint8_t> temporal_unit);
// The size of the intra frame the unit's first frame header describes.
std::optional<PictureSize> av1_frame_size(std::span<const std::uint8_t> temporal_unit);

// Visits each sized OBU of the unit (type, payload) until the callback returns false or the
// OBUs cannot be followed. False when the walk stopped at something it could not follow.
template <class Visit>
bool walk_obus(std::span<const std::uint8_t> unit, Visit&& visit);

namespace detail {
struct Obu {
  std::uint8_t type = 0;
  std::span<const std::uint8_t> payload;
};
// The OBU at `pos` (moved past it); absent when it cannot be followed.
std::optional<Obu> next_obu(std::span<const std::uint8_t> unit, std::size_t& pos);
}  // namespace detail

template <class Visit>
bool walk_obus(std::span<const std::uint8_t> unit, Visit&& visit) {
  std::size_t pos = 0;
  while (pos < unit.size()) {
    const auto obu = detail::next_obu(unit, pos);
    if (!obu) return false;
    if (!visit(obu->type, obu->payload)) return true;
  }
  return true;
}

}  // namespace zarnu::viewer::media
