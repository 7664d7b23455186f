// The attachments of a message row: picture tiles fitted into 480 × 320 px, and voice-message
// boxes (playing comes later: their play button is disabled).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <toolkit/element.hpp>

#include "app/messages.hpp"
#include "app/session.hpp"

namespace zarnu::ui::messages {

using Element = toolkit::Element<app::AppMsg>;

// A picture the session fetches: at most 16,000,000 pixels (counted in 64 bits, 0 sides as
// 1) and 8 MiB.
bool previewable(const net::proto::Attachment& attachment);

// "{server}/files/{id}" with the id percent-encoded as one path segment; none for an id
// that a browser would read as a dot segment ("", ".", "..").
std::optional<std::string> picture_link(std::string_view server_url, std::string_view id);

Element picture_tile(const app::Session& session, const net::proto::Attachment& attachment);

Element voice_message_box(const app::Session& session, const net::proto::Attachment& attachment);

// "1:07" for 67,000 ms.
std::string duration_text(std::uint64_t ms);

}  // namespace zarnu::ui::messages
