/*
 * Turns a picture attachment into a tile with a tooltip that opens the file when pressed.
 * picture_tile looks the attachment up in the image cache and shows the picture, an error box, a
 * loading box or a box with name and size, tried in that order. previewable separates the last
 * two, and picture_link builds the address to open.
 */
#include "ui/messages/attachment_view.hpp"

#include <algorithm>
#include <cstdint>
#include <variant>

#include <fmt/format.h>
#include <toolkit/controls.hpp>
#include <toolkit/widgets.hpp>

#include "attachments/attachments.hpp"
#include "ui/messages/picture_handles.hpp"
#include "ui/theme/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace zarnu::ui::messages {

namespace {

using toolkit::Align;
using toolkit::Fixed;

constexpr std::uint64_t MAX_PREVIEW_PIXELS = 16'000'000;

// A chip-styled box of a fixed size with an 11 px muted text in its middle.
Element tile_box(float width, float height, std::string label) {
  Element content = label.empty()
                        ? Element(toolkit::space())
                        : Element(toolkit::text(std::move(label)).size(11).color(theme::MUTED));
  return toolkit::container(content)
      .width(Fixed(width))
      .height(Fixed(height))
      .align_x(Align::Center)
      .align_y(Align::Center)
      .style(theme::chip());
}

}  // namespace

bool previewable(const net::proto::Attachment& attachment) {
  // Both limits are inclusive: 4000 × 4000 is exactly 16,000,000 pixels and passes, 4001 × 4000
  // does not.
  const std::uint64_t w = std::max<std::uint64_t>(attachment.width, 1);
  const std::uint64_t h = std::max<std::uint64_t>(attachment.height, 1);
  return w * h <= MAX_PREVIEW_PIXELS && attachment.size <= attachments::MAX_POST_BYTES;
}

std::optional<std::string> picture_link(std::string_view server_url, std::string_view id) {
  // The search also finds nothing in an empty id, so that is refused too; "..." is an ordinary
  // name and passes.
  if (id.find_first_not_of('.') == std::string_view::npos && id.size() <= 2) return std::nullopt;
  std::string out(server_url);
  out += "/files/";
  constexpr char HEX[] = "0123456789ABCDEF";
  for (const char c : id) {
    // Unsigned, since char may be signed and a byte above 0x7F would then give a negative index
    // into HEX. The two bytes of "é" become "%C3%A9".
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += HEX[b >> 4];
      out += HEX[b & 0xF];
    }
  }
  return out;
}

Element picture_tile(const PictureInput& input, const net::proto::Attachment& attachment) {
  const auto [w, h] = attachments::fit_preview(attachment.width, attachment.height);
  const std::string size = attachments::size_text(attachment.size);

  using Cache = attachments::ImageCache;
  const Cache::Entry* entry = input.images.get(attachment.id.value);
  Element content = [&]() -> Element {
    // A Ready entry without a picture falls through to the boxes below, as does a missing entry.
    if (const auto* ready = entry ? std::get_if<Cache::Ready>(entry) : nullptr;
        ready && ready->picture) {
      return toolkit::image(image_handle(ready->picture))
          .width(Fixed(w))
          .height(Fixed(h))
          .content_fit(toolkit::ContentFit::Fill);
    }
    if (const auto* failed = entry ? std::get_if<Cache::Failed>(entry) : nullptr) {
      // At least 200 × 40, so a tiny or very flat picture still leaves room for the message.
      return tile_box(std::max(w, 200.0f), std::max(h, 40.0f),
                      fmt::format("Image unavailable ({}) · click to open", failed->error));
    }
    // Below 100 × 24 the loading text is left out: a 60 × 200 tile stays blank.
    if (previewable(attachment)) return tile_box(w, h, w >= 100 && h >= 24 ? "Loading image…" : "");
    return tile_box(std::max(w, 200.0f), std::max(h, 40.0f),
                    fmt::format("{} ({}) · click to open", attachment.name, size));
  }();

  auto area = toolkit::mouse_area<app::AppMsg>(content).cursor(toolkit::CursorShape::Pointer);
  // Without a link the tile gets no press message.
  if (auto link = picture_link(input.server_url, attachment.id.value))
    area.on_press(app::AppMsg::OpenLink{{std::move(*link)}});
  return widgets::tip_owned(
      area,
      fmt::format("{} · {} × {} · {}", attachment.name, attachment.width, attachment.height, size),
      toolkit::TooltipSide::Top);
}

}  // namespace zarnu::ui::messages
