/*
 * Reads picture sizes out of AV1 headers bit by bit. walk_obus() steps through a unit by way of
 * next_obu(), the first sequence header goes to read_sequence_header(), and the field widths found
 * there steer read_frame_size() through the first frame header. Fields must be consumed in
 * bitstream order, because one missed or wrongly sized field shifts everything behind it. The read
 * state of SequenceHeader tells callers how much of it they may use.
 */
#include "viewer/media/av1_header.hpp"

namespace zarnu::viewer::media {

namespace {

constexpr std::uint8_t OBU_HAS_SIZE = 0x02;
constexpr std::uint8_t OBU_EXTENSION = 0x04;
constexpr std::uint8_t OBU_SEQUENCE_HEADER = 1;
constexpr std::uint8_t OBU_FRAME_HEADER = 3;
constexpr std::uint8_t OBU_FRAME = 6;
constexpr std::size_t LEB128_MAX_BYTES = 8;

constexpr std::uint32_t KEY_FRAME = 0;
constexpr std::uint32_t INTRA_ONLY_FRAME = 2;
constexpr std::uint32_t SWITCH_FRAME = 3;

std::optional<SequenceHeader> first_sequence_header(std::span<const std::uint8_t> unit) {
  std::optional<SequenceHeader> header;
  // Returning false ends the walk at the first sequence header, even one that could not be read;
  // the result is then present but marked Failed.
  walk_obus(unit, [&](std::uint8_t type, std::span<const std::uint8_t> payload) {
    if (type != OBU_SEQUENCE_HEADER) return true;
    header = read_sequence_header(payload);
    return false;
  });
  return header;
}

// uncompressed_header() as far as the frame size, intra frames only.
std::optional<PictureSize> read_frame_size(const SequenceHeader& seq,
                                           std::span<const std::uint8_t> payload) {
  // Such a stream has no size override in its frame headers, so the sequence maximum is the frame
  // size.
  if (seq.reduced_still_picture_header)
    return PictureSize{seq.max_frame_width, seq.max_frame_height};
  if (payload.empty()) return std::nullopt;
  BitReader r(payload);
  bool ok = true;
  // A failed read yields 0 and clears ok, so parsing can run on; no value counts until ok has been
  // checked.
  auto bits = [&](unsigned n) -> std::uint32_t {
    const auto v = r.read_bits(n);
    if (!v) ok = false;
    return v.value_or(0);
  };
  if (bits(1) != 0) return std::nullopt;  // show_existing_frame
  const std::uint32_t frame_type = bits(2);
  const bool show_frame = bits(1);
  if (show_frame && seq.decoder_model_info_present && !seq.equal_picture_interval)
    bits(seq.frame_presentation_time_length);
  if (!show_frame) bits(1);  // showable_frame
  bool error_resilient = true;
  // Switch frames and shown key frames are error resilient by definition and carry no bit for it.
  if (!(frame_type == SWITCH_FRAME || (frame_type == KEY_FRAME && show_frame)))
    error_resilient = bits(1);
  bits(1);  // disable_cdf_update
  bool screen_content = seq.force_screen_content_tools == 1;
  // The sequence either fixes the tool at 0 or 1, or leaves the choice to a bit in each frame.
  if (seq.force_screen_content_tools == SELECT_SCREEN_CONTENT_TOOLS) screen_content = bits(1);
  if (screen_content && seq.force_integer_mv == SELECT_INTEGER_MV) bits(1);  // force_integer_mv
  if (seq.frame_id_numbers_present) bits(seq.frame_id_length);               // current_frame_id
  bool size_override = true;
  if (frame_type != SWITCH_FRAME) size_override = bits(1);
  bits(seq.order_hint_bits);  // order_hint
  const bool intra = frame_type == KEY_FRAME || frame_type == INTRA_ONLY_FRAME;
  if (!intra && !error_resilient) bits(3);  // primary_ref_frame
  // With decoder model info more fields would come here, whose lengths SequenceHeader does not
  // keep, so no size is given rather than a misread one.
  if (!ok || seq.decoder_model_info_present || !intra) return std::nullopt;
  // A shown key frame refreshes all reference slots and so has no refresh field.
  if (!(frame_type == KEY_FRAME && show_frame)) {
    const std::uint32_t refresh = bits(8);
    if (error_resilient && seq.enable_order_hint && refresh != 0xFF)
      for (int i = 0; i < 8; ++i) bits(seq.order_hint_bits);  // ref_order_hint[i]
  }
  if (!ok) return std::nullopt;
  if (!size_override) return PictureSize{seq.max_frame_width, seq.max_frame_height};
  const std::uint32_t width = bits(seq.frame_width_bits);
  const std::uint32_t height = bits(seq.frame_height_bits);
  if (!ok) return std::nullopt;
  // The fields hold the size minus one: 1919 stands for 1920.
  return PictureSize{width + 1, height + 1};
}

}  // namespace

// Reading 3 bits from 0xA0 builds 1, 10, 101 and returns 5. With n at 0 it returns 0 without
// touching the data, which callers use for absent fields such as an order hint of no bits.
std::optional<std::uint32_t> BitReader::read_bits(unsigned n) {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (position_ >= data_.size() * 8) return std::nullopt;
    const std::uint8_t byte = data_[position_ / 8];
    value = value << 1 | ((byte >> (7 - position_ % 8)) & 1u);
    ++position_;
  }
  return value;
}

