// The channel sections' headings, the channel-name box and the fold button.
#include <utility>

#include "ui/sidebar/sidebar.hpp"
#include "ui/theme/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace zarnu::ui::sidebar {

namespace {

using app::AppMsg;
using app::ChannelEditor;
using app::ChannelKind;
using toolkit::Align;
using toolkit::Fill;
using widgets::TooltipSide;

constexpr std::size_t HASH = 5;
constexpr std::size_t VOLUME_2 = 6;
constexpr std::size_t PLUS = 28;
constexpr std::size_t PANEL_LEFT_CLOSE = 37;
constexpr std::size_t PANEL_LEFT_OPEN = 38;

// The box carries the same id whether it creates or renames, so code that looks the field up by id
// has to use this exact string.
constexpr std::string_view CHANNEL_NAME_ID = "zarnu-channel-name";

}  // namespace

// A section heading with its plus button. The box is passed in only to colour the button: the plus
// is accented while the open box creates a channel of this section's kind. The box itself is
// pushed by the caller.
Element new_channel_header(std::string label, ChannelKind kind,
                           const std::optional<ChannelEditor>& box) {
  // get_if gives null when the box is in another mode, so a rename in progress leaves both plus
  // buttons plain.
  const auto* create = box ? std::get_if<ChannelEditor::Create>(&box->mode) : nullptr;
  const bool creating = create != nullptr && create->kind == kind;
  auto plus = toolkit::button<AppMsg>(widgets::icon(PLUS).size(13))
                  .padding({1, 4})
                  .style(theme::icon_button_style(creating ? theme::IconButton::Accent
                                                           : theme::IconButton::Plain))
                  .on_press(AppMsg::NewChannelClicked{kind});
  return toolkit::row(
             toolkit::text(std::move(label)).size(11).color(theme::MUTED).width(Fill),
             widgets::tip(plus,
                          kind == ChannelKind::Text ? "New text channel" : "New voice channel",
                          TooltipSide::Right))
      .padding({3, 4, 3, 8})
      .align_items(Align::Center);
}

// The flag picks only the icon and the tooltip. The message is the same both ways and carries no
// target state, so whoever handles it has to flip the current one.
Element fold_button(bool folded) {
  auto b =
      toolkit::button<AppMsg>(
          widgets::icon(folded ? PANEL_LEFT_OPEN : PANEL_LEFT_CLOSE).size(15).color(theme::MUTED))
          .padding(6)
          .style(theme::ghost())
          .on_press(AppMsg::SidebarToggled{});
  return widgets::tip(b, folded ? "Open the sidebar (Ctrl+B)" : "Fold the sidebar (Ctrl+B)",
                      TooltipSide::Right);
}

// Serves both modes of the editor: with Create it asks for a new channel's name, otherwise it
// words itself as a rename. icon_kind comes from the caller because a rename box isn't asked for
// its channel's kind here.
Element channel_name_box(const ChannelEditor& box, ChannelKind icon_kind) {
  const auto* create = std::get_if<ChannelEditor::Create>(&box.mode);
  std::string placeholder = "channel name";
  std::string_view key_hint = "Enter renames";
  if (create != nullptr) {
    placeholder = create->kind == ChannelKind::Voice ? "new voice channel" : "new text channel";
    key_hint = "Enter creates";
  }

  // The field shows box.text and holds no copy to rely on: each edit goes out as ChannelNameEdited
  // and comes back through the box at the next build.
  auto field = toolkit::text_input<AppMsg>(std::move(placeholder), box.text)
                   .id(std::string(CHANNEL_NAME_ID))
                   .size(13)
                   .padding({4, 6})
                   .style(theme::text_input());
  // While saving the field neither edits nor submits.
  if (!box.busy) {
    field.on_input([](const std::string& text) { return AppMsg::ChannelNameEdited{{text}}; })
        .on_submit(AppMsg::ChannelNameSubmitted{});
  }

  auto line = toolkit::row(widgets::icon(icon_kind == ChannelKind::Voice ? VOLUME_2 : HASH)
                               .size(13)
                               .color(theme::ACCENT),
                           field)
                  .spacing(8)
                  .align_items(Align::Center);

  // An error wins over the saving note, and that over the key hint, so a failed attempt's reason
  // is what the user sees.
  toolkit::Text hint =
      box.error  ? toolkit::text(*box.error).color(theme::DANGER)
      : box.busy ? toolkit::text("saving\u2026").color(theme::MUTED)
                 : toolkit::text(std::string(key_hint) + " \u00B7 Esc cancels").color(theme::MUTED);
  // The left padding of 21 is the icon's 13 plus the row's spacing of 8, which lines the hint up
  // with the field; change it along with either.
  auto hint_line = toolkit::container(hint.size(11)).padding({0, 0, 0, 21});

  return toolkit::container(toolkit::column(line, hint_line).spacing(4))
      .width(Fill)
      .padding({6, 8})
      .style(theme::raised());
}

}  // namespace zarnu::ui::sidebar
