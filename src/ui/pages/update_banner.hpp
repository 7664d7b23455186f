// The self-update's banner across the top while an update is offered, downloading or
// failed. The version line with the update state is the sidebar's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <toolkit/widgets.hpp>

#include "app/messages.hpp"
#include "app/update_state.hpp"

namespace zarnu::ui::pages {

// The banner, filling the width; none in the states that show none.
std::optional<toolkit::Element<app::AppMsg>> update_banner(const app::UpdateState& update);

// The offer's line of release notes: "New: " and the first three joined by "  ·  ", then
// "  ·  and n more"; empty without notes.
std::string release_notes_line(std::span<const std::string> notes);

// "Downloading Zarnu 1.2.0… 12.5 MB. It restarts by itself when done."; with a known total
// the amount reads "12.5 / 40.0 MB".
std::string download_text(std::string_view version, std::uint64_t received, std::uint64_t total);

}  // namespace zarnu::ui::pages