bool BitReader::skip_uvlc() {
  unsigned zeros = 0;
  while (true) {
    const auto bit = read_bits(1);
    if (!bit) return false;
    if (*bit) break;
    if (++zeros >= 32) return false;
  }
  // As many bits follow the one as there were zeros before it: 00101 takes five bits in all.
  return read_bits(zeros).has_value();
}

namespace detail {

// The caller must keep pos below the unit's size, as walk_obus() does. On failure pos stays where
// it was.
std::optional<Obu> next_obu(std::span<const std::uint8_t> unit, std::size_t& pos) {
  const std::uint8_t header = unit[pos];
  if (!(header & OBU_HAS_SIZE)) return std::nullopt;
  const std::size_t header_size = (header & OBU_EXTENSION) ? 2 : 1;
  // At least one byte must be left behind the header for the size field.
  if (unit.size() - pos <= header_size) return std::nullopt;
  std::size_t at = pos + header_size;
  std::uint64_t size = 0;
  bool done = false;
  for (std::size_t i = 0; i < LEB128_MAX_BYTES && at < unit.size(); ++i) {
    const std::uint8_t byte = unit[at++];
    // Seven bits per byte, lowest first: 0x96 0x01 gives 22 + 128 = 150.
    size |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    if (!(byte & 0x80)) {
      done = true;
      break;
    }
  }
  // Comparing with the bytes left keeps the subspan inside the unit; a size of 0 is valid and
  // gives an empty payload.
  if (!done || size > unit.size() - at) return std::nullopt;
  Obu obu{.type = static_cast<std::uint8_t>((header >> 3) & 0x0F),
          .payload = unit.subspan(at, static_cast<std::size_t>(size))};
  pos = at + static_cast<std::size_t>(size);
  return obu;
}

}  // namespace detail

