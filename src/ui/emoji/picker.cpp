/*
 * Draws the emoji picker and the suggestion strip above the composer. picker() gets its entries
 * from cells(), which either searches the table or lists one category, and lays them out in a
 * scrolling grid whose height comes from cells_height(). suggestions() works from the composer's
 * text alone and doesn't need the picker to be open. Choosing an entry sends EmojiPicked from the
 * picker and EmojiCompleted from a suggestion.
 */
#include "ui/emoji/picker.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <toolkit/controls.hpp>
#include <toolkit/widgets.hpp>

#include "text/unicode.hpp"
#include "ui/theme/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace zarnu::ui::emoji {

namespace table = ::zarnu::emoji;

namespace {

using app::AppMsg;
using Element = toolkit::Element<AppMsg>;
using toolkit::Align;
using toolkit::Fill;
using toolkit::Fixed;
using toolkit::TooltipSide;

// The grid and cells_height() share these four values, so a change here moves the cells and the
// height of their area together.
constexpr std::size_t PER_ROW = 10;
constexpr std::size_t MAX_ROWS = 5;
constexpr float CELL = 36;
constexpr float GAP = 2;
constexpr std::size_t MAX_SUGGESTIONS = 8;

std::string between_colons(std::string_view shortcode) {
  std::string out = ":";
  out.append(shortcode);
  out.push_back(':');
  return out;
}

Element search_input(std::string_view search, const std::vector<table::Emoji>& shown) {
  auto input = toolkit::text_input<AppMsg>("Search emoji, e.g. thumbs", std::string(search))
                   .id("zarnu-emoji-search")
                   .size(13)
                   .padding({6, 10})
                   .style(theme::text_input())
                   .on_input([](const std::string& s) { return AppMsg::EmojiSearchEdited{{s}}; });
  // Enter picks the first cell shown, which without a search is the first of the category. With no
  // cells the input gets no submit action, since front() of an empty vector is undefined.
  if (!shown.empty()) input.on_submit(AppMsg::EmojiPicked{{std::string(shown.front().emoji)}});
  return input;
}

Element category_tabs(std::uint8_t chosen, bool searching) {
  auto tabs = toolkit::row<AppMsg>().spacing(2);
  for (std::size_t i = 0; i < table::CATEGORY_COUNT; ++i) {
    const auto& category = table::CATEGORIES[i];
    // A search looks through the table regardless of category, so no tab is marked while one is
    // active.
    const bool selected = !searching && chosen == i;
    auto tab = toolkit::button<AppMsg>(toolkit::text(std::string(category.tab)).size(16))
                   .padding({3, 7})
                   .style(theme::selectable(selected))
                   .on_press(AppMsg::EmojiCategoryPicked{static_cast<std::uint8_t>(i)});
    tabs.push(widgets::tip(tab, category.name, TooltipSide::Top));
  }
  return tabs;
}

// The emoji is copied into the message, so the message holds its own text.
Element cell(const table::Emoji& e) {
  auto glyph = toolkit::text(std::string(e.emoji))
                   .size(20)
                   .width(Fill)
                   .height(Fill)
                   .align_x(Align::Center)
                   .align_y(Align::Center);
  auto b = toolkit::button<AppMsg>(glyph)
               .width(Fixed(CELL))
               .height(Fixed(CELL))
               .padding(0)
               .style(theme::ghost())
               .on_press(AppMsg::EmojiPicked{{std::string(e.emoji)}});
  return widgets::tip_owned(b, between_colons(e.shortcode), TooltipSide::Top);
}

Element cell_grid(const std::vector<table::Emoji>& shown) {
  auto rows = toolkit::column<AppMsg>().spacing(GAP);
  // Cuts the list into rows of ten. With 23 entries the rows start at 0, 10 and 20, and the
  // minimum ends the last one at 23 instead of reading past the list.
  for (std::size_t start = 0; start < shown.size(); start += PER_ROW) {
    auto r = toolkit::row<AppMsg>().spacing(GAP);
    const std::size_t end = std::min(shown.size(), start + PER_ROW);
    for (std::size_t k = start; k < end; ++k) r.push(cell(shown[k]));
    rows.push(r);
  }
  return toolkit::scrollable<AppMsg>(rows)
      .width(Fill)
      .height(Fixed(cells_height(shown.size())))
      .scrollbar({.width = 10, .scroller_width = 10, .margin = 0});
}

Element suggestion(const table::Emoji& e) {
  auto content =
      toolkit::row<AppMsg>(toolkit::text(std::string(e.emoji)).size(16),
                           toolkit::text(between_colons(e.shortcode)).size(12).color(theme::MUTED))
          .spacing(6)
          .align_items(Align::Center);
  return toolkit::button<AppMsg>(content)
      .padding({3, 8})
      .style(theme::ghost())
      .on_press(AppMsg::EmojiCompleted{{std::string(e.emoji)}});
}

}  // namespace

std::vector<table::Emoji> cells(std::string_view search, std::uint8_t category) {
  // Trimming first makes a search of blanks count as none. picker() applies the same test for its
  // searching flag, and the two must agree or the marked tab wouldn't match the cells.
  const std::string_view trimmed = text::trim(search);
  if (!trimmed.empty()) return table::search(trimmed);
  std::vector<table::Emoji> out;
  for (const auto& e : table::EMOJIS)
    if (e.category == category) out.push_back(e);
  return out;
}

float cells_height(std::size_t count) {
  // Adding PER_ROW - 1 rounds up: 23 cells give 32 / 10 = 3 rows and 3 × 36 + 2 × 2 = 112 px,
  // while 60 cells are held to 5 rows and 188 px.
  const std::size_t rows = std::min(MAX_ROWS, (count + PER_ROW - 1) / PER_ROW);
  // Without this return, rows - 1 would wrap around for 0 rows and give an enormous height.
  if (rows == 0) return 0;
  return static_cast<float>(rows) * CELL + static_cast<float>(rows - 1) * GAP;
}

Element picker(const PickerInput& input) {
  const bool searching = !text::trim(input.search).empty();
  const auto shown = cells(input.search, input.category);

  auto body =
      toolkit::column(search_input(input.search, shown), category_tabs(input.category, searching))
          .spacing(8);
  if (!shown.empty()) {
    body.push(cell_grid(shown));
  } else if (searching) {
    body.push(
        toolkit::container(toolkit::text("No emoji match that name.").size(12).color(theme::MUTED))
            .padding({8, 4}));
  }
  return toolkit::container(body).padding(10).style(theme::card());
}

// Returns nothing rather than an empty card, so the composer adds no strip unless there is
// something to offer.
std::optional<Element> suggestions(std::string_view composer) {
  const auto partial = table::trailing_shortcode(composer);
  if (!partial) return std::nullopt;
  const auto found = table::search(partial->name);
  if (found.empty()) return std::nullopt;

  auto items = toolkit::wrap_row<AppMsg>().spacing(4).line_spacing(4);
  // Keeps the order of the search, so the entries dropped beyond the limit are its last ones. The
  // row wraps, so long shortcodes go on to a further line.
  for (std::size_t k = 0; k < std::min(found.size(), MAX_SUGGESTIONS); ++k)
    items.push(suggestion(found[k]));
  return toolkit::container(items).padding(6).style(theme::card());
}

}  // namespace zarnu::ui::emoji
