// The composer's emoji picker and its shortcode suggestions: pure views of their inputs,
// every action reported as an `AppMsg`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <toolkit/element.hpp>

#include "app/messages.hpp"
#include "emoji/emoji.hpp"

namespace zarnu::ui::emoji {

// What the open picker shows: the search text and the chosen category.
struct PickerInput {
  std::string_view search;
  std::uint8_t category = 0;
};

// The open picker: the search input "zarnu-emoji-search", the nine category tabs and the
// cells (or "No emoji match that name.").
toolkit::Element<app::AppMsg> picker(const PickerInput& input);

// The first 8 results for the partial shortcode that ends the composer text; none when
// there is no partial or it finds nothing.
std::optional<toolkit::Element<app::AppMsg>> suggestions(std::string_view composer);

// The picker's cells: the entries of the category while the search, trimmed, is empty,
// otherwise every search result.
std::vector<zarnu::emoji::Emoji> cells(std::string_view search, std::uint8_t category);

// Height of the cells' scrolling area for `count` cells: r × 36 + (r − 1) × 2 px with r
// the number of rows of ten, at most 5; 0 for no cells.
float cells_height(std::size_t count);

}  // namespace zarnu::ui::emoji