// Returns before the sizes are complete leave read at Failed, possibly with some fields already
// filled, so callers have to look at read first.
SequenceHeader read_sequence_header(std::span<const std::uint8_t> payload) {
  SequenceHeader h;
  if (payload.empty()) return h;
  BitReader r(payload);
  bool ok = true;
  auto bits = [&](unsigned n) -> std::uint32_t {
    const auto v = r.read_bits(n);
    if (!v) ok = false;
    return v.value_or(0);
  };
  bits(3);  // seq_profile
  bits(1);  // still_picture
  h.reduced_still_picture_header = bits(1);
  if (h.reduced_still_picture_header) {
    // Five bits are read and five follow, which takes two bytes.
    if (payload.size() < 2) return h;
    bits(5);  // seq_level_idx[0]
  } else {
    const bool timing_info = bits(1);
    std::uint32_t buffer_delay_length = 0;
    if (timing_info) {
      // Six bits are read and the timing fields need at least 66 more: 72 bits, or nine bytes.
      if (payload.size() < 9) return h;
      bits(32);  // num_units_in_display_tick
      bits(32);  // time_scale
      h.equal_picture_interval = bits(1);
      if (h.equal_picture_interval && !r.skip_uvlc()) return h;  // num_ticks_per_picture_minus_1
      h.decoder_model_info_present = bits(1);
      if (h.decoder_model_info_present) {
        // Stored minus one, so the length is 1 to 32 and stays within what read_bits() takes.
        buffer_delay_length = bits(5) + 1;
        bits(32);  // num_units_in_decoding_tick
        bits(5);   // buffer_removal_time_length_minus_1
        h.frame_presentation_time_length = bits(5) + 1;
      }
    }
    const bool initial_display_delay = bits(1);
    const std::uint32_t operating_points = bits(5) + 1;
    for (std::uint32_t i = 0; ok && i < operating_points; ++i) {
      bits(12);                  // operating_point_idc
      // The tier bit exists only for levels above 7; reading it regardless would shift the rest.
      if (bits(5) > 7) bits(1);  // seq_level_idx, seq_tier
      if (h.decoder_model_info_present && bits(1)) {
        bits(buffer_delay_length);  // decoder_buffer_delay
        bits(buffer_delay_length);  // encoder_buffer_delay
        bits(1);                    // low_delay_mode_flag
      }
      if (initial_display_delay && bits(1)) bits(4);  // initial_display_delay_minus_1
    }
    if (!ok) return h;
  }

  // Widths are 1 to 16 bits, so the sizes below range from 1 to 65,536.
  h.frame_width_bits = bits(4) + 1;
  h.frame_height_bits = bits(4) + 1;
  h.max_frame_width = bits(h.frame_width_bits) + 1;
  h.max_frame_height = bits(h.frame_height_bits) + 1;
  if (!ok) {
    // Clears half-read sizes along with everything else.
    h = SequenceHeader{};
    return h;
  }
  // A failure from here on leaves SizesOnly: enough for av1_sequence_size(), not for
  // av1_frame_size(), which depends on the later fields.
  h.read = SequenceHeaderRead::SizesOnly;

  if (!h.reduced_still_picture_header) {
    h.frame_id_numbers_present = bits(1);
    if (h.frame_id_numbers_present) {
      const std::uint32_t delta = bits(4);
      const std::uint32_t additional = bits(3);
      // The two fields are stored minus 2 and minus 1, hence the 3: 12 and 0 give a length of 15.
      h.frame_id_length = additional + delta + 3;
    }
  }
  bits(3);  // use_128x128_superblock, enable_filter_intra, enable_intra_edge_filter
  if (!ok) return h;
  if (h.reduced_still_picture_header) {
    h.read = SequenceHeaderRead::Complete;
    return h;
  }
  bits(4);  // interintra, masked compound, warped motion, dual filter
  h.enable_order_hint = bits(1);
  if (h.enable_order_hint) bits(2);  // enable_jnt_comp, enable_ref_frame_mvs
  // A set first bit leaves the choice to each frame; otherwise a second bit fixes it at 0 or 1.
  h.force_screen_content_tools =
      bits(1) ? SELECT_SCREEN_CONTENT_TOOLS : static_cast<std::uint8_t>(bits(1));
  if (h.force_screen_content_tools != 0)
    h.force_integer_mv = bits(1) ? SELECT_INTEGER_MV : static_cast<std::uint8_t>(bits(1));
  else
    h.force_integer_mv = SELECT_INTEGER_MV;
  if (h.enable_order_hint) h.order_hint_bits = bits(3) + 1;
  if (ok) h.read = SequenceHeaderRead::Complete;
  return h;
}

std::optional<PictureSize> av1_sequence_size(std::span<const std::uint8_t> temporal_unit) {
  const auto header = first_sequence_header(temporal_unit);
  if (!header || header->read == SequenceHeaderRead::Failed) return std::nullopt;
  return PictureSize{header->max_frame_width, header->max_frame_height};
}

std::optional<PictureSize> av1_frame_size(std::span<const std::uint8_t> temporal_unit) {
  const auto seq = first_sequence_header(temporal_unit);
  if (!seq || seq->read != SequenceHeaderRead::Complete) return std::nullopt;
  std::optional<PictureSize> size;
  // Starts again at the front of the unit; the first frame header decides, and later ones are not
  // tried if it gives no size.
  walk_obus(temporal_unit, [&](std::uint8_t type, std::span<const std::uint8_t> payload) {
    if (type != OBU_FRAME_HEADER && type != OBU_FRAME) return true;
    size = read_frame_size(*seq, payload);
    return false;
  });
  return size;
}

}  // namespace zarnu::viewer::media
