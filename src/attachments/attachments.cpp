/*
 * Turns picture files, pasted bitmaps and raw bytes into pictures ready to post, and decodes
 * pictures for previews and avatars. A file goes through read_picture_file to picked_from_bytes,
 * which checks only size and signature; add_preview or with_preview then does the first real
 * decode. Both rely on decode_fit, which scales rows as they are read, while the avatar functions
 * decode the whole picture through decode_limited, then crop and resample it. No state is kept
 * between calls, and decode failures come back as text.
 */
#include "attachments/attachments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <system_error>

#include "text/unicode.hpp"

namespace zarnu::attachments {

namespace image = platform::image;

namespace {

constexpr double MIB = 1'048'576.0;

std::string too_large_text(std::string_view name, std::uint64_t size) {
  return fmt::format("{} is {:.1f} MB, more than the {} MB limit.", name, size / MIB, MAX_POST_MB);
}

std::string read_error_text(std::string_view name, std::string_view error) {
  return fmt::format("Cannot read {}: {}.", name, error);
}

bool starts_with(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view sig) {
  // The length test comes first, so input shorter than the signature gives false and memcmp never
  // reads past the end.
  return bytes.size() >= offset + sig.size() &&
         std::memcmp(bytes.data() + offset, sig.data(), sig.size()) == 0;
}

std::optional<std::string_view> mime_of(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, 0, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with(bytes, 0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with(bytes, 0, "GIF87a") || starts_with(bytes, 0, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF chunk size, which differs per file, so they are skipped.
  if (starts_with(bytes, 0, "RIFF") && starts_with(bytes, 8, "WEBP")) return "image/webp";
  return std::nullopt;
}

std::uint32_t rounded_side(double v) {
  // Clamped before the cast, since converting an out-of-range double to an integer is undefined.
  // The lower bound keeps a very thin picture at least one pixel wide: 0.224 rounds to 0 and
  // becomes 1.
  return static_cast<std::uint32_t>(std::clamp(std::round(v), 1.0, 4294967295.0));
}

image::Limits square_limits(std::uint32_t side) {
  return {.max_alloc_bytes = std::uint64_t{side} * side * 8 + 16'777'216,
          .max_width = side,
          .max_height = side};
}

// Expects a square picture, because the radius and both centre offsets come from the width alone.
// Alpha is scaled by how far a pixel's centre lies inside the circle, up to one pixel, which
// softens the edge. With side 2 the radius is 1 and each centre is 0.707 away, so coverage is
// 0.293 and alpha 255 becomes 75.
void round_off(Picture& p) {
  const double r = p.width / 2.0;
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
      double dx = x + 0.5 - r;
      double dy = y + 0.5 - r;
      double coverage = std::clamp(r - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
      std::uint8_t& alpha = p.rgba[(std::size_t{y} * p.width + x) * 4 + 3];
      alpha = static_cast<std::uint8_t>(std::clamp(std::round(alpha * coverage), 0.0, 255.0));
    }
  }
}

}  // namespace

std::vector<std::size_t> outward_order(std::size_t n, float x) {
  std::vector<std::size_t> out;
  if (n == 0) return out;
  out.reserve(n);
  // NaN is caught separately because std::clamp would pass it through, and converting it to an
  // index is undefined.
  float clamped = std::isnan(x) ? 0.0f : std::clamp(x, 0.0f, 1.0f);
  auto start = static_cast<std::size_t>(std::round(clamped * static_cast<float>(n - 1)));
  // For a large n the float product can round up past the last index.
  start = std::min(start, n - 1);
  out.push_back(start);
  // Each distance adds the later index, then the earlier one, skipping those outside the range.
  // For n = 5 and x = 0.5 the order is 2, 3, 1, 4, 0.
  for (std::size_t d = 1; out.size() < n; ++d) {
    if (start + d < n) out.push_back(start + d);
    if (d <= start) out.push_back(start - d);
  }
  return out;
}

bool is_image_path(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden file rather than an extension, so ".png" alone is refused.
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return false;
  for (std::string_view known : {"png", "jpg", "jpeg", "gif", "webp"}) {
    if (text::ascii_iequals(ext, known)) return true;
  }
  return false;
}

std::expected<PickedImage, std::string> read_picture_file(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  // The name ends up in user texts, so one that is not valid UTF-8 is replaced.
  if (name.empty() || !text::is_valid_utf8(name)) name = "image";

  std::error_code ec;
  std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(read_error_text(name, ec.message()));
  // Refuses a large file before the read buffer is allocated.
  if (size > MAX_POST_BYTES) return std::unexpected(too_large_text(name, size));

  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(read_error_text(name, std::strerror(errno)));
  // One byte past the limit is enough to refuse a file that grew since its size was read.
  std::vector<std::uint8_t> bytes(MAX_POST_BYTES + 1);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Only bad() counts as an error: a file shorter than the buffer also sets the fail and end
  // flags, and gcount then tells how much arrived.
  if (in.bad()) return std::unexpected(read_error_text(name, std::strerror(errno)));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return picked_from_bytes(std::move(name), std::move(bytes));
}

std::expected<PickedImage, std::string> picked_from_bytes(std::string name,
                                                          std::vector<std::uint8_t> bytes) {
  if (bytes.size() > MAX_POST_BYTES) return std::unexpected(too_large_text(name, bytes.size()));
  // The content decides, not the name: a JPEG called photo.png is typed image/jpeg.
  auto mime = mime_of(bytes);
  if (!mime) return std::unexpected(fmt::format("{} is not a PNG, JPEG, GIF or WebP image.", name));
  return PickedImage{std::move(name), std::move(bytes), std::string(*mime), std::nullopt};
}

std::expected<std::vector<std::uint8_t>, std::string> convert_pasted_bitmap(
    std::span<const std::uint8_t> bytes) {
  // The format is fixed to BMP rather than detected. The posting limit is not applied here; it
  // takes effect when the PNG goes through picked_from_bytes.
  auto picture =
      image::decode_as(image::Format::Bmp, bytes, {.max_alloc_bytes = PASTED_DECODE_ALLOC});
  if (!picture) {
    return std::unexpected(
        fmt::format("Cannot read the pasted image: {}.", picture.error().message));
  }
  auto png = image::encode(*picture, image::Format::Png);
  if (!png) {
    return std::unexpected(
        fmt::format("Cannot convert the pasted image: {}.", png.error().message));
  }
  return std::move(*png);
}

PickedImage add_preview(PickedImage picked) {
  if (auto preview = decode_fit(picked.bytes, PREVIEW_BOX, PREVIEW_BOX)) {
    picked.preview = std::move(*preview);
  } else {
    // Clears a preview that came in with the argument, so a failed decode cannot leave an old one.
    picked.preview.reset();
  }
  return picked;
}

std::expected<PickedImage, std::string> with_preview(PickedImage picked) {
  auto preview = decode_fit(picked.bytes, PREVIEW_BOX, PREVIEW_BOX);
  if (!preview)
    return std::unexpected(
        fmt::format("{} is damaged and cannot be sent ({}).", picked.name, preview.error()));
  picked.preview = std::move(*preview);
  return picked;
}

std::expected<Picture, std::string> decode_fit(std::span<const std::uint8_t> bytes,
                                               std::uint32_t box_width, std::uint32_t box_height) {
  if (!image::detect(bytes)) return std::unexpected(std::string("not an image"));
  // The size kept: the picture's own inside the box, else the fitted one. The decoder's
  // rows are scaled as they are read, so no full RGBA copy of a larger picture is made;
  // a JPEG is first reduced by its decoder to no less than the fitted size.
  auto fitted = [&](std::uint32_t width, std::uint32_t height) {
    // A picture already inside the box keeps its size; it is never enlarged.
    if (width <= box_width && height <= box_height) return std::pair{width, height};
    // The smaller ratio makes both sides fit. For 1920 × 1080 in a 112 × 112 box it is 112 / 1920,
    // giving 112 × 63.
    double ratio =
        std::min(static_cast<double>(box_width) / width, static_cast<double>(box_height) / height);
    return std::pair{rounded_side(width * ratio), rounded_side(height * ratio)};
  };
  auto rows = image::decode_rows(
      bytes, {.max_alloc_bytes = CHAT_DECODE_ALLOC},
      [&](std::uint32_t width, std::uint32_t height) {
        auto [w, h] = fitted(width, height);
        // The byte size of the RGBA result, widened first so the product is not computed in 32
        // bits.
        return std::uint64_t{w} * h * 4;
      },
      fitted);
  if (!rows) return std::unexpected("cannot decode: " + rows.error().message);
  // A JPEG may come reduced by its decoder; the fitted size is the picture's own.
  const auto [width, height] = fitted(rows->source_width(), rows->source_height());
  // No resampling is needed when the decoder already delivers the fitted size, so the rows go
  // straight into the result.
  if (width == rows->width() && height == rows->height()) {
    Picture picture{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    rows->read(0, height, picture.rgba.data());
    return picture;
  }
  // One row's buffer, reused for each row read: the pointer handed to the resampler is valid only
  // until the next row is requested.
  std::vector<std::uint8_t> line(std::size_t{rows->width()} * 4);
  // The last reduced column and row stand for only what remains of the picture's own.
  const double reduction = rows->reduction();
  // The extent is passed as a fraction. A source 1001 wide at reduction 8 spans 125.125 columns,
  // so a 126th column counts for only an eighth.
  return resample_rows(rows->width(), rows->height(),
                       [&](std::uint32_t y) {
                         rows->read(y, 1, line.data());
                         return line.data();
                       },
                       width, height, Filter::Area,
                       {rows->source_width() / reduction, rows->source_height() / reduction});
}

std::pair<float, float> fit_preview(std::uint32_t width, std::uint32_t height) {
  // A zero side counts as 1, which keeps the divisions below finite.
  auto w = static_cast<float>(std::max(width, 1u));
  auto h = static_cast<float>(std::max(height, 1u));
  // The 1.0 prevents enlarging. 1920 × 1080 gives min(0.25, 0.296, 1) and so 480 × 270.
  float s = std::min({LIST_BOX_WIDTH / w, LIST_BOX_HEIGHT / h, 1.0f});
  return {std::max(std::round(w * s), 1.0f), std::max(std::round(h * s), 1.0f)};
}

std::string size_text(std::uint64_t bytes) {
  // Adding 1023 rounds up, so 1025 bytes show as 2 KB; the minimum of 1 makes an empty size show
  // as 1 KB.
  if (bytes < 1'048'576)
    return fmt::format("{} KB", std::max<std::uint64_t>((bytes + 1023) / 1024, 1));
  return fmt::format("{:.1f} MB", bytes / MIB);
}

std::string upload_error_text(const net::api::ApiError& error) {
  using net::api::ApiError;
  if (const auto* network = std::get_if<ApiError::Network>(&error.reason)) {
    return fmt::format("Upload failed: {}.", network->text);
  }
  // std::get throws if the reason holds neither kind, so a further alternative in ApiError needs
  // its own branch above this line.
  const auto& server = std::get<ApiError::Server>(error.reason);
  if (server.code == "too_large")
    return fmt::format("That image is larger than {} MB.", MAX_POST_MB);
  if (server.code == "unsupported_media_type") {
    return "Only PNG, JPEG, GIF and WebP images can be posted.";
  }
  if (server.code == "unsupported")
    return "The server needs an update before images can be posted.";
  // Codes without a text of their own show the server's message.
  return fmt::format("Upload refused: {}.", server.message);
}

bool is_audio(const net::proto::Attachment& attachment) {
  return attachment.mime.starts_with("audio/");
}

std::expected<Picture, std::string> decode_limited(std::span<const std::uint8_t> bytes,
                                                   std::uint32_t side) {
  auto picture = image::decode(bytes, square_limits(side));
  if (!picture) return std::unexpected(std::move(picture.error().message));
  return std::move(*picture);
}

std::expected<std::vector<std::uint8_t>, std::string> avatar_png(
    std::span<const std::uint8_t> bytes) {
  auto picture = decode_limited(bytes, AVATAR_UPLOAD_DECODE_SIDE);
  if (!picture) return std::unexpected("not a picture: " + picture.error());
  // Cropping before scaling keeps the aspect. The corners stay opaque or as they were, because
  // only decode_avatar cuts the circle.
  Picture square = resample(crop_centred_square(*picture), AVATAR_UPLOAD_SIDE, AVATAR_UPLOAD_SIDE,
                            Filter::Triangle);
  auto png = image::encode(square, image::Format::Png);
  if (!png) return std::unexpected(std::move(png.error().message));
  return std::move(*png);
}

std::expected<Picture, std::string> decode_avatar(std::span<const std::uint8_t> bytes,
                                                  std::uint32_t side) {
  auto picture = decode_limited(bytes, AVATAR_SHOW_DECODE_SIDE);
  if (!picture) return std::unexpected(std::move(picture.error()));
  // Raised to 1 before resampling, so a request for side 0 still yields a picture.
  side = std::max(side, 1u);
  Picture disc = resample(crop_centred_square(*picture), side, side, Filter::Triangle);
  // Relies on the resample to side × side above, as round_off needs equal sides.
  round_off(disc);
  return disc;
}

}  // namespace zarnu::attachments
