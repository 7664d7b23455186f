// Picture attachments: the checks and texts of posting, decoding with limits, the sizes
// the chat draws, and avatars.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attachments/image_scale.hpp"
#include "net/api_error.hpp"
#include "net/proto/records.hpp"

namespace zarnu::attachments {

inline constexpr std::uint64_t MAX_POST_BYTES = 8'388'608;
inline constexpr int MAX_POST_MB = 8;
inline constexpr std::uint64_t CHAT_DECODE_ALLOC = 65'048'576;
inline constexpr std::uint64_t PASTED_DECODE_ALLOC = 536'870'912;
inline constexpr std::uint32_t CHAT_BOX_WIDTH = 720;
inline constexpr std::uint32_t CHAT_BOX_HEIGHT = 480;
inline constexpr std::uint32_t PREVIEW_BOX = 112;
inline constexpr float LIST_BOX_WIDTH = 480;
inline constexpr float LIST_BOX_HEIGHT = 320;
inline constexpr std::uint32_t AVATAR_UPLOAD_SIDE = 128;
inline constexpr std::uint32_t AVATAR_UPLOAD_DECODE_SIDE = 8192;
inline constexpr std::uint32_t AVATAR_SHOW_DECODE_SIDE = 1024;
inline constexpr std::string_view PASTED_NAME = "pasted.png";

// A picture ready for posting; the mime type comes from the content.
struct PickedImage {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::string mime;
  std::optional<Picture> preview;  // fits PREVIEW_BOX × PREVIEW_BOX
};

// The indices 0..n−1 from the one nearest the scroll fraction `x` outward, after
// first, before second.
std::vector<std::size_t> outward_order(std::size_t n, float x);

// A file name whose extension is png, jpg, jpeg, gif or webp in any ASCII case.
bool is_image_path(const std::filesystem::path& path);

// The file's bytes as a picture to post, or a user text.
std::expected<PickedImage, std::string> read_picture_file(const std::filesystem::path& path);

// `bytes` as a picture to post, typed by their first bytes, or a user text.
std::expected<PickedImage, std::string> picked_from_bytes(std::string name,
                                                          std::vector<std::uint8_t> bytes);

// A pasted BMP file as PNG bytes, or a user text.
std::expected<std::vector<std::uint8_t>, std::string> convert_pasted_bitmap(
    std::span<const std::uint8_t> bytes);

// `picked` with its preview; none when its bytes do not decode.
PickedImage add_preview(PickedImage picked);
// `picked` with its preview, or why it is not sent: a picture whose bytes do not decode
// would show as an empty box to everyone ("{name} is damaged and cannot be sent (…).").
std::expected<PickedImage, std::string> with_preview(PickedImage picked);

// The picture decoded and shrunk, keeping its aspect, to fit the box; or an error text.
std::expected<Picture, std::string> decode_fit(std::span<const std::uint8_t> bytes,
                                               std::uint32_t box_width, std::uint32_t box_height);

// The size the message list draws a picture of width × height: within 480 × 320,
// never enlarged.
std::pair<float, float> fit_preview(std::uint32_t width, std::uint32_t height);

// "1 KB" .. "1024 KB" below 1 MiB (rounded up), then "1.0 MB" with one decimal.
std::string size_text(std::uint64_t bytes);

// The user text for a failed upload; ApiError::Network is the transport failure.
std::string upload_error_text(const net::api::ApiError& error);

// A voice message rather than a picture: the mime type starts with "audio/".
bool is_audio(const net::proto::Attachment& attachment);

// Decodes with width and height at most `side` and at most side × side × 8 + 16 MiB
// allocated; the decoder's message on failure.
std::expected<Picture, std::string> decode_limited(std::span<const std::uint8_t> bytes,
                                                   std::uint32_t side);

// PNG bytes of the centred square scaled to 128 × 128, or a user text.
std::expected<std::vector<std::uint8_t>, std::string> avatar_png(
    std::span<const std::uint8_t> bytes);

// The centred square scaled to side × side (at least 1) with the outside of the inscribed
// circle made transparent, or an error text.
std::expected<Picture, std::string> decode_avatar(std::span<const std::uint8_t> bytes,
                                                  std::uint32_t side);

}  // namespace zarnu::attachments
