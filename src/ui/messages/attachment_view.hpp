// The picture attachments of a message row: tiles fitted into 480 × 320 px. Voice messages
// are ui::chat::voice_message_box.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <toolkit/element.hpp>

#include "app/messages.hpp"
#include "attachments/image_cache.hpp"
#include "net/proto/records.hpp"

namespace zarnu::ui::messages {

using Element = toolkit::Element<app::AppMsg>;

// A picture the session fetches: at most 16,000,000 pixels (counted in 64 bits, 0 sides as
// 1) and 8 MiB.
bool previewable(const net::proto::Attachment& attachment);

// "{server}/files/{id}" with the id percent-encoded as one path segment; none for an id
// that a browser would read as a dot segment ("", ".", "..").
std::optional<std::string> picture_link(std::string_view server_url, std::string_view id);

// What a picture tile reads: the fetched pictures and the server its link points to.
struct PictureInput {
  const attachments::ImageCache& images;
  std::string_view server_url;
};

Element picture_tile(const PictureInput& input, const net::proto::Attachment& attachment);

}  // namespace zarnu::ui::messages
