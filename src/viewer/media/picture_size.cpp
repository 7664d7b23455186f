/*
 * Reads picture sizes from H.264 parameter sets and refuses frames whose headers announce more
 * than the limits. check_picture_size() takes one of two paths: H.264 NAL units go through
 * read_h264_sps(), which strips them with rbsp_of() and parses with a GolombReader, while AV1 uses
 * the shared header readers. In an SPS the size comes late, so the fields before it are consumed
 * in order and mostly thrown away.
 */
#include "viewer/media/picture_size.hpp"

#include <vector>

#include <fmt/format.h>

#include "stream/rtp/annexb.hpp"

namespace zarnu::viewer::media {

namespace {

constexpr std::uint8_t NAL_SPS = 7;
constexpr std::uint8_t OBU_SEQUENCE_HEADER = 1;

// The RBSP: emulation prevention bytes (the 03 of 00 00 03) taken out.
std::vector<std::uint8_t> rbsp_of(std::span<const std::uint8_t> nal) {
  std::vector<std::uint8_t> out;
  out.reserve(nal.size());
  int zeros = 0;
  for (const std::uint8_t byte : nal) {
    if (zeros >= 2 && byte == 3) {
      // Counting starts again after a removed byte, so 00 00 03 00 00 03 loses both 03 bytes.
      zeros = 0;
      continue;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    out.push_back(byte);
  }
  return out;
}

// Exp-Golomb codes over the bit reader; `ok` turns false at the first failed read.
class GolombReader {
 public:
  explicit GolombReader(std::span<const std::uint8_t> data) : bits_(data) {}

  std::uint32_t u(unsigned n) {
    const auto v = bits_.read_bits(n);
    if (!v) ok = false;
    return v.value_or(0);
  }
  // Counts n zeros up to the first one, then returns 2^n - 1 plus the next n bits: 00101 has two
  // zeros and gives 3 + 1 = 4. A failed read looks like a zero, so the loop also tests ok.
  std::uint64_t ue() {
    unsigned zeros = 0;
    while (ok && u(1) == 0) {
      // With at most 31 zeros the largest value is 2^32 - 2.
      if (++zeros > 31) {
        ok = false;
        return 0;
      }
    }
    if (!ok) return 0;
    return (std::uint64_t{1} << zeros) - 1 + u(zeros);
  }
  // Maps the codes 1, 2, 3, 4 to 1, -1, 2, -2.
  std::int64_t se() {
    const std::uint64_t k = ue();
    return (k & 1) ? static_cast<std::int64_t>((k + 1) / 2) : -static_cast<std::int64_t>(k / 2);
  }

  // Not set back to true by the reader, so a long parse can be checked once at its end.
  bool ok = true;

 private:
  BitReader bits_;
};

// The profiles whose SPS carries chroma format, bit depths and scaling lists ahead of the common
// fields.
bool high_profile(std::uint32_t profile_idc) {
  switch (profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

void skip_scaling_list(GolombReader& r, int size) {
  std::int64_t last = 8;
  std::int64_t next = 8;
  for (int j = 0; j < size && r.ok; ++j) {
    // Once next is 0 the rest of the list repeats the last value and has no codes in the stream. A
    // first delta of -8 gives (8 - 8 + 256) % 256 = 0, so nothing more is read.
    if (next != 0) next = (last + r.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

std::string size_text(PictureSize size) {
  return fmt::format("{}x{}", size.width, size.height);
}

}  // namespace

// 8192x4352 just passes; 8192x8192 passes on its sides but fails on its area.
bool picture_size_allowed(PictureSize size) {
  return size.width >= 1 && size.height >= 1 && size.width <= MAX_PICTURE_SIDE &&
         size.height <= MAX_PICTURE_SIDE &&
         std::uint64_t{size.width} * size.height <= MAX_PICTURE_AREA;
}

std::optional<H264SpsSize> read_h264_sps(std::span<const std::uint8_t> nal) {
  if (nal.empty() || (nal[0] & 0x1F) != NAL_SPS) return std::nullopt;
  // The header byte is left out, so the parse starts at profile_idc.
  const auto rbsp = rbsp_of(nal.subspan(1));
  GolombReader r(rbsp);
  const std::uint32_t profile_idc = r.u(8);
  r.u(8);  // constraint flags
  r.u(8);  // level_idc
  r.ue();  // seq_parameter_set_id
  std::uint64_t chroma_format_idc = 1;
  bool separate_colour_plane = false;
  if (high_profile(profile_idc)) {
    chroma_format_idc = r.ue();
    if (chroma_format_idc > 3) return std::nullopt;
    if (chroma_format_idc == 3) separate_colour_plane = r.u(1);
    r.ue();        // bit_depth_luma_minus8
    r.ue();        // bit_depth_chroma_minus8
    r.u(1);        // qpprime_y_zero_transform_bypass_flag
    if (r.u(1)) {  // seq_scaling_matrix_present_flag
      // 4:4:4 has four more lists than the other formats. The first six hold 16 entries, the rest
      // 64.
      const int lists = chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists && r.ok; ++i)
        if (r.u(1)) skip_scaling_list(r, i < 6 ? 16 : 64);
    }
  }
  r.ue();  // log2_max_frame_num_minus4
  const std::uint64_t poc_type = r.ue();
  if (poc_type == 0) {
    r.ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (poc_type == 1) {
    r.u(1);  // delta_pic_order_always_zero_flag
    r.se();  // offset_for_non_ref_pic
    r.se();  // offset_for_top_to_bottom_field
    const std::uint64_t cycle = r.ue();
    // Bounds the loop below by the largest count the standard allows.
    if (cycle > 255) return std::nullopt;
    for (std::uint64_t i = 0; i < cycle && r.ok; ++i) r.se();
  } else if (poc_type != 2) {
    return std::nullopt;
  }
  r.ue();  // max_num_ref_frames
  r.u(1);  // gaps_in_frame_num_value_allowed_flag
  const std::uint64_t width_mbs = r.ue() + 1;
  const std::uint64_t height_map_units = r.ue() + 1;
  const bool frame_mbs_only = r.u(1);
  if (!frame_mbs_only) r.u(1);  // mb_adaptive_frame_field_flag
  r.u(1);                       // direct_8x8_inference_flag
  std::uint64_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  if (r.u(1)) {
    crop_left = r.ue();
    crop_right = r.ue();
    crop_top = r.ue();
    crop_bottom = r.ue();
  }
  // One check covers every read above and has to come before the values are used.
  if (!r.ok) return std::nullopt;

  // For 1080p with 120 by 68 macroblocks the coded size is 1920x1088. In 4:2:0 a crop_bottom of 4
  // counts in steps of 2 rows, cutting 8 and leaving 1080.
  const std::uint64_t coded_width = width_mbs * 16;
  // Without frame_mbs_only a map unit covers two macroblock rows, one for each field.
  const std::uint64_t coded_height = (frame_mbs_only ? 1 : 2) * height_map_units * 16;
  // Separately coded planes crop like monochrome, in whole luma samples.
  const std::uint64_t chroma_array_type = separate_colour_plane ? 0 : chroma_format_idc;
  std::uint64_t crop_x = 1;
  std::uint64_t crop_y = frame_mbs_only ? 1 : 2;
  if (chroma_array_type != 0) {
    // Crop offsets count chroma samples: 4:2:0 halves both directions, 4:2:2 only the width, 4:4:4
    // neither.
    const std::uint64_t sub_width = chroma_array_type == 3 ? 1 : 2;
    const std::uint64_t sub_height = chroma_array_type == 1 ? 2 : 1;
    crop_x = sub_width;
    crop_y = sub_height * (frame_mbs_only ? 1 : 2);
  }
  constexpr std::uint64_t LIMIT = UINT32_MAX;
  if (coded_width > LIMIT || coded_height > LIMIT) return std::nullopt;
  const std::uint64_t cut_x = crop_x * (crop_left + crop_right);
  const std::uint64_t cut_y = crop_y * (crop_top + crop_bottom);
  // Refusing equality too keeps both sides at least 1, and the unsigned subtractions below cannot
  // wrap.
  if (cut_x >= coded_width || cut_y >= coded_height) return std::nullopt;
  return H264SpsSize{
      .picture = {static_cast<std::uint32_t>(coded_width - cut_x),
                  static_cast<std::uint32_t>(coded_height - cut_y)},
      .coded = {static_cast<std::uint32_t>(coded_width), static_cast<std::uint32_t>(coded_height)}};
}

std::optional<H264SpsSize> h264_sps_size(std::span<const std::uint8_t> access_unit) {
  // The first SPS decides: if it cannot be read, later ones are not tried.
  for (const auto nal : stream::rtp::split_annexb(access_unit))
    if ((nal[0] & 0x1F) == NAL_SPS) return read_h264_sps(nal);
  return std::nullopt;
}

std::expected<void, std::string> check_picture_size(std::span<const std::uint8_t> data, bool av1) {
  if (!av1) {
    for (const auto nal : stream::rtp::split_annexb(data)) {
      if ((nal[0] & 0x1F) != NAL_SPS) continue;
      const auto sps = read_h264_sps(nal);
      if (!sps) return std::unexpected(std::string("SPS unreadable"));
      // Judged before cropping, so 1920x1080 video counts as 1920x1088.
      if (!picture_size_allowed(sps->coded))
        return std::unexpected(
            fmt::format("picture size {} above the limit", size_text(sps->coded)));
    }
    return {};
  }
  std::expected<void, std::string> verdict;
  walk_obus(data, [&](std::uint8_t type, std::span<const std::uint8_t> payload) {
    if (type != OBU_SEQUENCE_HEADER) return true;
    const SequenceHeader header = read_sequence_header(payload);
    const PictureSize size{header.max_frame_width, header.max_frame_height};
    if (header.read == SequenceHeaderRead::Failed)
      verdict = std::unexpected(std::string("AV1 sequence header unreadable"));
    else if (!picture_size_allowed(size))
      verdict = std::unexpected(fmt::format("picture size {} above the limit", size_text(size)));
    // Goes on while the verdict is good, so later sequence headers are checked too, and stops at
    // the first refusal.
    return verdict.has_value();
  });
  if (!verdict) return verdict;
  // A frame header can override the sequence maximum, so its size needs a check of its own. One
  // that yields no size is not refused.
  if (const auto frame = av1_frame_size(data); frame && !picture_size_allowed(*frame))
    return std::unexpected(fmt::format("picture size {} above the limit", size_text(*frame)));
  return {};
}

}  // namespace zarnu::viewer::media
