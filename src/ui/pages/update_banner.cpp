/*
 * Turns the update state into a banner, or into nothing when there is nothing to tell. The
 * alternative held by the state's variant picks the content: an offer with release notes, a
 * progress line, or a failure with its error. All three share one frame, added at the end. The
 * buttons only send messages; the download and the dismissal happen elsewhere and come back as a
 * new state.
 */
#include "ui/pages/update_banner.hpp"

#include <utility>

#include <fmt/format.h>

#include "net/ws_link.hpp"
#include "ui/theme/theme.hpp"

namespace zarnu::ui::pages {

namespace {

using app::AppMsg;
using app::UpdateState;
using Element = toolkit::Element<AppMsg>;
using toolkit::Align;
using toolkit::Fill;

constexpr std::size_t NOTES_SHOWN = 3;
constexpr double MEBIBYTE = 1048576.0;

Element text_button(std::string label, toolkit::ButtonStyle style, toolkit::Padding padding,
                    AppMsg message) {
  return toolkit::button<AppMsg>(toolkit::text(std::move(label)).size(12))
      .padding(padding)
      .style(style)
      .on_press(std::move(message));
}

// The notes go on a second line, which is left out when the manifest has none, so the banner stays
// one line high.
Element offer(const update::Manifest& manifest) {
  auto line = toolkit::row<AppMsg>(
                  {toolkit::text(fmt::format("Zarnu {} is available (you have {}).",
                                             manifest.version, net::ws::CLIENT_VERSION))
                       .size(13)
                       .color(theme::AMBER),
                   text_button("Update and restart", theme::primary_button(), {4, 10},
                               AppMsg::DownloadUpdate{}),
                   text_button("Later", theme::ghost(), {4, 8}, AppMsg::UpdateDismissed{})})
                  .spacing(12)
                  .align_items(Align::Center);
  auto out = toolkit::column<AppMsg>({line}).spacing(4);
  if (!manifest.notes.empty()) out.push(toolkit::text(release_notes_line(manifest.notes)).size(12));
  return out;
}

// Retry sends the same DownloadUpdate as the offer does. It names no version, so the receiver must
// take the manifest from its own state.
Element failure(const UpdateState::Failed& failed) {
  return toolkit::row<AppMsg>(
             {toolkit::text(fmt::format("Update to {} failed: {}", failed.manifest.version, failed.error))
                  .size(13)
                  .color(theme::DANGER),
              text_button("Retry", theme::primary_button(), {4, 10}, AppMsg::DownloadUpdate{}),
              text_button("Dismiss", theme::ghost(), {4, 8}, AppMsg::UpdateDismissed{})})
      .spacing(12)
      .align_items(Align::Center);
}

// Divides by 1048576 and keeps one decimal: 1572864 bytes give "1.5".
std::string megabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / MEBIBYTE);
}

}  // namespace

// Five notes give the first three, parted by dots, and then "and 2 more"; three or fewer are
// listed in full.
std::string release_notes_line(std::span<const std::string> notes) {
  if (notes.empty()) return {};
  std::string line = "New: ";
  for (std::size_t i = 0; i < notes.size() && i < NOTES_SHOWN; ++i) {
    if (i > 0) line += "  \u00B7  ";
    line += notes[i];
  }
  // The test also keeps the unsigned subtraction from wrapping around.
  if (notes.size() > NOTES_SHOWN)
    line += fmt::format("  \u00B7  and {} more", notes.size() - NOTES_SHOWN);
  return line;
}

// A total of 0 means the size is not known, so only the received amount is shown. 5242880 bytes of
// 10485760 read "5.0 / 10.0 MB", and with a total of 0 "5.0 MB".
std::string download_text(std::string_view version, std::uint64_t received, std::uint64_t total) {
  const std::string amount = total > 0
                                 ? fmt::format("{} / {} MB", megabytes(received), megabytes(total))
                                 : fmt::format("{} MB", megabytes(received));
  return fmt::format("Downloading Zarnu {}\u2026 {}. It restarts by itself when done.", version,
                     amount);
}

// The total is read from the update state itself, while the received count belongs to the
// Downloading alternative.
std::optional<Element> update_banner(const UpdateState& update) {
  std::optional<Element> content;
  if (const auto* available = std::get_if<UpdateState::Available>(&update.value))
    content = offer(available->manifest);
  else if (const auto* down = std::get_if<UpdateState::Downloading>(&update.value))
    content = Element(toolkit::text(download_text(down->manifest.version, down->received,
                                                        update.download_total))
                          .size(13)
                          .color(theme::AMBER));
  else if (const auto* failed = std::get_if<UpdateState::Failed>(&update.value))
    content = failure(*failed);
  // Any other alternative leaves the content empty, and the caller gets no element instead of an
  // empty frame.
  if (!content) return std::nullopt;
  return Element(
      toolkit::container(*content).width(Fill).padding({8, 16}).style(theme::amber_note()));
}

}  // namespace zarnu::ui::pages
